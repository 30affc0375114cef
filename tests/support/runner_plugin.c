/* SPDX-License-Identifier: MIT */
/* A plugin with the runner's archive inside it, as a language extension or a
 * build tool's module carries it: loaded and unloaded by library_host. */
#include "launcher/run_shell_command.h"

__attribute__((visibility("default"))) int plugin_call(const char *command_line)
{
    return run_shell_command(command_line);
}
