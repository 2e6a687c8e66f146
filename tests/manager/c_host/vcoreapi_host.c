/* A host of the C interface written in C, as any other program would use the library. The test
 * program runs it with a scenario name and checks what it prints. */
#include "vcoreapi.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int busy_warnings;
static void* stop_handle;

static int on_log(int severity, const char* message, int code) {
    if (strcmp(message, "core is already running") == 0) {
        atomic_fetch_add(&busy_warnings, 1);
        return 0;
    }
    pthread_mutex_lock(&print_lock);
    printf("log %d %d %s\n", severity, code, message);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
    return 0;
}

static void say(const char* what, int value) {
    pthread_mutex_lock(&print_lock);
    printf("%s %d\n", what, value);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void* stop_later(void* unused) {
    (void)unused;
    pause_ms(200);
    say("stop", vcoreapi_stop(stop_handle));
    return NULL;
}

static void* run_again(void* handle) {
    for (int i = 0; i < 50; ++i) {
        if (vcoreapi_run(handle, "sleeps.lua", 1) != -1) {
            say("unexpected-run", 0);
        }
    }
    return NULL;
}

/* argv: scenario, working folder, data folder */
int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const char* scenario = argv[1];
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
        say("run", vcoreapi_run(handle, "sleeps.lua", 0));
        pthread_join(stopper, NULL);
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
    }
    vcoreapi_destroy(handle);
    say("destroyed", 0);
    return 0;
}
