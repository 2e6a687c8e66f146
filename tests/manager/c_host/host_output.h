/* What the C hosts of the tests share: lines printed for the test program to read, and bounded
 * waits for what a core does on threads of its own. */
#ifndef VELTRA_TEST_HOST_OUTPUT_H
#define VELTRA_TEST_HOST_OUTPUT_H

/* Prints "what value" as one line, whole even when several threads print at once. */
void say(const char* what, int value);
/* Prints a log line the core handed to the host as "log severity code message". */
void say_log(int severity, int code, const char* message);

void pause_ms(long ms);

/* Waits up to 60 s for the file to appear in the working folder; says whether it did, and
 * removes it for the next run. */
int wait_for_file(const char* name);

#endif
