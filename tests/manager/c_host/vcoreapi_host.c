/* A host of the C interface written in C, as any other program would use the library. The test
 * program runs it with a scenario name and checks what it prints. */
#include "careless_host.h"
#include "host_output.h"
#include "vcoreapi.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int busy_warnings;
static void* stop_handle;
static const char* script_name = "sleeps.lua";
/* A host that stops its core when the core warns: the log callback's stop, once. */
static atomic_int stop_on_warning;
static atomic_int discoveries;

static int on_log(int severity, const char* message, int code) {
    if (strcmp(message, "core is already running") == 0) {
        atomic_fetch_add(&busy_warnings, 1);
        if (atomic_exchange(&stop_on_warning, 0) != 0) {
            say("stop-in-log-callback", vcoreapi_stop(stop_handle));
        }
        return 0;
    }
    say_log(severity, code, message);
    return 0;
}

static void* stop_later(void* unused) {
    (void)unused;
    pause_ms(200);
    say("stop", vcoreapi_stop(stop_handle));
    return NULL;
}

/* The start-up script makes the file "started" in the working folder last. */
static int wait_for_script(void) {
    return wait_for_file("started");
}

static void* run_blocking(void* handle) {
    say("run", vcoreapi_run(handle, script_name, 0));
    return NULL;
}

/* Stops the core from inside the discover callback, on the core's browse thread, once. */
static void on_discover(const char* host, void* handle) {
    (void)host;
    if (atomic_fetch_add(&discoveries, 1) == 0) {
        say("stop-in-discover-callback", vcoreapi_stop(handle));
        say("destroy-in-discover-callback", 0);
        vcoreapi_destroy(handle);
        atomic_fetch_add(&discoveries, 1);
    }
}

/* Another core on the same data folder runs once the first one let the folder go. */
static void run_next_core(const char* data) {
    void* next = vcoreapi_create(data);
    say("next-run", vcoreapi_run(next, NULL, 0));
    vcoreapi_destroy(next);
}

static void* run_again(void* handle) {
    for (int i = 0; i < 50; ++i) {
        if (vcoreapi_run(handle, "sleeps.lua", 1) != -1) {
            say("unexpected-run", 0);
        }
    }
    return NULL;
}

/* argv: scenario, working folder, data folder, optionally the start-up script */
int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const char* scenario = argv[1];
    if (argc > 4) {
        script_name = argv[4];
    }
    vcoreapi_set_log_callback(on_log);
    say("init", vcoreapi_init(argv[2]));
    void* handle = vcoreapi_create(argv[3]);

    if (strcmp(scenario, "script") == 0) {
        say("run", vcoreapi_run(handle, NULL, 2));
    } else if (strcmp(scenario, "missing") == 0) {
        say("run", vcoreapi_run(handle, "missing.lua", 0));
    } else if (strcmp(scenario, "stop-blocking") == 0) {
        pthread_t stopper;
        stop_handle = handle;
        pthread_create(&stopper, NULL, stop_later, NULL);
        say("run", vcoreapi_run(handle, script_name, 0));
        pthread_join(stopper, NULL);
    } else if (strcmp(scenario, "run-blocking") == 0) {
        say("run", vcoreapi_run(handle, script_name, 0));
    } else if (strcmp(scenario, "stop-after-start") == 0) {
        /* Stops once the start-up script is done, as the file it makes last tells. */
        pthread_t runner;
        pthread_create(&runner, NULL, run_blocking, handle);
        say("script-runs", wait_for_script());
        say("stop", vcoreapi_stop(handle));
        pthread_join(runner, NULL);
    } else if (strcmp(scenario, "destroy-blocking") == 0) {
        /* Destroy while a blocking run on another thread is live: it waits for that run. */
        pthread_t runner;
        pthread_create(&runner, NULL, run_blocking, handle);
        say("script-runs", wait_for_script());
        vcoreapi_destroy(handle);
        say("destroyed-while-running", 0);
        pthread_join(runner, NULL);
        handle = NULL;
        run_next_core(argv[3]);
    } else if (strcmp(scenario, "stop-destroy-blocking") == 0) {
        for (int round = 0; round < 8; ++round) {
            void* core = vcoreapi_create(argv[3]);
            pthread_t runner;
            pthread_create(&runner, NULL, run_blocking, core);
            if (!wait_for_script()) {
                say("never-ran", round);
            }
            if (vcoreapi_stop(core) != 0) {
                say("stop-failed", round);
            }
            vcoreapi_destroy(core);
            pthread_join(runner, NULL);
        }
    } else if (strcmp(scenario, "stop-from-log") == 0) {
        stop_handle = handle;
        say("run", vcoreapi_run(handle, script_name, 1));
        say("script-runs", wait_for_script());
        atomic_store(&stop_on_warning, 1);
        say("second-run", vcoreapi_run(handle, script_name, 1));
        vcoreapi_destroy(handle);
        say("destroyed-after-log-stop", 0);
        handle = NULL;
        run_next_core(argv[3]);
    } else if (strcmp(scenario, "stop-from-discover") == 0) {
        say("discover", vcoreapi_set_discover_callback(handle, on_discover, handle));
        say("run", vcoreapi_run(handle, script_name, 1));
        /* The callback counts twice once its stop and destroy have returned. */
        for (int i = 0; i < 6000 && atomic_load(&discoveries) < 2; ++i) {
            pause_ms(10);
        }
        say("callback-returned", atomic_load(&discoveries) >= 2);
        const int stopped = vcoreapi_stop(handle);
        say("stop-after-callback", stopped == 0 || stopped == -1);
        vcoreapi_destroy(handle);
        say("destroyed-after-discover-stop", 0);
        handle = NULL;
        run_next_core(argv[3]);
    } else if (strcmp(scenario, "stop-starting") == 0) {
        say("run", vcoreapi_run(handle, "sleeps.lua", 1));
        say("stop", vcoreapi_stop(handle));
        say("stop-again", vcoreapi_stop(handle));
    } else if (strcmp(scenario, "double-async") == 0) {
        say("run", vcoreapi_run(handle, "sleeps.lua", 1));
        pthread_t others[8];
        for (int i = 0; i < 8; ++i) {
            pthread_create(&others[i], NULL, run_again, handle);
        }
        for (int i = 0; i < 8; ++i) {
            pthread_join(others[i], NULL);
        }
        say("busy", atomic_load(&busy_warnings));
        say("stop", vcoreapi_stop(handle));
    } else if (strcmp(scenario, "destroy-running") == 0) {
        say("run", vcoreapi_run(handle, "sleeps.lua", 1));
        pause_ms(100);
    } else if (strcmp(scenario, "edges") == 0) {
        say("stop-idle", vcoreapi_stop(handle));
        vcoreapi_destroy(NULL);
        say("discover", vcoreapi_set_discover_callback(handle, NULL, NULL));
        say("init-missing", vcoreapi_init("/no/such/folder/at/all"));
        say("open-null", vcoreapi_run_open_file(NULL, 0));
        say("console", vcoreapi_run_console(NULL, 1));
        const char* product = getenv("VELTRA_PRODUCT_NAME");
        say(product != NULL && strcmp(product, "Veltra") == 0 ? "product-veltra" : "product-other",
            0);
    } else if (!careless_scenario(scenario, &handle, argv[3])) {
        say("no-such-scenario", 0);
    }
    vcoreapi_destroy(handle);
    say("destroyed", 0);
    return 0;
}
