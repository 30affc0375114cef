// SPDX-License-Identifier: MIT
#include "launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <grp.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proc_calls.h"
#include "proc_status.h"
#include "signal_defaults.h"

#ifndef LAUNCHER_PATH
#error "LAUNCHER_PATH must name the built launcher"
#endif

namespace {

// What the forked starter needs, all made before the fork.
struct starter_plan {
    std::string program;
    // These pointers borrow the strings in launch_options, so the options must stay alive and
    // unchanged until the fork. A null pointer ends each list, as exec requires.
    std::vector<char *> argv;
    std::vector<char *> envp;
    int in_fd = -1;  // for stdin_pipe
    // Stays -1 for file, dev_full and closed: open_stdout deals with those in the child.
    int out_fd = -1; // for the pipe kinds
    int err_fd = -1;
    int report_fd = -1;
};

// Everything a descriptor yields until end of file.
std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        // An error other than EINTR ends the loop as end of file does, and what was read so far is
        // returned.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return text;
    }
}

// The starter reports why it could not exec through a close-on-exec pipe:
// 'U' first when the machine forbids the technique, 'F' when setup failed.
[[noreturn]] void starter_fail(int report_fd, char kind, const std::string &why)
{
    // Kind and reason go out in one write; start_launch takes the first character off again.
    // "Fnice: ..." becomes a setup error that reads "nice: ...".
    const std::string text = std::string(1, kind) + why;
    (void)!write(report_fd, text.data(), text.size());
    // _exit, not exit: the child holds a copy of the test's stdio buffers and exit handlers, which
    // must not be flushed or run a second time.
    _exit(111);
}

// Returns -1 both when an open fails and when stdout is to be closed; the caller tells the two
// apart by options.out.
int open_stdout(const launch_options &options, const starter_plan &plan)
{
    switch (options.out) {
    case stdout_kind::pipe:
    case stdout_kind::full_pipe:
    case stdout_kind::nearly_full_pipe:
    case stdout_kind::full_nonblocking_pipe:
    case stdout_kind::pipe_no_reader:
    case stdout_kind::read_end_of_pipe: return plan.out_fd;
    case stdout_kind::file:
        // Opened before the starter changes its umask and directory, so neither affects the file's
        // mode or where a relative path leads. finish_launch reads the same path from the test's
        // own directory.
        return open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    case stdout_kind::dev_full: return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case stdout_kind::closed: return -1;
    }
    return -1;
}

// What an exec keeps that a test asks to be other than the test's own.
void set_process_state(const launch_options &options, int report)
{
    if (options.umask >= 0)
        (void)umask(static_cast<mode_t>(options.umask));
    // nice() returns the new value, and -1 is a valid one: a starter at 4 that asks for -5 ends at
    // -1. Only errno, cleared first, tells that from a failure.
    errno = 0;
    if (options.nice != 0 && nice(options.nice) == -1 && errno != 0)
        starter_fail(report, 'F', std::string("nice: ") + std::strerror(errno));
    const sched_param no_priority{};
    if (options.batch_scheduling && sched_setscheduler(0, SCHED_BATCH, &no_priority) != 0)
        starter_fail(report, 'F', std::string("SCHED_BATCH: ") + std::strerror(errno));
    rlimit files{};
    if (options.open_files_limit >= 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // The soft limit alone changes; a value above the hard limit makes setrlimit fail. The
        // descriptors a test places are already in place by now, since dup2 refuses a number at or
        // above the limit.
        files.rlim_cur = static_cast<rlim_t>(options.open_files_limit);
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            starter_fail(report, 'F', std::string("RLIMIT_NOFILE: ") + std::strerror(errno));
    }
    if (options.fixed_layout) {
        // The argument 0xffffffff reads the current persona and changes nothing. ADDR_NO_RANDOMIZE
        // is then added to it, keeping its other bits, and takes effect for the program at the
        // exec.
        const int persona = personality(0xffffffff);
        if (persona == -1 ||
            personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1)
            starter_fail(report, 'U',
                         std::string("personality(ADDR_NO_RANDOMIZE): ") + std::strerror(errno));
    }
    // Has to come before install_fault, which may switch to the uid of nobody: setgroups needs
    // privilege. With set_groups and an empty list, all supplementary groups are dropped.
    const std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
    if (options.set_groups && setgroups(groups.size(), groups.data()) != 0)
        starter_fail(report, 'F', std::string("setgroups: ") + std::strerror(errno));
}

// The forked child: places the descriptors, sets the signal environment and
// the faults, and execs the program.
[[noreturn]] void become_starter(const launch_options &options, starter_plan &plan)
{
    // Above every descriptor a test places, and close-on-exec like the rest.
    int highest = 100;
    for (int fd : options.extra_fds)
        highest = std::max(highest, fd);
    for (const auto &passed : options.passed_fds)
        highest = std::max(highest, passed.second);
    // F_DUPFD_CLOEXEC takes the lowest free number from highest + 1 up. With extra_fds {150} and a
    // passed pair {5, 200}, the copy is at 201 or above, so no dup2 below can overwrite it and
    // lose the report.
    const int report = fcntl(plan.report_fd, F_DUPFD_CLOEXEC, highest + 1);
    if (report < 0)
        starter_fail(plan.report_fd, 'F', std::string("report pipe: ") + std::strerror(errno));

    // Both descriptors are opened while the test's own are still in place; 0, 1 and 2 are replaced
    // only after that.
    const int in_fd = options.stdin_pipe ? plan.in_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = open_stdout(options, plan);
    if (in_fd < 0 || (options.out != stdout_kind::closed && out_fd < 0))
        starter_fail(report, 'F', std::string("open: ") + std::strerror(errno));
    // dup2 leaves close-on-exec off on the new number, which is how 0, 1 and 2 outlive the exec
    // although the pipes were made with that flag.
    if (dup2(in_fd, 0) < 0 || dup2(plan.err_fd, 2) < 0 ||
        (options.out == stdout_kind::closed ? close(1) != 0 : dup2(out_fd, 1) < 0))
        starter_fail(report, 'F', std::string("dup2: ") + std::strerror(errno));
    // Nothing else of the test's reaches the program.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        starter_fail(report, 'F', std::string("close_range: ") + std::strerror(errno));
    // After close_range, which would otherwise mark these too. With stdout closed, open may hand
    // out number 1; its close-on-exec flag keeps 1 closed in the program.
    for (int fd : options.extra_fds) {
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // When open happens to return fd itself, dup2 does nothing and close-on-exec would stay
        // set, so it is cleared by hand. Each number has its own open of /dev/null, so the flags
        // set with F_SETFL are not shared with other descriptors.
        if (null_fd < 0 || dup2(null_fd, fd) < 0 || (null_fd == fd && fcntl(fd, F_SETFD, 0) != 0) ||
            (options.extra_fd_flags != 0 && fcntl(fd, F_SETFL, options.extra_fd_flags) != 0))
            starter_fail(report, 'F', "extra descriptor " + std::to_string(fd));
    }
    // The same rule for a descriptor that keeps its number: dup2 onto itself would leave
    // close-on-exec set. Pairs are placed in list order, so after {5, 6} a later {6, 7} passes on
    // what was 5.
    for (const auto &[from, to] : options.passed_fds)
        if (from == to ? fcntl(to, F_SETFD, 0) != 0 : dup2(from, to) < 0)
            starter_fail(report, 'F', "passed descriptor " + std::to_string(from));
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        starter_fail(report, 'F', "chdir " + options.cwd + ": " + std::strerror(errno));
    set_process_state(options, report);

    // A known signal environment: everything default but what the test
    // asks to be ignored, and exactly the mask it asks for.
    reset_every_signal();
    // Ignored signals stay ignored across an exec, so the program starts with them. This must
    // follow the reset, which would undo it.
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
    // Zero is a real limit, under which no regular file can grow; a negative value means that no
    // limit was asked for. Pipes are not subject to it, so the report still gets through.
    if (options.file_size_limit >= 0) {
        const auto bytes = static_cast<rlim_t>(options.file_size_limit);
        const rlimit file_size{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0)
            starter_fail(report, 'F', std::string("RLIMIT_FSIZE: ") + std::strerror(errno));
    }

    // The mount comes first because it needs privilege, which a fault that runs as nobody gives
    // up. The faults come last, so that the starter's own steps above are not hit by them. The
    // first reason found stops the rest.
    bool unsupported = false;
    std::string why = mount_over_system_shell(options.shell, &unsupported);
    if (why.empty())
        why = install_fault(options.inject, &unsupported);
    if (why.empty() && options.clone3_error != 0)
        why = fail_clone3(options.clone3_error, &unsupported);
    if (!why.empty())
        starter_fail(report, unsupported ? 'U' : 'F', why);

    // Exec returns only on failure. On success it closes both copies of the report pipe's write
    // end with nothing written, and start_launch takes that empty report as a good start.
    if (options.replace_env)
        execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    else
        execv(plan.program.c_str(), plan.argv.data());
    // Root is exempt from RLIMIT_NPROC, so those faults run the program as
    // nobody, who may not be let into the build tree (one under /root).
    if (errno == EACCES &&
        (options.inject == fault::process_limit || options.inject == fault::as_nobody))
        starter_fail(report, 'U',
                     "nobody, who the process limit needs when the tests run as root, cannot "
                     "reach " +
                         plan.program + " (build in a tree others can enter)");
    starter_fail(report, 'F', "exec " + plan.program + ": " + std::strerror(errno));
}

// Fills a pipe to its capacity; the count of bytes written.
std::size_t fill_pipe(int write_end)
{
    // Non-blocking, so that the write which finds no room fails and ends the loop instead of
    // hanging the test.
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    const std::string chunk(4096, 'f');
    for (;;) {
        // A write of 4096 bytes, PIPE_BUF on Linux, goes in whole or not at all. A pipe of 65536
        // bytes takes 16 of them, and the 17th fails.
        const ssize_t n = write(write_end, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    // The flag belongs to the open file, which the program shares.
    fcntl(write_end, F_SETFL, flags);
    return filled;
}

// Reads one page of the filler back; the count read.
std::size_t read_page(int read_end)
{
    // Taking a whole page frees one of the pipe's slots: with 65536 bytes of filler, 61440 remain
    // and the program can write 4096 before it blocks.
    char page[4096];
    const ssize_t n = read(read_end, page, sizeof page);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void make_pipe(int ends[2])
{
    // start_launch depends on O_CLOEXEC: it reads the report until end of file, which comes only
    // when the exec closes the child's write end.
    if (pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
}

void close_if_open(int &fd)
{
    if (fd >= 0)
        close(fd);
    // Marks the descriptor as closed, so that a second call does nothing and cannot close an
    // unrelated file that has since been given the number.
    fd = -1;
}

long now_ms()
{
    // The monotonic clock, so that setting the system time neither stretches nor cuts short a
    // deadline. 12 s and 345678901 ns give 12345.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

void PrintTo(stdout_kind kind, std::ostream *os)
{
    *os << stdout_name(kind);
}

const char *stdout_name(stdout_kind kind)
{
    switch (kind) {
    case stdout_kind::pipe: return "pipe";
    case stdout_kind::full_pipe: return "full_pipe";
    case stdout_kind::nearly_full_pipe: return "nearly_full_pipe";
    case stdout_kind::full_nonblocking_pipe: return "full_nonblocking_pipe";
    case stdout_kind::file: return "file";
    case stdout_kind::closed: return "closed";
    case stdout_kind::dev_full: return "dev_full";
    case stdout_kind::pipe_no_reader: return "pipe_no_reader";
    case stdout_kind::read_end_of_pipe: return "read_end_of_pipe";
    }
    return "?";
}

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

// Makes the pipes, forks, and blocks until the child has either exec'd the program or reported why
// it could not. In both cases there is a child to reap, so the result goes to finish_launch, or to
// wait_for and close_launch.
running_launch start_launch(const launch_options &options)
{
    running_launch run;
    starter_plan plan;
    // Only the path is defaulted. The argument list is used as given, so options.argv must supply
    // argv[0] as well; launcher_argv builds such a list.
    plan.program = options.program.empty() ? launcher_path() : options.program;
    for (const auto &arg : options.argv)
        plan.argv.push_back(const_cast<char *>(arg.c_str()));
    plan.argv.push_back(nullptr);
    for (const auto &entry : options.env)
        plan.envp.push_back(const_cast<char *>(entry.c_str()));
    plan.envp.push_back(nullptr);

    // -1 marks an end that was not made; close_if_open skips it and poll ignores it.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2], report[2];
    if (options.stdin_pipe)
        make_pipe(in_pipe);
    const bool full = options.out == stdout_kind::full_pipe ||
                      options.out == stdout_kind::full_nonblocking_pipe ||
                      options.out == stdout_kind::nearly_full_pipe;
    if (options.out == stdout_kind::pipe || full || options.out == stdout_kind::pipe_no_reader ||
        options.out == stdout_kind::read_end_of_pipe)
        make_pipe(out_pipe);
    // The program gets the read end; the test holds the write end, which
    // finish_launch sees fail once the program is gone.
    if (options.out == stdout_kind::read_end_of_pipe)
        std::swap(out_pipe[0], out_pipe[1]);
    make_pipe(err_pipe);
    make_pipe(report);
    // Closed before the fork, so that the child does not inherit a reader and the program's first
    // write meets a broken pipe.
    if (options.out == stdout_kind::pipe_no_reader)
        close_if_open(out_pipe[0]);
    // One page, so that a long echo takes many writes on the non-blocking one.
    if (options.out == stdout_kind::full_nonblocking_pipe)
        (void)fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
    // After the resize above, so that the filler matches the final capacity: 4096 bytes for the
    // non-blocking pipe.
    if (full)
        run.filler = fill_pipe(out_pipe[1]);
    // One page read back leaves one slot free.
    if (options.out == stdout_kind::nearly_full_pipe)
        run.filler -= read_page(out_pipe[0]);
    // Set once filling is over, since fill_pipe puts back the flags it found. The flag belongs to
    // the open file, so the program's stdout has it too.
    if (options.out == stdout_kind::full_nonblocking_pipe)
        fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
    if (options.out == stdout_kind::file)
        run.out_file = options.out_file;
    plan.in_fd = in_pipe[0];
    plan.out_fd = out_pipe[1];
    plan.err_fd = err_pipe[1];
    plan.report_fd = report[1];

    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0)
        become_starter(options, plan);
    run.owner.add(pid);

    // The parent's own write end must go first, or read_all would wait for an end of file that
    // cannot come.
    close(report[1]);
    const std::string report_text = read_all(report[0]);
    close(report[0]);
    // The child's ends are closed here so that the program and its descendants are the only
    // holders. Otherwise finish_launch would not see end of file on the outputs.
    close_if_open(in_pipe[0]);
    close_if_open(out_pipe[1]);
    close(err_pipe[1]);
    run.pid = pid;
    run.in = in_pipe[1];
    run.out = out_pipe[0];
    run.err = err_pipe[0];
    if (!report_text.empty()) {
        // 'U' lets a test skip and anything else is a failure; the text after the letter is the
        // reason. An empty report leaves both fields as they were.
        run.unsupported = report_text[0] == 'U';
        run.setup_error = report_text.substr(1);
    }
    return run;
}

// Closes the program's stdin, drains stdout and stderr together, and only then reaps it. Waiting
// first could hang: a program blocked on a full pipe does not exit.
launch_result finish_launch(running_launch &run)
{
    launch_result result;
    result.setup_error = run.setup_error;
    result.unsupported = run.unsupported;
    close_if_open(run.in);
    pollfd fds[2] = {{run.out, POLLIN, 0}, {run.err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    // Counts the outputs still open; with stdout closed or sent to a file, only stderr is left.
    // There is no timeout: the loop lasts while any descendant of the program still holds a write
    // end.
    int open_count = (run.out >= 0) + (run.err >= 0);
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll also reports hang-ups and errors, which were not asked for. For
            // read_end_of_pipe, run.out is a write end: it shows an error once the last reader is
            // gone, the read then fails, and the descriptor is closed as at end of file.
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
    // The loop closed these through its own copies in fds, so a later close_launch must not close
    // the numbers again.
    run.out = run.err = -1;
    while (waitpid(run.pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    // A reaped pid can be given to a new process, so the owner must not keep it and kill that one.
    run.owner.release(run.pid);
    if (run.filler > 0) {
        // The filler is the test's own; a launch that wrote before it would
        // show as a differing prefix.
        if (result.out.compare(0, run.filler, std::string(run.filler, 'f')) == 0)
            result.out.erase(0, run.filler);
        else
            result.out.insert(0, "(the filler was overwritten) ");
    }
    // After a failed setup the program did not run, and the file could hold something older, so it
    // is not read.
    if (!run.out_file.empty() && run.setup_error.empty())
        result.out = read_file(run.out_file);
    return result;
}

launch_result run_launch(const launch_options &options)
{
    // With stdin_pipe the program gets end of file without any input, since finish_launch closes
    // the write end first. To send input, use the two steps separately.
    running_launch run = start_launch(options);
    return finish_launch(run);
}

// Closes the test's ends without reaping: the process stays with run.owner until wait_for or the
// owner deals with it.
void close_launch(running_launch &run)
{
    close_if_open(run.in);
    close_if_open(run.out);
    close_if_open(run.err);
}

// The result ends with `end` if it was found; on a timeout, an error or end of file it is whatever
// came before, so a caller checks the tail.
std::string read_until(int fd, const std::string &end, int timeout_ms)
{
    std::string seen;
    // One deadline for the whole call: each poll gets just the time left, so a slow trickle of
    // bytes cannot extend it.
    const long deadline = now_ms() + timeout_ms;
    while (seen.size() < end.size() ||
           seen.compare(seen.size() - end.size(), end.size(), end) != 0) {
        const long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c;
        // One byte at a time, so that whatever follows `end` stays in the pipe for the next
        // reader.
        if (read(fd, &c, 1) != 1)
            break;
        seen += c;
    }
    return seen;
}

// Returns the same way at end of file and at the deadline, so text alone does not prove that the
// writer has closed.
std::string read_to_end(int fd, int timeout_ms)
{
    std::string seen;
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        const long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return seen;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return seen;
        seen.append(buffer, static_cast<size_t>(n));
    }
}

std::string read_line(const running_launch &run, int timeout_ms)
{
    // An empty line and a timeout with nothing read both come back as "". A line cut off by the
    // deadline is returned as far as it got.
    std::string line = read_until(run.out, "\n", timeout_ms);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Tested before the clock, so the condition is tried at least once, even with a timeout of
        // 0.
        if (condition())
            return true;
        if (now_ms() >= deadline)
            return false;
        usleep(1000);
    }
}

pid_t child_blocked_in_write(pid_t parent, int timeout_ms)
{
    pid_t child = -1;
    const bool blocked = wait_until(
        [&] {
            const auto children = child_processes(parent);
            // Looked up afresh on each try, since the child may not exist yet. Only the first one
            // listed is examined.
            child = children.empty() ? -1 : children.front();
            return child > 0 && blocked_writing_stdout(child, child);
        },
        timeout_ms);
    return blocked ? child : -1;
}

namespace {

// Whether pid still runs the program its parent runs: the same file, by
// device and inode.
bool runs_the_program_of(pid_t pid, pid_t parent)
{
    // stat follows the exe link to the program file itself. A forked child shares its parent's
    // file until it execs another; if either process is gone the answer is false.
    struct stat own {};
    struct stat parents {};
    return stat(proc_path(pid, "exe").c_str(), &own) == 0 &&
           stat(proc_path(parent, "exe").c_str(), &parents) == 0 && own.st_dev == parents.st_dev &&
           own.st_ino == parents.st_ino;
}

} // namespace

pid_t child_asleep_before_exec(pid_t parent, int timeout_ms)
{
    pid_t child = -1;
    const bool found = wait_until(
        [&] {
            const auto children = child_processes(parent);
            child = children.empty() ? -1 : children.front();
            // Both tests are needed: a child can also sleep after its exec, and one that has not
            // exec'd may still be running.
            return child > 0 && asleep_off_its_cpu(child, child) &&
                   runs_the_program_of(child, parent);
        },
        timeout_ms);
    return found ? child : -1;
}

std::string long_echo_command(const std::string &word)
{
    // More than the 4096 bytes free in a nearly full pipe, so the echo blocks partway. The word
    // "end" makes 6004 bytes of output with the newline.
    return "echo " + std::string(6000, 'w') + word;
}

// A macro, so that it can be joined to the string literals below; the shell text and the check for
// it cannot drift apart.
#define GAVE_UP_WAITING "gave up waiting for the parent to wait"

bool gave_up_waiting(const std::string &out)
{
    // Counts only at the start of a line, so the same words in the middle of other output are not
    // taken for the message.
    return out.rfind(GAVE_UP_WAITING, 0) == 0 ||
           out.find("\n" GAVE_UP_WAITING) != std::string::npos;
}

// To be put in front of a command. It uses shell builtins alone, so the waiting shell starts no
// process of its own. wchan has no final newline, which makes read fail although it has set w;
// hence the "|| :". After 300000 looks without do_wait it prints the message and exits with 97.
const char until_the_parent_waits[] =
    "n=0; until { read -r w || :; } </proc/$PPID/wchan; [ \"$w\" = do_wait ]; do "
    "n=$((n + 1)); [ $n -lt 300000 ] || { echo \"" GAVE_UP_WAITING " (wchan $w)\"; exit 97; }; "
    "done; ";

// `names` is a shell case pattern: "SigBlk:*|SigIgn:*" prints those two lines. The whole status is
// taken into s by builtins before anything is printed, and the text ends in a newline, as the
// here-document needs, so another command can follow.
std::string shells_own_status(const std::string &names)
{
    return "if [ -n \"$BASH_VERSION\" ]; then IFS= read -r -d '' s </proc/$$/status; else s=; "
           "while IFS= read -r l; do s=\"$s$l\n\"; done </proc/$$/status; fi; "
           "while read -r l; do case $l in " +
           names + ") echo \"$l\";; esac; done <<E\n$s\nE\n";
}

namespace {

// How long a probe waits for its child to fall asleep, which it does at
// once: only a machine too loaded to run it at all gives up.
const int probe_deadline_ms = 10000;

std::string probe_children_wchan()
{
    // A child that waits for a child of its own, which pauses for ever. Once
    // it has that child and is asleep, it is asleep in its wait: it does
    // nothing else.
    const pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        // If this fork fails, waitpid finds no child and returns at once; the child exits and the
        // probe ends with a reason instead of a false answer.
        const pid_t grandchild = fork();
        if (grandchild == 0)
            pause();
        (void)waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    const process_owner owner(child);
    if (!wait_until([&] { return !child_processes(child).empty() && asleep(child, child); },
                    probe_deadline_ms))
        return "a child never went to wait for its own within " +
               std::to_string(probe_deadline_ms) + " ms: " + describe_process(child);
    // Asleep is said a moment before the CPU is given up, and wchan tells
    // nothing until then. Reading the call it sleeps in returns only once it
    // has: one look at wchan tells. Where that cannot be read, wchan is
    // looked at until it tells or the probe gives up.
    proc_call call{};
    const bool gone_off_its_cpu = proc_call_of(child, child, &call) != 0;
    std::string seen;
    wait_until(
        [&] {
            seen = read_file(proc_path(child, "wchan"));
            // If the call could be read, the first look decides, whatever it shows. Otherwise a
            // look that does not show do_wait is repeated until the deadline.
            return seen == "do_wait" || gone_off_its_cpu;
        },
        probe_deadline_ms);
    return seen == "do_wait"
               ? ""
               : proc_path(child, "wchan") + " of a waiting child reads \"" + seen + "\"";
}

std::string probe_children_syscall()
{
    const pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const process_owner owner(child);
    // Asleep at all, it is asleep in pause(), for good.
    if (!wait_until([&] { return asleep(child, child); }, probe_deadline_ms))
        return "a child never went to sleep in pause() within " +
               std::to_string(probe_deadline_ms) + " ms: " + describe_process(child);
    proc_call call{};
    return proc_call_of(child, child, &call) != 0
               ? ""
               : "cannot read " + proc_path(child, "syscall") + " of a child asleep in pause()";
}

} // namespace

std::string children_wchan_unreadable()
{
    // The static runs the probe once per process, at the first call; later callers get the same
    // answer without another fork.
    static const std::string why_not = probe_children_wchan();
    return why_not;
}

std::string children_syscall_unreadable()
{
    static const std::string why_not = probe_children_syscall();
    return why_not;
}

bool run_by_ci()
{
    const char *ci = std::getenv("CI");
    // Exactly "true": an unset CI, or one set to "1", does not count.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

pid_t wait_any(int *status, int timeout_ms)
{
    pid_t got = -1;
    wait_until(
        [&] {
            // 0 means that there are children but none has ended yet, so polling goes on. An
            // error, such as having no children, stops it at once and is returned as -1, just like
            // a timeout. The pid reaped is not taken off any process_owner; that is left to the
            // caller.
            got = waitpid(-1, status, WNOHANG);
            return got != 0;
        },
        timeout_ms);
    return got > 0 ? got : -1;
}

bool wait_for(running_launch &run, int *status, int timeout_ms)
{
    if (!wait_for(run.pid, status, timeout_ms))
        return false;
    // The status has been collected here, so a later finish_launch on this run would find none.
    run.owner.release(run.pid);
    return true;
}

bool wait_for(pid_t pid, int *status, int timeout_ms)
{
    bool gone = false;
    return wait_until(
               [&] {
                   const pid_t got = waitpid(pid, status, WNOHANG);
                   // waitpid fails when pid is not a child or was already reaped. That ends the
                   // polling early and makes the result false, with no wait for the deadline.
                   gone = got < 0;
                   return got == pid || gone;
               },
               timeout_ms) &&
           !gone;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads until end of file without asking for a size, which suits /proc files, whose size is
    // given as 0. A file that cannot be opened gives "", the same as an empty one.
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
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this string, which is then
    // the directory's path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/launcher-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

process_owner::process_owner(process_owner &&other) noexcept : pids_(std::move(other.pids_))
{
    other.pids_.clear();
}

process_owner &process_owner::operator=(process_owner &&other) noexcept
{
    if (this != &other) {
        // The processes held so far are ended before the others are taken over, or nothing would
        // be left to end them.
        end();
        pids_ = std::move(other.pids_);
        // Each pid keeps a single owner, so the source cannot kill what it handed over.
        other.pids_.clear();
    }
    return *this;
}

void process_owner::add(pid_t pid)
{
    // Keeps out the -1 of a failed fork and 0: to kill, these mean every process it may signal and
    // the caller's own group.
    if (pid > 0)
        pids_.push_back(pid);
}

void process_owner::release(pid_t pid)
{
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
}

void process_owner::end()
{
    // The list is cleared even if some process outlasted the timeout, so calling this again does
    // nothing.
    if (!pids_.empty())
        (void)end_processes(pids_);
    pids_.clear();
}

// Works on the children this process has at that moment, not on a list kept earlier, so it also
// ends those whose pids the test did not record.
orphans_reaped::~orphans_reaped()
{
    (void)end_processes(child_processes(getpid()));
}

bool end_processes(const std::vector<pid_t> &pids, int timeout_ms)
{
    // Each owned process and its descendants, listed again after each round
    // of SIGKILL, since one may have started another meanwhile.
    std::vector<pid_t> doomed;
    for (int round = 0; round < 5; ++round) {
        // Rounds go on until one finds nothing new, but at least two and at most five are made.
        // Pids from earlier rounds stay in doomed, since the children of a killed process move to
        // another parent and drop out of its tree.
        std::size_t before = doomed.size();
        for (const pid_t pid : pids) {
            std::vector<pid_t> tree = descendants(pid);
            tree.insert(tree.begin(), pid);
            for (const pid_t p : tree)
                if (std::find(doomed.begin(), doomed.end(), p) == doomed.end())
                    doomed.push_back(p);
        }
        for (const pid_t p : doomed)
            (void)kill(p, SIGKILL);
        if (round > 0 && doomed.size() == before)
            break;
    }
    // Gone: reaped here, or by its own parent (no longer there at all).
    return wait_until(
        [&] {
            bool all_gone = true;
            for (pid_t &p : doomed) {
                if (p <= 0)
                    continue;
                // waitpid reaps our own children; for the others, signal 0 only asks whether the
                // pid exists. A zombie still exists, so a descendant counts as gone once its
                // parent has reaped it. Setting p to -1 keeps a pid that may be reused from being
                // looked at again.
                if (waitpid(p, nullptr, WNOHANG) == p || (kill(p, 0) != 0 && errno == ESRCH))
                    p = -1;
                else
                    all_gone = false;
            }
            return all_gone;
        },
        timeout_ms);
}

// Takes the raw value from waitpid, not an exit code: 768 gives "exited with 3" and 15 gives
// "killed by TERM". A signal without an abbreviation is shown by number.
std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return std::string("killed by ") + (name ? name : std::to_string(WTERMSIG(status)));
    }
    return "status " + std::to_string(status);
}
