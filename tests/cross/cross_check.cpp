// SPDX-License-Identifier: MIT
// The runner's behaviour on one architecture, built with that architecture's
// cross compiler and run natively or under qemu-user by scripts/cross-check.
//
//   cross_check [--emulated] LAUNCHER [PREFIX...]
//
// LAUNCHER is the program built for the same architecture; PREFIX (say
// "qemu-aarch64") is what starts it from here. --emulated says that this
// runs under qemu-user, which turns the child of clone(CLONE_VM |
// CLONE_VFORK) into a plain fork, answers clone3 with ENOSYS, and handles
// every signal on the host itself. Each check prints what it proves in the
// mode it ran in. Exits 0 when every check held.
//
// What a command inherits is read after its exec, from /proc/self/status of
// the host's own cat run by the host's own shell: that is the real kernel's
// view in every mode. Its masks are in the host's numbering, which is x86's
// (the cross checks run on x86-64), and are compared by signal name.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/signal_defaults.h"
#include "launcher/run_shell_command.h"

namespace {

bool emulated = false;
int failures = 0;
std::string scratch; // a directory of this run's own

// A signal by name, with its number here and on x86 (0: a real-time signal).
struct named_signal {
    const char *name;
    int here;
    int x86;
};

// The host's number for a signal of this process. qemu-user maps the
// kernel's first real-time signal, 32, to the host C library's first, 34,
// and so on up: the guest's real-time signals sit two higher on the host.
int host_number(const named_signal &s)
{
    if (s.x86 != 0)
        return s.x86;
    return emulated ? s.here + 2 : s.here;
}

int rt(int offset)
{
    return SIGRTMIN + offset;
}

std::vector<named_signal> test_signals()
{
    return {
        {"HUP", SIGHUP, 1},      {"INT", SIGINT, 2},    {"QUIT", SIGQUIT, 3},
        {"USR1", SIGUSR1, 10},   {"USR2", SIGUSR2, 12}, {"PIPE", SIGPIPE, 13},
        {"TERM", SIGTERM, 15},   {"CHLD", SIGCHLD, 17}, {"XFSZ", SIGXFSZ, 25},
        {"WINCH", SIGWINCH, 28}, {"RTMIN+3", rt(3), 0}, {"RTMIN+4", rt(4), 0},
        {"RTMIN+5", rt(5), 0},
    };
}

const named_signal &by_name(const std::string &name)
{
    static const std::vector<named_signal> all = test_signals();
    for (const named_signal &s : all)
        if (name == s.name)
            return s;
    abort();
}

// The host's mask for a list of names such as "USR2 PIPE".
std::uint64_t host_mask(const std::string &names)
{
    std::uint64_t mask = 0;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(' ', start);
        if (end == std::string::npos)
            end = names.size();
        if (end > start)
            mask |= std::uint64_t{1}
                    << (host_number(by_name(names.substr(start, end - start))) - 1);
        start = end + 1;
    }
    return mask;
}

// "USR2 PIPE" for a host mask; bits outside the table by number.
std::string host_names(std::uint64_t mask)
{
    std::string text;
    for (int sig = 1; sig <= 64; ++sig) {
        if ((mask & (std::uint64_t{1} << (sig - 1))) == 0)
            continue;
        std::string name = "#" + std::to_string(sig);
        for (const named_signal &s : test_signals())
            if (host_number(s) == sig)
                name = s.name;
        text += (text.empty() ? "" : " ") + name;
    }
    return text.empty() ? "(none)" : text;
}

std::uint64_t status_field(const std::string &status, const char *field)
{
    const std::string key = std::string("\n") + field + ":\t";
    const size_t at = status.find(key);
    if (at == std::string::npos)
        return UINT64_MAX;
    return strtoull(status.c_str() + at + key.size(), nullptr, 16);
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = read_all(fd);
    close(fd);
    return text;
}

void report(bool held, const char *name, const char *proves, const char *under_qemu,
            const std::string &detail = "")
{
    if (!held)
        ++failures;
    printf("%s %s: %s\n", held ? "ok  " : "FAIL", name, proves);
    if (emulated)
        printf("     under qemu: %s\n", under_qemu);
    if (!held && !detail.empty())
        printf("     %s\n", detail.c_str());
    (void)fflush(stdout);
}

using runner = int (*)(const char *);

struct function_case {
    const char *name;
    runner run;
    bool sets_default_signals;
};

const function_case functions[] = {
    {"run_shell_command", run_shell_command, false},
    {"run_shell_command_with_default_signals", run_shell_command_with_default_signals, true},
};

// What a call wrote to descriptor 1 (the echo and the command's output),
// with its result and errno.
struct call_result {
    int rc;
    int error;
    std::string out;
};

call_result call_into_file(runner run, const char *command_line)
{
    const std::string path = scratch + "/out";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    call_result r{run(command_line), errno, ""};
    dup2(saved, 1);
    close(saved);
    close(file);
    r.out = read_file(path);
    return r;
}

void set_disposition(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void (*disposition(int sig))(int)
{
    struct sigaction action = {};
    sigaction(sig, nullptr, &action);
    return action.sa_handler;
}

int marker_fd = -1; // where a handler says that it ran

void quiet_handler(int) {}

void marking_handler(int)
{
    const char mark = 'h';
    (void)!write(marker_fd, &mark, 1);
}

// Every disposition of the test signals back to default, nothing blocked.
void clean_slate()
{
    for (const named_signal &s : test_signals())
        set_disposition(s.here, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

const char show_status[] = "exec cat /proc/self/status";

void check_dispositions(const function_case &f)
{
    clean_slate();
    for (const char *name : {"USR1", "RTMIN+3", "CHLD"})
        set_disposition(by_name(name).here, quiet_handler);
    for (const char *name : {"USR2", "PIPE", "RTMIN+5", "HUP"})
        set_disposition(by_name(name).here, SIG_IGN);
    const call_result r = call_into_file(f.run, show_status);
    const std::uint64_t want =
        host_mask(f.sets_default_signals ? "USR2 RTMIN+5" : "USR2 PIPE RTMIN+5 HUP");
    const std::uint64_t got = status_field(r.out, "SigIgn");
    const bool caller_kept = disposition(SIGUSR1) == quiet_handler &&
                             disposition(SIGPIPE) == SIG_IGN && disposition(SIGXFSZ) == SIG_DFL;
    const std::string name = std::string(f.name) + ": dispositions";
    report(r.rc == 0 && got == want && status_field(r.out, "SigCgt") == 0 && caller_kept,
           name.c_str(),
           "the command gets the caller's ignored signals (less the five where they are reset), "
           "caught ones at default, SIGPIPE and SIGXFSZ as before the echo; the caller's own "
           "dispositions are unchanged",
           "the same, as qemu passes this architecture's rt_sigaction calls on to the host "
           "before the exec: the layout of struct sigaction and the size of the signal set as "
           "this architecture's kernel takes them",
           "rc " + std::to_string(r.rc) + ", command ignores " + host_names(got) + ", want " +
               host_names(want) + (caller_kept ? "" : "; the caller's dispositions changed"));
}

void check_mask(const function_case &f)
{
    clean_slate();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, rt(4));
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    const call_result r = call_into_file(f.run, show_status);
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    clean_slate();
    bool caller_kept = true;
    for (int sig = 1; sig < SIGRTMIN + 8; ++sig)
        if (sigismember(&after, sig) != sigismember(&blocked, sig))
            caller_kept = false;
    const std::uint64_t want = host_mask("USR2 RTMIN+4 TERM");
    const std::uint64_t got = status_field(r.out, "SigBlk");
    const std::string name = std::string(f.name) + ": signal mask";
    report(r.rc == 0 && got == want && caller_kept, name.c_str(),
           "the command gets the caller's mask, and the caller's mask is as it was: every "
           "signal blocked around the child's creation and restored in both",
           "the same: qemu blocks the guest's mask in the host before the exec",
           "rc " + std::to_string(r.rc) + ", command blocks " + host_names(got) + ", want " +
               host_names(want) + (caller_kept ? "" : "; the caller's mask changed"));
}

// The echo must never cost the command: a pipe with no reader.
void check_reader_gone(const function_case &f)
{
    clean_slate();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        abort();
    close(ends[0]);
    const std::string ran = scratch + "/ran";
    unlink(ran.c_str());
    const std::string command = ": > " + ran;
    (void)fflush(stdout);
    const int saved = dup(1);
    dup2(ends[1], 1);
    const int rc = f.run(command.c_str());
    dup2(saved, 1);
    close(saved);
    close(ends[1]);
    const bool did_run = access(ran.c_str(), F_OK) == 0;
    const std::string name = std::string(f.name) + ": echo into a pipe with no reader";
    report(rc == 0 && did_run && disposition(SIGPIPE) == SIG_DFL, name.c_str(),
           "the child ignores SIGPIPE for its echo, through its own rt_sigaction with this "
           "architecture's layout, and the command still runs",
           "the same, in the forked child qemu makes",
           "rc " + std::to_string(rc) + (did_run ? "" : ", the command did not run"));
}

struct blocked_call {
    pthread_t thread;
    pid_t tid;
    int rc;
    const char *command;
    runner run;
};

void *blocked_call_thread(void *argument)
{
    auto *call = static_cast<blocked_call *>(argument);
    __atomic_store_n(&call->tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
    call->rc = call->run(call->command);
    return nullptr;
}

// The first child of thread tid of this process, 0 while there is none.
pid_t child_of_thread(pid_t tid)
{
    const std::string text = read_file("/proc/" + std::to_string(getpid()) + "/task/" +
                                       std::to_string(tid) + "/children");
    return static_cast<pid_t>(strtol(text.c_str(), nullptr, 10));
}

// Whether a child is asleep and has not become the shell yet: until its
// exec it shares this process's memory, and so its command line, which
// qemu-user's too begins with something other than /bin/sh.
bool asleep_before_the_shell(pid_t child)
{
    const std::string proc = "/proc/" + std::to_string(child);
    const std::string stat = read_file(proc + "/stat");
    const size_t paren = stat.rfind(')');
    const bool asleep = paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
    return asleep && read_file(proc + "/cmdline").rfind("/bin/sh", 0) != 0;
}

void pause_briefly()
{
    const timespec ten_ms = {0, 10L * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
}

// A caught signal that reaches the child while the echo waits on a reader
// must find the default action there, never the caller's handler: the child
// dies of it and the command never runs. The pipe is full but for a page and
// the command line longer than that, so that the echo waits whoever writes
// it: the child (blocked in its write) or its caller (the child held).
void check_handler_not_in_child(const function_case &f)
{
    clean_slate();
    int marker[2];
    int out[2];
    if (pipe2(marker, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(out, O_CLOEXEC) != 0)
        abort();
    marker_fd = marker[1];
    set_disposition(SIGUSR1, marking_handler);

    // Fill the pipe but for a page, so that the echo waits after that page.
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    static char block[4096];
    while (write(out[1], block, sizeof block) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
    if (read(out[0], block, sizeof block) <= 0)
        abort();

    const std::string ran = scratch + "/ran";
    unlink(ran.c_str());
    const std::string command = ": " + std::string(6000, 'x') + " > " + ran;
    (void)fflush(stdout);
    const int saved = dup(1);
    dup2(out[1], 1);
    close(out[1]);
    blocked_call call = {};
    call.tid = 0;
    call.command = command.c_str();
    call.run = f.run;
    pthread_create(&call.thread, nullptr, blocked_call_thread, &call);

    // Up to ten seconds for the child to fall asleep before it becomes the
    // shell: in its own write of the echo, or held while the calling thread
    // writes it. Either way it waits for the pipe, which only this thread
    // drains.
    pid_t child = 0;
    bool blocked = false;
    for (int i = 0; i < 1000 && !blocked; ++i) {
        pause_briefly();
        if (child == 0 && __atomic_load_n(&call.tid, __ATOMIC_SEQ_CST) != 0)
            child = child_of_thread(call.tid);
        if (child != 0)
            blocked = asleep_before_the_shell(child);
    }
    // The child has a descriptor table of its own: the write end is its alone.
    dup2(saved, 1);
    close(saved);
    if (blocked)
        kill(child, SIGUSR1);
    std::string drained = read_all(out[0]); // until the child is gone
    (void)drained;
    pthread_join(call.thread, nullptr);
    close(out[0]);
    const std::string marks = read_all(marker[0]);
    close(marker[0]);
    close(marker[1]);
    marker_fd = -1;
    set_disposition(SIGUSR1, SIG_DFL);
    const bool did_run = access(ran.c_str(), F_OK) == 0;
    const std::string name = std::string(f.name) + ": caught signal during the echo";
    report(blocked && call.rc == 0 && marks.empty() && !did_run, name.c_str(),
           "SIGUSR1, caught by the caller, kills the child asleep before its exec while the echo "
           "waits on the pipe: the child had "
           "reset the caller's handlers (or clone3 had) before the caller's mask was put back",
           "the same in the forked child qemu makes: its own loop over rt_sigaction found the "
           "handler and reset it, read with this architecture's layout",
           !blocked ? "the child was never seen asleep before its exec"
                    : "rc " + std::to_string(call.rc) +
                          (marks.empty() ? "" : ", the caller's handler ran in the child") +
                          (did_run ? ", the command ran" : ""));
}

void check_errno(const function_case &f)
{
    clean_slate();
    errno = EDOM;
    const call_result r = call_into_file(f.run, "true");
    // With descriptor 1 closed the child's write fails (EBADF), in memory
    // it shares with this thread.
    (void)fflush(stdout);
    const int saved = dup(1);
    close(1);
    errno = EDOM;
    const int rc = f.run("true");
    const int after_closed = errno;
    dup2(saved, 1);
    close(saved);
    errno = 0;
    const int null_rc = f.run(nullptr);
    const std::string name = std::string(f.name) + ": errno";
    report(r.rc == 0 && r.error == EDOM && rc == 0 && after_closed == EDOM && null_rc == -1,
           name.c_str(),
           "a successful call leaves errno as it was, also when the child's own calls fail in "
           "the memory it shares with the caller; NULL gives -1",
           "the caller's side only: the forked child has memory of its own",
           "errno " + std::to_string(r.error) + " and " + std::to_string(after_closed) + ", want " +
               std::to_string(EDOM));
}

struct thread_work {
    pthread_t thread;
    int index;
    int failures;
};

const int thread_count = 4;
const int calls_per_thread = 8;

void *calling_thread(void *argument)
{
    auto *work = static_cast<thread_work *>(argument);
    for (int i = 0; i < calls_per_thread; ++i) {
        const std::string command = "exit " + std::to_string(work->index);
        if (run_shell_command_with_default_signals(command.c_str()) != 0)
            ++work->failures;
    }
    return nullptr;
}

void check_threads()
{
    clean_slate();
    const std::string path = scratch + "/threads";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    thread_work work[thread_count] = {};
    for (int t = 0; t < thread_count; ++t) {
        work[t].index = t;
        pthread_create(&work[t].thread, nullptr, calling_thread, &work[t]);
    }
    int failed = 0;
    for (thread_work &w : work) {
        pthread_join(w.thread, nullptr);
        failed += w.failures;
    }
    dup2(saved, 1);
    close(saved);
    close(file);
    const std::string out = read_file(path);
    bool lines_whole = true;
    for (int t = 0; t < thread_count; ++t) {
        const std::string line = "exit " + std::to_string(t) + "\n";
        size_t count = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++count;
        if (count != calls_per_thread)
            lines_whole = false;
    }
    report(failed == 0 && lines_whole, "threads",
           "four threads calling at once each get their own child and their own echo, whole; "
           "the other threads run on while one waits",
           "the same, the children being forks",
           std::to_string(failed) + " calls failed" + (lines_whole ? "" : ", echo lines mixed"));
}

// The program, started with the five, USR2 and WINCH ignored and USR2
// blocked. qemu-user's own start-up catches every signal whose default is
// fatal, whatever it inherited, so under qemu only the ignored WINCH (whose
// default is to ignore) reaches the program: the five and USR2 reach the
// command at default whatever the program does.
void check_program(char **program)
{
    clean_slate();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        abort();
    std::vector<char *> argv;
    for (char **p = program; *p != nullptr; ++p)
        argv.push_back(*p);
    argv.push_back(const_cast<char *>(show_status));
    argv.push_back(nullptr);
    (void)fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        for (const char *name : {"PIPE", "INT", "HUP", "QUIT", "CHLD", "USR2", "WINCH"})
            set_disposition(by_name(name).here, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        _exit(126);
    }
    close(out[1]);
    const std::string text = read_all(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const std::uint64_t ignored = status_field(text, "SigIgn");
    const std::uint64_t blocked = status_field(text, "SigBlk");
    const bool echoed = text.rfind(std::string(show_status) + "\n", 0) == 0;
    report(WIFEXITED(status) && WEXITSTATUS(status) == 0 && echoed &&
               ignored == host_mask(emulated ? "WINCH" : "USR2 WINCH") &&
               blocked == host_mask("USR2"),
           "program: the five reset",
           "the program resets SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD to default and "
           "passes USR2 and WINCH on ignored and USR2 blocked; it echoes and exits 0",
           "the program passes on the ignored WINCH and the blocked USR2, echoes and exits 0; "
           "its reset of the five cannot be seen, since qemu drops the inherited ignored ones",
           "status " + std::to_string(status) + ", command ignores " + host_names(ignored) +
               ", blocks " + host_names(blocked) + (echoed ? "" : ", no echo first"));
}

int program_status(char **program, const std::vector<const char *> &arguments)
{
    std::vector<char *> argv;
    for (char **p = program; *p != nullptr; ++p)
        argv.push_back(*p);
    for (const char *a : arguments)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    (void)fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

void check_program_status(char **program)
{
    const int ran = program_status(program, {"exit 3"});
    const int killed = program_status(program, {"kill -TERM $$"});
    const int none = program_status(program, {});
    report(ran == 0 && killed == 0 && none == 255, "program: exit status",
           "0 once the command has been reaped, however it ended; 255 with no command line",
           "the same",
           "statuses " + std::to_string(ran) + ", " + std::to_string(killed) + ", " +
               std::to_string(none));
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    if (first < argc && strcmp(argv[first], "--emulated") == 0) {
        emulated = true;
        ++first;
    }
    if (first >= argc) {
        (void)fprintf(stderr, "usage: cross_check [--emulated] LAUNCHER [PREFIX...]\n");
        return 2;
    }
    // The program's command: the prefix, then the program.
    std::vector<char *> program(argv + first + 1, argv + argc);
    program.push_back(argv[first]);
    program.push_back(nullptr);

    // Whatever this was started with (make leaves glibc's two internal
    // signals ignored, ctest resets only 1 to 31) goes, so that what a
    // command inherits is what the checks set.
    reset_every_signal();
    char scratch_template[] = "/tmp/cross_check.XXXXXX";
    if (mkdtemp(scratch_template) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    scratch = scratch_template;

    for (const function_case &f : functions) {
        check_dispositions(f);
        check_mask(f);
        check_reader_gone(f);
        check_handler_not_in_child(f);
        check_errno(f);
    }
    check_threads();
    check_program(program.data());
    check_program_status(program.data());

    for (const char *file : {"/out", "/ran", "/threads"})
        unlink((scratch + file).c_str());
    rmdir(scratch.c_str());
    printf("%s: %d of the checks failed\n", emulated ? "under qemu-user" : "natively", failures);
    return failures == 0 ? 0 : 1;
}
