/* A host that uses the C interface carelessly: every function from inside the core's callbacks,
 * many threads on one handle, cores run and stopped over and over, callbacks that take their
 * time. What it prints tells the test program whether each call answered truly. */
#include "careless_host.h"

#include "host_output.h"
#include "vcoreapi.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* the_handle;
static char other_data[4096];
static void* other_handle;
static atomic_int poked;
static atomic_int slow_lines;
static atomic_int quiet_lines;

static void write_script(const char* name, const char* text) {
    FILE* file = fopen(name, "w");
    if (file != NULL) {
        fputs(text, file);
        fclose(file);
    }
}

static int quiet_log(int severity, const char* message, int code) {
    (void)severity;
    (void)message;
    (void)code;
    atomic_fetch_add(&quiet_lines, 1);
    return 0;
}

static void ignore_unit(const char* host, void* user) {
    (void)host;
    (void)user;
}

/* Every function of the interface, called on the core's own thread from inside a log line of
 * its start-up script. */
static void reenter(void) {
    say("reenter-run-async", vcoreapi_run(the_handle, "quits.lua", 1));
    say("reenter-run-blocking", vcoreapi_run(the_handle, "quits.lua", 0));
    say("reenter-discover", vcoreapi_set_discover_callback(the_handle, ignore_unit, NULL));
    say("reenter-discover-none", vcoreapi_set_discover_callback(the_handle, NULL, NULL));
    vcoreapi_set_log_callback(quiet_log);
    vcoreapi_set_log_callback(NULL);
    /* Another core, run to its end on this thread and destroyed here: only asked to stop. */
    other_handle = vcoreapi_create(other_data);
    say("reenter-other-run", vcoreapi_run(other_handle, "other.lua", 0));
    say("reenter-other-ran", wait_for_file("other-ran"));
    vcoreapi_destroy(other_handle);
    say("reenter-init", vcoreapi_init("."));
    say("reenter-stop", vcoreapi_stop(the_handle));
    say("reenter-stop-again", vcoreapi_stop(the_handle));
    vcoreapi_destroy(the_handle);
    say("reenter-done", 0);
}

static int reentering_log(int severity, const char* message, int code) {
    if (strcmp(message, "poke") == 0 && atomic_exchange(&poked, 1) == 0) {
        reenter();
        /* Put back for what the core logs as it ends. */
        vcoreapi_set_log_callback(reentering_log);
        return 0;
    }
    say_log(severity, code, message);
    return 0;
}

static void* run_script_blocking(void* script) {
    say("run", vcoreapi_run(the_handle, (const char*)script, 0));
    return NULL;
}

/* Runs the core on a thread of the host's until the callback's stop has ended it. */
static void run_reentered(const char* script) {
    pthread_t runner;
    pthread_create(&runner, NULL, run_script_blocking, (void*)script);
    pthread_join(runner, NULL);
    say("poked", atomic_load(&poked));
    /* The destroys asked from inside the callback freed nothing; the host's own do. */
    vcoreapi_destroy(other_handle);
    vcoreapi_destroy(the_handle);
    the_handle = NULL;
}

/* A core whose start-up script hands the host a line that makes it call everything it can. */
static void scenario_reenter(void) {
    write_script("pokes.lua", "manager:print('poke')");
    write_script("other.lua", "local f = io.open('other-ran', 'w') f:close() manager:quit()");
    vcoreapi_set_log_callback(reentering_log);
    run_reentered("pokes.lua");
}

static void reentering_discover(const char* host, void* user) {
    (void)host;
    (void)user;
    if (atomic_exchange(&poked, 1) == 0) {
        reenter();
    }
}

/* The same from inside the discover callback, on the core's browse thread: a core that serves
 * browses the network once its start-up script is done. */
static void scenario_reenter_discover(void) {
    write_script("serves.lua",
                 "assert(manager:open_database('user.db')) assert(manager:service('console', 0))");
    write_script("other.lua", "local f = io.open('other-ran', 'w') f:close() manager:quit()");
    say("discover", vcoreapi_set_discover_callback(the_handle, reentering_discover, NULL));
    run_reentered("serves.lua");
}

/* A log callback that takes its time on every line the core's own threads log. */
static pthread_t main_thread;
static int slow_log(int severity, const char* message, int code) {
    if (!pthread_equal(pthread_self(), main_thread)) {
        atomic_fetch_add(&slow_lines, 1);
        pause_ms(150);
    }
    say_log(severity, code, message);
    return 0;
}

static void scenario_slow_callback(void) {
    main_thread = pthread_self();
    write_script("slow.lua", "manager:print('slowly') local f = io.open('started', 'w') f:close() "
                             "manager:sleep(120)");
    vcoreapi_set_log_callback(slow_log);
    say("run", vcoreapi_run(the_handle, "slow.lua", 1));
    say("script-runs", wait_for_file("started"));
    say("stop", vcoreapi_stop(the_handle));
    say("slow-lines", atomic_load(&slow_lines) > 0);
    say("run-again", vcoreapi_run(the_handle, "slow.lua", 1));
    say("script-runs-again", wait_for_file("started"));
    vcoreapi_destroy(the_handle);
    the_handle = NULL;
}

/* Asynchronous and blocking runs one after another, each stopped or ending by itself; every run
 * that answers 0 must have run its script. */
static void scenario_rerun(void) {
    write_script("marks.lua", "local f = io.open('started', 'w') f:close() manager:sleep(120)");
    write_script("marks_and_quits.lua",
                 "local f = io.open('started', 'w') f:close() manager:quit()");
    int failures = 0;
    for (int round = 0; round < 12; ++round) {
        if (vcoreapi_run(the_handle, "marks.lua", 1) != 0 || !wait_for_file("started") ||
            vcoreapi_stop(the_handle) != 0) {
            say("async-round-failed", round);
            ++failures;
        }
        if (vcoreapi_run(the_handle, "marks_and_quits.lua", 0) != 0 || !wait_for_file("started")) {
            say("blocking-round-failed", round);
            ++failures;
        }
        /* An asynchronous run that ended by itself: nothing to stop, and the next one runs. */
        if (vcoreapi_run(the_handle, "marks_and_quits.lua", 1) != 0 || !wait_for_file("started")) {
            say("ending-round-failed", round);
            ++failures;
        }
        int stopped = 0;
        for (int i = 0; i < 6000 && (stopped = vcoreapi_stop(the_handle)) == 0; ++i) {
            pause_ms(10);
        }
        if (stopped != -1) {
            say("never-ended", round);
            ++failures;
        }
    }
    say("rerun-failures", failures);
}

struct core_on_folder {
    void* handle;
    const char* script;
    const char* mark;
};

/* Two handles on two data folders in one process, both running at once. */
static void scenario_two_folders(void) {
    write_script("first.lua", "local f = io.open('first-runs', 'w') f:close() manager:sleep(120)");
    write_script("second.lua",
                 "local f = io.open('second-runs', 'w') f:close() manager:sleep(120)");
    struct core_on_folder cores[2] = {{the_handle, "first.lua", "first-runs"},
                                      {vcoreapi_create(other_data), "second.lua", "second-runs"}};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            say("two-run", vcoreapi_run(cores[i].handle, cores[i].script, 1));
        }
        for (int i = 0; i < 2; ++i) {
            say("two-runs", wait_for_file(cores[i].mark));
        }
        for (int i = 0; i < 2; ++i) {
            say("two-stop", vcoreapi_stop(cores[i].handle));
        }
    }
    vcoreapi_destroy(cores[1].handle);
}

/* Several threads stop one running core at once: each answer is true, and once they all have
 * returned the core has ended. */
static void* stop_once(void* unused) {
    (void)unused;
    const int stopped = vcoreapi_stop(the_handle);
    if (stopped != 0 && stopped != -1) {
        say("stop-odd", stopped);
    }
    return (void*)(long)(stopped == 0);
}

static void scenario_stop_many(void) {
    write_script("marks.lua", "local f = io.open('started', 'w') f:close() manager:sleep(120)");
    for (int round = 0; round < 4; ++round) {
        say("many-run", vcoreapi_run(the_handle, "marks.lua", 1));
        say("many-runs", wait_for_file("started"));
        pthread_t stoppers[8];
        for (int i = 0; i < 8; ++i) {
            pthread_create(&stoppers[i], NULL, stop_once, NULL);
        }
        int told = 0;
        for (int i = 0; i < 8; ++i) {
            void* answer = NULL;
            pthread_join(stoppers[i], &answer);
            told += answer != NULL;
        }
        say("many-told", told > 0);
        /* Every stop has returned, so the run is over: nothing is left to stop. */
        say("many-ended", vcoreapi_stop(the_handle));
    }
}

/* Many threads at once on one handle, each doing everything the interface offers. */
static void* hammer(void* seed) {
    const long start = (long)seed;
    for (long i = 0; i < 30; ++i) {
        switch ((start + i) % 7) {
        case 0:
            vcoreapi_run(the_handle, "marks.lua", 1);
            break;
        case 1:
            vcoreapi_run(the_handle, "briefly.lua", 0);
            break;
        case 2:
        case 3:
            vcoreapi_stop(the_handle);
            break;
        case 4:
            vcoreapi_set_discover_callback(the_handle, (i & 1) != 0 ? ignore_unit : NULL, NULL);
            break;
        case 5:
            vcoreapi_set_log_callback((i & 1) != 0 ? quiet_log : NULL);
            break;
        default:
            vcoreapi_run(the_handle, "briefly.lua", 1);
            break;
        }
    }
    return NULL;
}

static void scenario_hammer(void) {
    write_script("marks.lua", "local f = io.open('started', 'w') f:close() manager:sleep(120)");
    write_script("briefly.lua", "manager:print('briefly')");
    pthread_t threads[8];
    for (long i = 0; i < 8; ++i) {
        pthread_create(&threads[i], NULL, hammer, (void*)i);
    }
    for (int i = 0; i < 8; ++i) {
        pthread_join(threads[i], NULL);
    }
    vcoreapi_stop(the_handle);
    unlink("started");
    /* The handle still works as on the first day. */
    say("after-run", vcoreapi_run(the_handle, "marks.lua", 1));
    say("after-runs", wait_for_file("started"));
    say("after-stop", vcoreapi_stop(the_handle));
    say("after-stop-again", vcoreapi_stop(the_handle));
}

int careless_scenario(const char* scenario, void** handle, const char* data) {
    static const struct {
        const char* name;
        void (*run)(void);
    } scenarios[] = {
        {"reenter", scenario_reenter},
        {"reenter-discover", scenario_reenter_discover},
        {"slow-callback", scenario_slow_callback},
        {"rerun", scenario_rerun},
        {"two-folders", scenario_two_folders},
        {"stop-many", scenario_stop_many},
        {"hammer", scenario_hammer},
    };
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
        if (strcmp(scenario, scenarios[i].name) == 0) {
            the_handle = *handle;
            snprintf(other_data, sizeof other_data, "%s-other", data);
            scenarios[i].run();
            *handle = the_handle;
            return 1;
        }
    }
    return 0;
}
