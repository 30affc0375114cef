#include "faults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// The architecture whose system call numbers SYS_* are; 0 where this helper
// has not been taught it.
constexpr unsigned native_arch()
{
#if defined(__x86_64__)
    return AUDIT_ARCH_X86_64;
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

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

} // namespace

std::string install_fault_filter(fault which, bool *unsupported)
{
    *unsupported = false;
    if (native_arch() == 0) {
        *unsupported = true;
        return "no seccomp filter for this architecture in the test helper";
    }
    std::vector<int> calls;
    std::uint32_t action = SECCOMP_RET_ALLOW;
    switch (which) {
    case fault::none: return "";
    case fault::fork_fails:
        calls = process_creating_calls();
        action = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
        break;
    case fault::fork_kills:
        calls = process_creating_calls();
        action = SECCOMP_RET_KILL_PROCESS;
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
        *unsupported = errno == EINVAL || errno == EPERM;
        return errno_text("prctl(PR_SET_NO_NEW_PRIVS)");
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
        *unsupported = errno == EINVAL || errno == EPERM || errno == EACCES;
        return errno_text("seccomp filter");
    }
    return "";
}

std::string hide_system_shell(bool *unsupported)
{
    *unsupported = false;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Not privileged: a user namespace of our own may still own a mount
        // namespace.
        if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *unsupported = errno == EPERM || errno == EINVAL || errno == ENOSPC;
            return errno_text("unshare of a mount namespace");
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
    // Private first, so that nothing done here reaches the machine's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *unsupported = errno == EPERM;
        return errno_text("making / private");
    }
    // /dev/null is no regular file: executing it fails with EACCES.
    if (mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        *unsupported = errno == EPERM || errno == EACCES;
        return errno_text("bind mount over /bin/sh");
    }
    return "";
}

std::string probe_hide_system_shell()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno_text("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        bool unsupported = false;
        std::string why = hide_system_shell(&unsupported);
        if (why.empty()) {
            execl("/bin/sh", "sh", "-c", "exit 7", static_cast<char *>(nullptr));
            if (errno != EACCES && errno != ENOENT)
                why = errno_text("exec of the hidden /bin/sh");
        } else if (!unsupported) {
            why = "unexpected: " + why;
        }
        (void)!write(report[1], why.data(), why.size());
        _exit(0);
    }
    close(report[1]);
    std::string why;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        why.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 7)
        return "unexpected: /bin/sh still started in the private mount namespace";
    return why;
}
