// SPDX-License-Identifier: MIT
// The launcher runs one shell command line with SIGPIPE, SIGINT, SIGHUP,
// SIGQUIT and SIGCHLD at their default actions, whatever the starter left
// ignored.
// Exits 0 once the child that runs the command has been reaped, 255 when
// there is no command line or the child could not be created or waited for.

#include <signal.h>

#include "launcher/run_shell_command.h"
#include "default_signals.h"

namespace {

// The status when there is no command line, or the child could not be
// created or waited for. The runner's -1 is made explicit here rather than
// left to the truncation of -1 to eight bits.
const int not_run_status = 255;

} // namespace

int main(int argc, char *argv[])
{
    // A reset that fails leaves that signal as it was, which is no reason to
    // refuse the run.
    for (const int sig : default_signals)
        (void)signal(sig, SIG_DFL);

    // argc can be 0 (execve with an empty vector), and argv[1] is then not
    // ours.
    return run_shell_command(argc > 1 ? argv[1] : nullptr) == 0 ? 0 : not_run_status;
}
