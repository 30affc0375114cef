// SPDX-License-Identifier: MIT
// Counts the user-space instructions a program and its children execute, by
// single-stepping them under ptrace: the program from its first instruction
// to its exit, each child from its creation to its execve (the execve counts
// as one), after which the child runs untraced. That is the work the program
// itself adds in front of the command it starts, both processes together,
// which callgrind cannot give for a child created with CLONE_VM.
//
// Usage: count_instructions [--profile FILE] EXTRA_VARS PROGRAM [ARG...]
//        count_instructions [--profile FILE] EXTRA_VARS peer|sh
// "peer" and "sh" stand for the references of the timing tools.
// Prints: parent=N child=N env_vars=N env_bytes=N
// --profile writes "parent|child ADDRESS COUNT" lines to FILE, the
// instructions counted at each address, for addr2line or nm.
// The program runs with the caller's environment plus EXTRA_VARS padding
// variables, every signal at its default and none blocked, stdout on
// /dev/null.

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "measure.h"

namespace {

struct tracee {
    bool is_program = false;
    bool started = false; // a new child's first stop (its SIGSTOP) was seen
    long long steps = 0;
};

// Instructions counted per address, for the parent and for the children.
using profile = std::map<unsigned long long, long long>;

void record(pid_t pid, profile &into)
{
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0)
        ++into[regs.rip];
}

// ptrace takes its data argument through "..."; a signal number or option
// bits go in as a long, as the kernel reads them.
void step(pid_t pid, int signal_to_deliver)
{
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, static_cast<long>(signal_to_deliver)) != 0 &&
        errno != ESRCH)
        std::perror("ptrace(PTRACE_SINGLESTEP)");
}

[[noreturn]] void start_traced(char **argv, char **envp)
{
    reset_every_signal();
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0)
        (void)dup2(null_fd, 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(126);
    (void)execve(argv[0], argv, envp);
    _exit(127);
}

} // namespace

int main(int argc, char *argv[])
{
    const char *profile_path = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--profile") == 0) {
        profile_path = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: count_instructions [--profile FILE] EXTRA_VARS "
                                   "PROGRAM [ARG...]\n");
        return 2;
    }
    const long extra = std::strtol(argv[1], nullptr, 10);
    if (extra < 0 || extra > 100000) {
        (void)std::fprintf(stderr, "count_instructions: EXTRA_VARS out of range\n");
        return 2;
    }
    std::vector<std::string> env = make_environment(static_cast<std::size_t>(extra));
    std::vector<char *> envp = pointers_to(env);
    std::vector<std::string> reference;
    if (argc == 3 && std::strcmp(argv[2], "peer") == 0)
        reference = peer_reference(false).argv;
    else if (argc == 3 && std::strcmp(argv[2], "sh") == 0)
        reference = sh_reference().argv;
    std::vector<char *> reference_argv = pointers_to(reference);
    char **program_argv = reference.empty() ? argv + 2 : reference_argv.data();

    const pid_t program = fork();
    if (program < 0) {
        std::perror("fork");
        return 1;
    }
    if (program == 0)
        start_traced(program_argv, envp.data());

    // The first stop is the SIGTRAP of the program's own execve.
    int status = 0;
    if (waitpid(program, &status, 0) != program || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGTRAP) {
        (void)std::fprintf(stderr, "count_instructions: %s did not start under ptrace\n", argv[2]);
        return 1;
    }
    const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, program, nullptr, options) != 0) {
        std::perror("ptrace(PTRACE_SETOPTIONS)");
        return 1;
    }

    std::map<pid_t, tracee> tracees;
    tracees[program].is_program = true;
    tracees[program].started = true;
    long long program_steps = -1;
    profile parent_profile;
    profile child_profile;
    long long child_steps = 0;
    step(program, 0);

    // Ends a tracee's count: the program's at its exit, a child's at its
    // execve or exit.
    auto finish = [&](pid_t pid) {
        const tracee &t = tracees[pid];
        if (t.is_program)
            program_steps = t.steps;
        else
            child_steps += t.steps;
        tracees.erase(pid);
    };

    while (!tracees.empty()) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        tracee &t = tracees[pid];
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            finish(pid);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) {
            ++t.steps; // the execve itself
            if (t.is_program)
                (void)std::fprintf(stderr,
                                   "count_instructions: note: %s called execve; "
                                   "counted up to it\n",
                                   argv[2]);
            (void)ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            finish(pid);
            continue;
        }
        if (event != 0) { // clone, fork or vfork: the new child is traced from its start
            step(pid, 0);
            continue;
        }
        if (!t.started && sig == SIGSTOP) {
            t.started = true;
            step(pid, 0);
            continue;
        }
        t.started = true;
        if (sig == SIGTRAP) {
            ++t.steps;
            if (profile_path != nullptr)
                record(pid, t.is_program ? parent_profile : child_profile);
            step(pid, 0);
        } else {
            step(pid, sig); // a real signal, delivered as it would be untraced
        }
    }
    if (program_steps < 0) {
        (void)std::fprintf(stderr, "count_instructions: lost track of %s\n", argv[2]);
        return 1;
    }
    if (profile_path != nullptr) {
        FILE *out = std::fopen(profile_path, "w");
        if (out == nullptr) {
            std::perror(profile_path);
            return 1;
        }
        for (const auto &[address, count] : parent_profile)
            (void)std::fprintf(out, "parent %#llx %lld\n", address, count);
        for (const auto &[address, count] : child_profile)
            (void)std::fprintf(out, "child %#llx %lld\n", address, count);
        (void)std::fclose(out);
    }
    std::printf("parent=%lld child=%lld env_vars=%zu env_bytes=%zu\n", program_steps, child_steps,
                env.size(), environment_bytes(env));
    return 0;
}
