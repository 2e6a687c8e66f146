/* The C interface of libVeltraCore: create, initialise, run and stop a core, and reach a core
 * that runs elsewhere. Every function returns 0 for success and -1 for failure unless it says
 * otherwise; none lets an exception reach its caller. */
#ifndef VELTRA_VCOREAPI_H
#define VELTRA_VCOREAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VCOREAPI_EXPORT __attribute__((visibility("default")))
#else
#define VCOREAPI_EXPORT
#endif

/* A new core handle holding the user data folder (null or empty: the core looks for one).
 * Starts nothing; never null. */
VCOREAPI_EXPORT void* vcoreapi_create(const char* data_path);

/* Stops a running core, waits until no run (blocking on another thread, or asynchronous) and no
 * other call uses the handle any more, and frees it. Null is ignored. Called from inside a log or
 * discover callback, it only asks the core to quit, as vcoreapi_stop does there, and frees
 * nothing: the callback may run on a thread of that very handle's run. Destroy the handle later,
 * from a thread of the host's own. A host destroys its handles before it calls exit(): exit()
 * tears down the library's own objects under a core's threads while a core still runs. */
VCOREAPI_EXPORT void vcoreapi_destroy(void* handle);

/* Makes the folder the process's working folder (null or empty: the executable's own folder).
 * Once per process, before vcoreapi_create. */
VCOREAPI_EXPORT int vcoreapi_init(const char* working_folder);

/* Runs the core with the start-up script (null or empty: "bootstrap.lua" in the working folder).
 * Bit 0 of async clear: blocks until the core quits, -1 when it ended on an error (the start-up
 * script among them: one that is there but ends in an error, or one that asked for services of
 * which none could be created; a missing one is only logged). Set: starts the core on a thread
 * of its own and returns 0, or -1 while the handle already runs. */
VCOREAPI_EXPORT int vcoreapi_run(void* handle, const char* script, int async);

/* Asks the running core to quit and waits for an asynchronous run to end; also effective while
 * the core is still starting. 0 when the run has been told to end or is ending; -1 when the
 * handle is not running. Called from inside a log or discover callback, it asks the core to quit
 * and returns at once without waiting for anything (the callback may run on a thread the end of
 * the run waits for); the run then ends on its own thread. */
VCOREAPI_EXPORT int vcoreapi_stop(void* handle);

/* The process-wide receiver of log lines (severity 0 error to 4 debug, the text, a code), called
 * on whichever thread logs, possibly several at once, and never while the core holds a lock that
 * these functions take; null removes it. */
VCOREAPI_EXPORT void vcoreapi_set_log_callback(int (*callback)(int severity, const char* message,
                                                               int code));

/* Called with the host name of each unit the core discovers, and the user pointer; null removes
 * it. Takes effect for the next run. Always 0. */
VCOREAPI_EXPORT int
vcoreapi_set_discover_callback(void* handle, void (*callback)(const char* host_name, void* user),
                               void* user);

/* An interactive Lua console against a running core's console service ("host:port"). -1 when it
 * cannot connect, when the service does not greet as a console, or when a reply cannot be written
 * to standard output or error; with input that is no terminal (one request), also when the reply
 * is not done (an error, an incomplete chunk, or none as the connection ended first). */
VCOREAPI_EXPORT int vcoreapi_run_console(const char* address, int verbose);

/* Asks a running core on this machine to open the file. */
VCOREAPI_EXPORT int vcoreapi_run_open_file(const char* filename, int verbose);

#ifdef __cplusplus
}
#endif

#endif /* VELTRA_VCOREAPI_H */
