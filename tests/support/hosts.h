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
    bool stores_status;        // the host reports what it stored before its closing line
};

inline const function_case both_functions[] = {
    {"run_shell_command", "plain", false, false},
    {"run_shell_command_with_default_signals", "default", true, false},
};

// The two, and run_shell_command_with_status, which is run_shell_command
// with the command's wait status stored.
inline const function_case every_function[] = {
    both_functions[0],
    both_functions[1],
    {"run_shell_command_with_status", "status", false, true},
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

// The host's closing lines after one call by `function` that returned as
// `closing_line` says ("rc=-1 errno=ECHILD"); for run_shell_command_with_status
// they begin with what the call stored: "status exited 3", "status killed by
// TERM", "status not stored".
inline std::string closing(const function_case &function, const std::string &stored,
                           const std::string &closing_line)
{
    return (function.stores_status ? "status " + stored + "\n" : std::string()) + closing_line +
           "\n";
}

// The closing lines of a call that returned 0, left errno alone and, for
// run_shell_command_with_status, stored `stored`.
inline std::string returned_zero_with(const function_case &function, const std::string &stored)
{
    return closing(function, stored, "rc=0 errno=EDOM");
}
