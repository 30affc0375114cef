// SPDX-License-Identifier: MIT
// Starting library_host, the C program that calls the library as other code
// does (programs/library_host.c), with either function.
#pragma once

#include <string>
#include <vector>

#include "cases.h"
#include "launch.h"

#ifndef LIBRARY_HOST_PATH
#error "LIBRARY_HOST_PATH must name the built library_host"
#endif

struct function_case {
    const char *name;
    const char *argument;      // library_host's name for it
    bool sets_default_signals; // in the command, never in the caller
};

inline const function_case both_functions[] = {
    {"run_shell_command", "plain", false},
    {"run_shell_command_with_default_signals", "default", true},
};

inline std::ostream &operator<<(std::ostream &os, const function_case &function)
{
    return cases::operator<<(os, function);
}

inline launch_options host(const function_case &function, const std::string &mode,
                           const std::vector<std::string> &args = {})
{
    launch_options options;
    options.program = LIBRARY_HOST_PATH;
    options.argv = {"library_host", function.argument, mode};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return options;
}

// The host's closing line after calls that returned 0 and left errno alone.
inline const std::string returned_zero = "rc=0 errno=EDOM\n";
