// SPDX-License-Identifier: MIT
#include "faults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#ifndef STAND_IN_SHELL_PATH
#error "STAND_IN_SHELL_PATH must name the built stand-in shell"
#endif

namespace {

// The architecture whose system call numbers SYS_* are; 0 where this helper
// has not been taught it.
constexpr unsigned native_arch()
{
#if defined(__x86_64__)
    return AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    return AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    return AUDIT_ARCH_AARCH64;
#else
    return 0;
#endif
}

// futex_waitv (Linux 5.16) has one number on every architecture; the C
// library's headers may be older than it.
#ifdef SYS_futex_waitv
constexpr int futex_waitv_call = SYS_futex_waitv;
#else
constexpr int futex_waitv_call = 449;
#endif

std::vector<int> process_creating_calls()
{
    std::vector<int> calls{SYS_clone};
#ifdef SYS_clone3
    calls.push_back(SYS_clone3);
#endif
#ifdef SYS_fork
    calls.push_back(SYS_fork);
#endif
#ifdef SYS_vfork
    calls.push_back(SYS_vfork);
#endif
    return calls;
}

std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The errors by which a kernel, a container or a chroot says "not here":
// no such feature, not allowed, or (making / private in a chroot, whose root
// is no mount point) not applicable.
bool machine_forbids(int error)
{
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
           error == ENOSPC || error == EUSERS;
}

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Climbs from a working directory outside the process's root to the root of
// its mount namespace, and roots the process there.
bool root_at_the_namespace_root()
{
    for (int level = 0; level < 4096; ++level) {
        struct stat here {};
        struct stat up {};
        if (stat(".", &here) != 0 || stat("..", &up) != 0)
            return false;
        if (here.st_dev == up.st_dev && here.st_ino == up.st_ino)
            return chroot(".") == 0;
        if (chdir("..") != 0)
            return false;
    }
    errno = ELOOP;
    return false;
}

// In a chroot whose root is a plain directory, "/" is no mount point, and the
// mounts it lies on are out of reach from inside. This process alone, in the
// mount namespace it has just made its own, steps out to that namespace's
// root, makes every mount private there, and steps back into the directory
// it was in. Only a process that may chroot can do so.
std::string make_mounts_private_from_the_namespace_root(bool *unsupported)
{
    *unsupported = false;
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || cwd < 0)
        return errno_text("opening / and the working directory");
    // Rooted in /tmp, the working directory / lies outside the root, so ".."
    // climbs past the chroot's directory.
    if (chdir("/") != 0 || chroot("/tmp") != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("leaving a chroot whose root is no mount point");
    }
    const bool made_private = root_at_the_namespace_root() &&
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int error = errno;
    if (fchdir(root) != 0 || chroot(".") != 0 || fchdir(cwd) != 0)
        return errno_text("going back into the chroot");
    close(root);
    close(cwd);
    if (!made_private) {
        errno = error;
        *unsupported = machine_forbids(errno);
        return errno_text("making the mounts private from the namespace's root");
    }
    return "";
}

// A mount namespace of our own, private, so that nothing mounted in it
// reaches the machine's mounts.
std::string enter_private_mount_namespace(bool *unsupported)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Not privileged: a user namespace of our own may still own a mount
        // namespace.
        if (errno != EPERM) {
            *unsupported = machine_forbids(errno);
            return errno_text("unshare of a mount namespace");
        }
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *unsupported = machine_forbids(errno);
            return errno_text("unshare of a user and a mount namespace") +
                   " (the kernel gives a chrooted process no user namespace, and a machine may "
                   "turn them off)";
        }
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            *unsupported = true;
            return errno_text("user namespace id maps");
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    if (errno != EINVAL) {
        *unsupported = machine_forbids(errno);
        return errno_text("making / private");
    }
    return make_mounts_private_from_the_namespace_root(unsupported);
}

// RLIMIT_NPROC does not bind root, so root gives up its ids first.
// Root is exempt from RLIMIT_NPROC, so a limit is tried as nobody.
std::string become_nobody(bool *unsupported)
{
    if (geteuid() == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            *unsupported = machine_forbids(errno);
            return errno_text("becoming nobody");
        }
    }
    return "";
}

std::string limit_processes(bool *unsupported)
{
    std::string why = become_nobody(unsupported);
    if (!why.empty())
        return why;
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("RLIMIT_NPROC");
    }
    return "";
}

// The action that fails a system call with `error`.
std::uint32_t errno_action(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// A filter's first statements: calls of another architecture are allowed,
// and the system call's number is loaded for the tests that follow. The
// filter ends with a statement that allows what no test matched.
std::vector<sock_filter> filter_start()
{
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch(), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
}

std::string load_filter(std::vector<sock_filter> program, bool *unsupported)
{
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("prctl(PR_SET_NO_NEW_PRIVS)");
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("seccomp filter");
    }
    return "";
}

} // namespace

const char *fault_name(fault which)
{
    switch (which) {
    case fault::none: return "no_fault";
    case fault::fork_fails: return "fork_fails";
    case fault::wait_fails: return "wait_fails";
    case fault::fork_kills: return "fork_kills";
    case fault::no_clone3: return "no_clone3";
    case fault::clone3_refused: return "clone3_refused";
    case fault::no_futex_waitv: return "no_futex_waitv";
    case fault::process_limit: return "process_limit";
    case fault::process_fails: return "process_fails";
    case fault::as_nobody: return "as_nobody";
    }
    return "?";
}

void PrintTo(fault which, std::ostream *os)
{
    *os << fault_name(which);
}

const char *shell_name(system_shell shell)
{
    switch (shell) {
    case system_shell::installed: return "installed_sh";
    case system_shell::bash: return "bash_as_sh";
    case system_shell::hidden: return "no_sh";
    case system_shell::stand_in: return "stand_in_sh";
    }
    return "?";
}

void PrintTo(system_shell shell, std::ostream *os)
{
    *os << shell_name(shell);
}

std::string install_fault(fault which, bool *unsupported)
{
    *unsupported = false;
    if (which == fault::none)
        return "";
    if (which == fault::process_limit)
        return limit_processes(unsupported);
    if (which == fault::as_nobody)
        return become_nobody(unsupported);
    if (which == fault::no_clone3)
        return fail_clone3(ENOSYS, unsupported);
    if (which == fault::clone3_refused)
        return fail_clone3(EPERM, unsupported);
    if (native_arch() == 0) {
        *unsupported = true;
        return "no seccomp filter for this architecture in the test helper";
    }
    std::vector<int> calls;
    std::uint32_t action = SECCOMP_RET_ALLOW;
    switch (which) {
    case fault::none:
    case fault::process_limit:
    case fault::as_nobody:
    case fault::no_clone3:
    case fault::clone3_refused:
    case fault::process_fails: break;
    case fault::fork_fails:
        calls = process_creating_calls();
        action = errno_action(EAGAIN);
        break;
    case fault::fork_kills:
        calls = process_creating_calls();
        action = SECCOMP_RET_KILL_PROCESS;
        break;
    case fault::wait_fails:
        calls = {SYS_wait4, SYS_waitid};
        action = errno_action(ECHILD);
        break;
    case fault::no_futex_waitv:
        calls = {futex_waitv_call};
        action = errno_action(ENOSYS);
        break;
    }

    std::vector<sock_filter> program = filter_start();
    if (which == fault::process_fails) {
        // clone(flags, ...) with CLONE_THREAD in flags is a thread: allowed.
        const std::vector<sock_filter> threads_only{
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, errno_action(ENOSYS)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, errno_action(EAGAIN)),
        };
        program.insert(program.end(), threads_only.begin(), threads_only.end());
        calls.clear();
#ifdef SYS_fork
        calls.push_back(SYS_fork);
#endif
#ifdef SYS_vfork
        calls.push_back(SYS_vfork);
#endif
        action = errno_action(EAGAIN);
    }
    for (int nr : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    return load_filter(program, unsupported);
}

std::string fail_clone3(int error, bool *unsupported)
{
#ifdef SYS_clone3
    *unsupported = false;
    if (native_arch() == 0) {
        *unsupported = true;
        return "no seccomp filter for this architecture in the test helper";
    }
    std::vector<sock_filter> program = filter_start();
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, errno_action(error)));
    return load_filter(program, unsupported);
#else
    (void)error;
    *unsupported = true;
    return "no clone3 on this architecture";
#endif
}

const char *stand_in_shell_path()
{
    return STAND_IN_SHELL_PATH;
}

std::string mount_over_system_shell(system_shell shell, bool *unsupported)
{
    *unsupported = false;
    if (shell == system_shell::installed)
        return "";
    const char *source = shell == system_shell::bash       ? "/bin/bash"
                         : shell == system_shell::stand_in ? STAND_IN_SHELL_PATH
                                                           : "/dev/null";
    if (shell != system_shell::hidden && access(source, X_OK) != 0) {
        *unsupported = true;
        return errno_text(source);
    }
    std::string why = enter_private_mount_namespace(unsupported);
    if (!why.empty())
        return std::string(shell == system_shell::bash       ? "bash over /bin/sh"
                           : shell == system_shell::stand_in ? "a stand-in over /bin/sh"
                                                             : "/bin/sh hidden") +
               " needs a mount namespace: " + why;
    // Where /bin/sh is a link this lands on the shell it names.
    if (mount(source, "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("bind mount over /bin/sh");
    }
    return "";
}
