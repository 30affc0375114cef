#include <launcher/run_shell_command.h>
#include <stdio.h>

int main(void)
{
    int absent = run_shell_command(NULL);
    int ran = run_shell_command("echo from C");
    printf("absent=%d ran=%d\n", absent, ran);
    return 0;
}
