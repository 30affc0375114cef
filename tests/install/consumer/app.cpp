// SPDX-License-Identifier: MIT
#include <launcher/run_shell_command.h>

#include <cstdio>

int main()
{
    const int absent = run_shell_command(nullptr);
    const int ran = run_shell_command("echo from C++");
    std::printf("absent=%d ran=%d\n", absent, ran);
}
