// Fault injection through the real system: a seccomp filter that makes chosen
// system calls fail, and a private mount namespace in which /bin/sh cannot be
// executed. Both are meant for a freshly forked child that then execs the
// program under test (or calls the library); they return "" on success, or a
// reason, with *unsupported set when this machine forbids the technique.
#pragma once

#include <string>

#include "launch.h"

std::string install_fault_filter(fault which, bool *unsupported);
std::string hide_system_shell(bool *unsupported);

// Whether a throw-away child can set up the namespace; the reason when not.
std::string probe_hide_system_shell();
