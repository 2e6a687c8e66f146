/*
 * Prints whole lines under one lock that both printing functions share, flushing each so a reader
 * on a pipe gets it at once, and polls for files in 10 ms steps.
 */
#include "host_output.h"

#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

void say(const char* what, int value) {
    pthread_mutex_lock(&print_lock);
    printf("%s %d\n", what, value);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
}

void say_log(int severity, int code, const char* message) {
    pthread_mutex_lock(&print_lock);
    printf("log %d %d %s\n", severity, code, message);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
}

void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int wait_for_file(const char* name) {
    for (int i = 0; i < 6000 && access(name, F_OK) != 0; ++i) {
        pause_ms(10);
    }
    /* Removal succeeds only if the file exists, so its result also tells a timeout. */
    return unlink(name) == 0;
}
