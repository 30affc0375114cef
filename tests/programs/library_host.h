/* SPDX-License-Identifier: MIT */
/* What the files of library_host share: the function under test, the
 * report, and the outcome of the calls a mode makes. */
#ifndef LIBRARY_HOST_H
#define LIBRARY_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*call_fn)(const char *);

/* run_shell_command or run_shell_command_with_default_signals. */
extern call_fn call;

/* The result of one or more calls, as the closing line reports it. */
struct outcome {
    int calls;
    int failures;
    int rc;
    int error;
};

/* One line of the report. */
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *errno_name(int error);
/* Counts one call's result into o. */
void record(struct outcome *o, int rc, int error);
/* One call with errno set to EDOM first. */
struct outcome call_once(const char *command);
int number(const char *text);

/* For the modes that check a promise themselves: fail and skip report why
 * and return the status, which checked turns into the closing lines ("as
 * promised" when passed). A check that cannot go on gives up: it reports
 * why, ends the host's children and exits at once. */
enum { passed = 0, failed = 1, unsupported = 77 };
int fail(const char *what);
int skip(const char *why);
struct outcome checked(int status);
/* Whether condition holds within ten seconds, looked at every millisecond. */
int eventually(int (*condition)(void *), void *argument);

/* Kills and reaps every child of the host, whichever thread started it. */
void end_children(void);

/* Gives signal `to` the action signal `from` has, through the kernel, which
 * takes the C library's own signals too (library_host_kernel.cpp): 0, or -1
 * with errno set. */
int copy_signal_action(int from, int to);

struct sock_filter;
/* Installs a seccomp filter of `length` instructions in this thread (and
 * so in every process it creates from now on) with a user-notify listener:
 * its descriptor, or -1 where this kernel or sandbox has none. */
int install_listener(const struct sock_filter *program, unsigned short length);
/* Lets the call the listener holds as `id` go on as it was made. */
void let_call_go_on(int listener, unsigned long long id);
struct seccomp_notif;
/* Waits for the listener's next call into *request: 0, or -1 once the
 * listener is gone. An interrupted wait, and a call whose caller went away
 * before it could be read, are waited past. */
int next_held_call(int listener, struct seccomp_notif *request);

/* Modes of their own files. */
struct outcome held_exec_mode(char **args);
struct outcome print_during_echo_mode(char **args);
struct outcome interrupted_exec_mode(char **args);
struct outcome small_stack_mode(char **args);
struct outcome cancel_mode(char **args);
struct outcome kept_memory_mode(char **args);
struct outcome unload_mode(char **args);
struct outcome printing(char **args);
struct outcome concurrent(char **args);
struct outcome caller_ends_mode(char **args);
struct outcome swapped_stdout_mode(char **args);
struct outcome cancel_locked_out_mode(char **args);
struct outcome echo_refused_mode(char **args);
struct outcome moved_at_mode(char **args);
struct outcome own_descriptors_mode(char **args);
struct outcome own_descriptors_crossed_mode(char **args);
struct outcome moved_back_mode(char **args);
struct outcome echo_taken_then_refused_mode(char **args);
struct outcome refused_compare_mode(char **args);
struct outcome after_a_thread_mode(char **args);
struct outcome pid_namespace_status_mode(char **args);
struct outcome exec_in_pid_namespace_mode(char **args);
struct outcome exec_during_call_mode(char **args);
struct outcome check_children_mode(char **args);

#ifdef __cplusplus
}
#endif

#endif
