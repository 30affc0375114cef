// SPDX-License-Identifier: MIT
// Faults and foreign shells from the real system: a seccomp filter that makes
// chosen system calls fail, a resource limit, and a private mount namespace in
// which something else is mounted over /bin/sh. All are meant for a freshly
// forked child that then execs the program under test; they return "" on
// success, or a reason, with *unsupported set when this machine forbids the
// technique.
#pragma once

#include <ostream>
#include <string>

enum class fault {
    none,
    fork_fails,     // clone/clone3/fork/vfork fail with EAGAIN
    wait_fails,     // wait4/waitid fail with ECHILD
    fork_kills,     // any attempt to create a process kills the caller by SIGSYS
    no_clone3,      // clone3 fails with ENOSYS, as on kernels before 5.3 and in some sandboxes
    clone3_refused, // clone3 fails with EPERM, as under older container runtimes' profiles
    // futex_waitv fails with ENOSYS, as on kernels before 5.16 and under
    // profiles that do not know it: no child can wait on its call and its
    // creator at once, so none is held.
    no_futex_waitv,
    // New processes fail with EAGAIN, new threads do not: clone3 answers
    // ENOSYS (so that the C library's threads use clone) and clone fails
    // unless it is asked for a thread.
    process_fails,
    // RLIMIT_NPROC at 0, so that the kernel itself refuses a new process
    // (EAGAIN); as root, which the limit exempts, under the uid of nobody.
    process_limit,
    // The uid of nobody, as for process_limit, and no limit set: a host that
    // starts a thread first and then sets RLIMIT_NPROC to 0 itself.
    as_nobody,
};

// What /bin/sh is for one launch.
enum class system_shell {
    installed, // whatever the machine has (dash on Debian)
    bash,      // /bin/bash, which keeps the signal mask it inherits
    hidden,    // /dev/null: executing it fails with EACCES
    stand_in,  // a program that reports the process state it was handed (stand_in_shell.c)
};

void PrintTo(fault which, std::ostream *os);
void PrintTo(system_shell shell, std::ostream *os);
const char *shell_name(system_shell shell);
const char *fault_name(fault which);

std::string install_fault(fault which, bool *unsupported);
// A seccomp filter under which clone3 fails with `error` and nothing else
// changes: ENOSYS as old kernels and some sandboxes answer, EPERM as older
// container runtimes' profiles do, or any other errno a filter may choose.
std::string fail_clone3(int error, bool *unsupported);
std::string mount_over_system_shell(system_shell shell, bool *unsupported);
// The built stand-in shell, which a test may also run as a command of the
// real /bin/sh, where no namespace can be had to put it over /bin/sh.
const char *stand_in_shell_path();
