/* Stands in for the C library's syslog in a program under test (LD_PRELOAD): every line goes to
 * the file that VELTRA_TEST_SYSLOG names, as "identity option facility priority format|text". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* Per thread: a program may open, write and close its log on several threads at once. */
static __thread char identity[64] = "";
static __thread int log_option = -1;
static __thread int log_facility = -1;

void openlog(const char* ident, int option, int facility) {
    snprintf(identity, sizeof identity, "%s", ident != NULL ? ident : "");
    log_option = option;
    log_facility = facility;
}

void closelog(void) {
    identity[0] = '\0';
    log_option = -1;
    log_facility = -1;
}

static void record(int priority, const char* format, va_list args) {
    const char* path = getenv("VELTRA_TEST_SYSLOG");
    if (path == NULL) {
        return;
    }
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    char line[4096 + 256];
    const int n = snprintf(line, sizeof line, "%s %d %d %d %s|%s\n", identity, log_option,
                           log_facility, priority, format, text);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    if (n > 0) {
        const size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
        if (write(fd, line, length) < 0) {
            /* nothing to do: the test sees the line missing */
        }
    }
    close(fd);
}

void vsyslog(int priority, const char* format, va_list args) {
    record(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    record(priority, format, args);
}
