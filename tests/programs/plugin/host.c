// SPDX-License-Identifier: MIT
// Loads the plugin at run time, as an interpreter loads an extension.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        (void)fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*plugin_run)(const char *) = (int (*)(const char *))dlsym(plugin, "plugin_run");
    if (plugin_run == NULL) {
        (void)fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    printf("plugin_run=%d\n", plugin_run(argv[2]));
    return 0;
}
