// SPDX-License-Identifier: MIT
#include "faults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// A mount namespace of our own, private, so that nothing mounted in it
// reaches the machine's mounts.
std::string enter_private_mount_namespace(bool *unsupported)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Not privileged: a user namespace of our own may still own a mount
        // namespace.
        if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *unsupported = machine_forbids(errno);
            return errno_text("unshare of a mount namespace (no user namespaces here?)");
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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("making / private (a chroot?)");
    }
    return "";
}

} // namespace

void PrintTo(fault which, std::ostream *os)
{
    switch (which) {
    case fault::none: *os << "no fault"; return;
    case fault::fork_fails: *os << "fork fails"; return;
    case fault::wait_fails: *os << "wait fails"; return;
    case fault::fork_kills: *os << "fork kills"; return;
    case fault::no_clone3: *os << "no clone3"; return;
    case fault::clone3_refused: *os << "clone3 refused"; return;
    }
}

const char *shell_name(system_shell shell)
{
    switch (shell) {
    case system_shell::installed: return "installed_sh";
    case system_shell::bash: return "bash_as_sh";
    case system_shell::hidden: return "no_sh";
    }
    return "?";
}

void PrintTo(system_shell shell, std::ostream *os)
{
    *os << shell_name(shell);
}

std::string install_fault_filter(fault which, bool *unsupported)
{
    *unsupported = false;
    if (which == fault::none)
        return "";
    if (native_arch() == 0) {
        *unsupported = true;
        return "no seccomp filter for this architecture in the test helper";
    }
    std::vector<int> calls;
    std::uint32_t action = SECCOMP_RET_ALLOW;
    switch (which) {
    case fault::none: break;
    case fault::fork_fails:
        calls = process_creating_calls();
        action = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
        break;
    case fault::fork_kills:
        calls = process_creating_calls();
        action = SECCOMP_RET_KILL_PROCESS;
        break;
    case fault::no_clone3:
        calls = {SYS_clone3};
        action = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
        break;
    case fault::clone3_refused:
        calls = {SYS_clone3};
        action = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
        break;
    case fault::wait_fails:
        calls = {SYS_wait4, SYS_waitid};
        action = SECCOMP_RET_ERRNO | (ECHILD & SECCOMP_RET_DATA);
        break;
    }

    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch(), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int nr : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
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

std::string mount_over_system_shell(system_shell shell, bool *unsupported)
{
    *unsupported = false;
    if (shell == system_shell::installed)
        return "";
    const char *source = shell == system_shell::bash ? "/bin/bash" : "/dev/null";
    if (shell == system_shell::bash && access(source, X_OK) != 0) {
        *unsupported = true;
        return errno_text("/bin/bash");
    }
    std::string why = enter_private_mount_namespace(unsupported);
    if (!why.empty())
        return why;
    // Where /bin/sh is a link this lands on the shell it names.
    if (mount(source, "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        *unsupported = machine_forbids(errno);
        return errno_text("bind mount over /bin/sh");
    }
    return "";
}
