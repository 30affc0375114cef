// SPDX-License-Identifier: MIT
// Runners of other sources measured beside this tree's in the same process
// and the same rounds, so that their ratios to it are paired round by round:
// the shared runner library of an earlier commit, or of a build changed for
// an experiment, loaded with dlopen and called through its
// run_shell_command. Each keeps what a runner keeps for later calls (its
// stacks, what it has learned of the process) apart from the others, as in a
// process of its own; all of them share the process's stdout, descriptors
// and threads, as the candidates of one round must.
//
// The tools take them as --runner=LABEL=PATH, once for each, PATH a shared
// liblauncher-runner built from that source (-DBUILD_SHARED_LIBS=ON).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct other_runner {
    std::string label;
    int (*run_shell_command)(const char *);
};

// Takes every --runner=LABEL=PATH off the front of argv, shifting the rest
// down, and loads each; false (with a message) when one cannot be.
inline bool read_runner_options(int *argc, char **argv, std::vector<other_runner> *runners)
{
    while (*argc > 1 && std::strncmp(argv[1], "--runner=", 9) == 0) {
        const char *option = argv[1] + 9;
        const char *eq = std::strchr(option, '=');
        if (eq == nullptr || eq == option || eq[1] == '\0') {
            (void)std::fprintf(stderr, "%s: %s is not --runner=LABEL=PATH\n", argv[0], argv[1]);
            return false;
        }
        // Its own names stay its own: nothing it defines is seen by this
        // tree's runner or by another one loaded later.
        void *library = dlopen(eq + 1, RTLD_NOW | RTLD_LOCAL);
        void *entry = library == nullptr ? nullptr : dlsym(library, "run_shell_command");
        if (entry == nullptr) {
            (void)std::fprintf(stderr, "%s: loading %s: %s\n", argv[0], eq + 1, dlerror());
            return false;
        }
        other_runner runner;
        runner.label.assign(option, static_cast<std::size_t>(eq - option));
        runner.run_shell_command = reinterpret_cast<int (*)(const char *)>(entry);
        runners->push_back(runner);
        for (int i = 1; i < *argc; ++i)
            argv[i] = argv[i + 1];
        --*argc;
    }
    return true;
}
