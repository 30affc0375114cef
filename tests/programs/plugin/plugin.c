// SPDX-License-Identifier: MIT
// A shared object (a plugin, a language extension) with the runner archive
// linked into it: the archive must be position-independent for this to link.
#include <launcher/run_shell_command.h>

int plugin_run(const char *command_line)
{
    return run_shell_command(command_line);
}
