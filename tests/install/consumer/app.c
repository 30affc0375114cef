// SPDX-License-Identifier: MIT
#include <launcher/run_shell_command.h>
#include <stdio.h>

int main(void)
{
    int absent = run_shell_command(NULL);
    int ran = run_shell_command("echo from C");
    int reset = run_shell_command_with_default_signals("echo with default signals");
    printf("absent=%d ran=%d reset=%d\n", absent, ran, reset);
    return 0;
}
