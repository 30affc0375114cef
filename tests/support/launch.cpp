#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "faults.h"

#ifndef LAUNCHER_PATH
#error "LAUNCHER_PATH must name the built launcher"
#endif

namespace {

// The starter reports why it could not exec through a close-on-exec pipe:
// 'U' first when the machine forbids the technique, 'F' when setup failed.
[[noreturn]] void starter_fail(int report_fd, char kind, const std::string &why)
{
    const std::string text = std::string(1, kind) + why;
    (void)!write(report_fd, text.data(), text.size());
    _exit(111);
}

void close_from(int first, int keep_a, int keep_b)
{
    for (int fd = first; fd < 1024; ++fd)
        if (fd != keep_a && fd != keep_b)
            close(fd);
}

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

const char *launcher_path()
{
    return LAUNCHER_PATH;
}

std::vector<std::string> launcher_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{launcher_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

running_launch start_launch(const launch_options &options)
{
    running_launch run;
    const std::string program = options.program.empty() ? launcher_path() : options.program;

    std::vector<char *> argv;
    for (const auto &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &entry : options.env)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2];
    if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
        std::abort();
    if ((options.out == stdout_kind::pipe || options.out == stdout_kind::pipe_no_reader) &&
        pipe2(out_pipe, O_CLOEXEC) != 0)
        std::abort();
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        std::abort();
    if (options.out == stdout_kind::pipe_no_reader) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    if (options.out == stdout_kind::file)
        run.out_file = options.out_file;

    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        const int rfd = report[1];
        int in_fd = options.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
        int out_fd = -1;
        switch (options.out) {
        case stdout_kind::pipe:
        case stdout_kind::pipe_no_reader: out_fd = out_pipe[1]; break;
        case stdout_kind::file:
            out_fd = open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case stdout_kind::dev_full: out_fd = open("/dev/full", O_WRONLY); break;
        case stdout_kind::closed: break;
        }
        if (in_fd < 0 || (options.out != stdout_kind::closed && out_fd < 0))
            starter_fail(rfd, 'F', std::string("open: ") + std::strerror(errno));
        // Move the report pipe out of the way of every descriptor we place.
        const int safe_rfd = fcntl(rfd, F_DUPFD_CLOEXEC, 100);
        if (dup2(in_fd, 0) < 0 || dup2(err_pipe[1], 2) < 0)
            starter_fail(rfd, 'F', "dup2");
        if (options.out == stdout_kind::closed)
            close(1);
        else if (dup2(out_fd, 1) < 0)
            starter_fail(rfd, 'F', "dup2");
        close_from(3, safe_rfd, -1);
        for (int fd : options.extra_fds) {
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, fd) < 0)
                starter_fail(safe_rfd, 'F', "extra descriptor");
            if (null_fd != fd)
                close(null_fd);
        }

        // A known signal environment: everything default but what the test
        // asks to be ignored, and exactly the mask it asks for.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                (void)signal(sig, SIG_DFL);
        for (int sig : options.ignored)
            (void)signal(sig, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : options.blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);

        // SIGQUIT tests must not leave core files behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);

        bool unsupported = false;
        if (options.hide_shell) {
            const std::string why = hide_system_shell(&unsupported);
            if (!why.empty())
                starter_fail(safe_rfd, unsupported ? 'U' : 'F', why);
        }
        if (options.inject != fault::none) {
            const std::string why = install_fault_filter(options.inject, &unsupported);
            if (!why.empty())
                starter_fail(safe_rfd, unsupported ? 'U' : 'F', why);
        }
        if (options.replace_env)
            execve(program.c_str(), argv.data(), envp.data());
        else
            execv(program.c_str(), argv.data());
        starter_fail(safe_rfd, 'F', std::string("exec ") + program + ": " + std::strerror(errno));
    }

    close(report[1]);
    const std::string report_text = read_all(report[0]);
    close(report[0]);
    if (in_pipe[0] >= 0)
        close(in_pipe[0]);
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    close(err_pipe[1]);
    run.pid = pid;
    run.in = in_pipe[1];
    run.out = out_pipe[0];
    run.err = err_pipe[0];
    if (!report_text.empty()) {
        run.unsupported = report_text[0] == 'U';
        run.setup_error = report_text.substr(1);
    }
    return run;
}

launch_result finish_launch(running_launch &run)
{
    launch_result result;
    result.setup_error = run.setup_error;
    result.unsupported = run.unsupported;
    if (run.in >= 0) {
        close(run.in);
        run.in = -1;
    }
    pollfd fds[2] = {{run.out, POLLIN, 0}, {run.err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = (run.out >= 0) + (run.err >= 0);
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    run.out = run.err = -1;
    while (waitpid(run.pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    if (!run.out_file.empty() && run.setup_error.empty())
        result.out = read_file(run.out_file);
    return result;
}

launch_result run_launch(const launch_options &options)
{
    running_launch run = start_launch(options);
    return finish_launch(run);
}

std::string read_line(running_launch &run, int timeout_ms)
{
    std::string line;
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        const long left = deadline - now_ms();
        pollfd fd{run.out, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0)
            return line;
        char c;
        if (read(run.out, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return text;
    }
}

bool wait_for(pid_t pid, int *status, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 || now_ms() >= deadline)
            return false;
        usleep(2000);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/launcher-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}
