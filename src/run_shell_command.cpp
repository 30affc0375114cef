// The runner: echo a command line, hand it to /bin/sh in a child, reap it.

#include "launcher/run_shell_command.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char shell_path[] = "/bin/sh";
const int shell_not_started_status = 127;

void ignore_sigpipe(struct sigaction *previous)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, previous);
}

// Runs in the child only. Writes go through stdio and are flushed by hand so
// that nothing is left in a buffer when execv replaces the image.
[[noreturn]] void become_shell(const char *command_line)
{
    // "--" keeps a command line that starts with '-' or '+' from being read
    // by the shell as its own options.
    char *const shell_argv[] = {const_cast<char *>(shell_path), const_cast<char *>("-c"),
                                const_cast<char *>("--"), const_cast<char *>(command_line),
                                nullptr};

    // A reader that has gone away must cost the echo, not the command:
    // SIGPIPE is ignored for the write only. Ignoring it a second time drops a
    // SIGPIPE that a blocked mask kept pending, which would otherwise kill the
    // shell as soon as it unblocks signals.
    struct sigaction caller_sigpipe;
    ignore_sigpipe(&caller_sigpipe);
    (void)puts(command_line);
    (void)fflush(stdout);
    ignore_sigpipe(nullptr);
    (void)sigaction(SIGPIPE, &caller_sigpipe, nullptr);

    (void)execv(shell_path, shell_argv);

    ignore_sigpipe(nullptr);
    (void)puts("error");
    (void)fflush(stdout);
    // _exit, not exit: the caller's atexit handlers and other stdio streams
    // belong to the caller's process and must not run or flush twice.
    _exit(shell_not_started_status);
}

} // namespace

extern "C" int run_shell_command(const char *command_line)
{
    if (command_line == nullptr)
        return -1;

    // Whatever the caller left in stdout's buffer would otherwise be copied
    // into the child and written again by its flush.
    (void)fflush(stdout);

    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        become_shell(command_line);

    // One wait, no options: a stopped child does not end it, and an EINTR or
    // ECHILD is reported rather than retried.
    return waitpid(child, nullptr, 0) > 0 ? 0 : -1;
}
