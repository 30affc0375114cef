// SPDX-License-Identifier: MIT
// What a call makes others wait for, and what it hands back: other threads
// beside a call whose echo is blocked, the caller's own SIGPIPE when the echo
// fails, a descriptor 1 that another process left non-blocking, a null
// status for run_shell_command_with_status, and the environment as it is at
// each call.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"
#include "launcher/run_shell_command.h"
#include "proc_status.h"
#include "signal_defaults.h"

namespace {

using cases::operator<<;

const int handshake_ms = 10000;

// ---- other threads beside a call whose echo is blocked ------------------

// What the caller below shares between its threads.
struct caller_threads {
    int report = -1; // lines for the test
    pid_t setresgid_tid = 0;
    bool setresgid_returned = false;
};

void say(int fd, const char *line)
{
    (void)!write(fd, line, std::char_traits<char>::length(line));
}

void *call_true(void *argument)
{
    auto *shared = static_cast<caller_threads *>(argument);
    const int rc = run_shell_command("true");
    say(shared->report, rc == 0 ? "the call returned 0\n" : "the call failed\n");
    return nullptr;
}

void *change_ids(void *argument)
{
    auto *shared = static_cast<caller_threads *>(argument);
    __atomic_store_n(&shared->setresgid_tid, static_cast<pid_t>(syscall(SYS_gettid)),
                     __ATOMIC_RELEASE);
    const gid_t gid = getgid();
    const bool changed = setresgid(gid, gid, gid) == 0;
    say(shared->report, changed ? "setresgid returned\n" : "setresgid failed\n");
    __atomic_store_n(&shared->setresgid_returned, true, __ATOMIC_RELEASE);
    return nullptr;
}

void *do_nothing(void *)
{
    return nullptr;
}

// The caller, a child of this test whose descriptor 1 is `out`. One thread
// calls run_shell_command; once the test has seen that call's echo blocked
// (a line on `go`), another thread calls setresgid, which signals every
// thread of the process and waits for each, and then, once that thread has
// returned or waits, the main thread calls pthread_create, which takes the
// lock setresgid holds while it waits.
[[noreturn]] void be_caller(int out, int go, int report)
{
    reset_every_signal();
    if (dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
        _exit(2);
    caller_threads shared;
    shared.report = report;
    pthread_t call, ids, created;
    if (pthread_create(&call, nullptr, call_true, &shared) != 0)
        _exit(3);
    char byte;
    if (read(go, &byte, 1) != 1)
        _exit(4);
    if (pthread_create(&ids, nullptr, change_ids, &shared) != 0)
        _exit(5);
    if (!wait_until(
            [&] {
                const pid_t tid = __atomic_load_n(&shared.setresgid_tid, __ATOMIC_ACQUIRE);
                return __atomic_load_n(&shared.setresgid_returned, __ATOMIC_ACQUIRE) ||
                       (tid > 0 && asleep(getpid(), tid));
            },
            handshake_ms)) {
        say(report, "setresgid neither returned nor waited\n");
        _exit(6);
    }
    const bool created_one = pthread_create(&created, nullptr, do_nothing, nullptr) == 0;
    say(report, created_one ? "pthread_create returned\n" : "pthread_create failed\n");
    if (created_one)
        (void)pthread_join(created, nullptr);
    (void)pthread_join(ids, nullptr);
    (void)pthread_join(call, nullptr);
    _exit(0);
}

// Fills a pipe to its capacity, leaving the write end blocking; the count of
// bytes written.
std::size_t fill(int write_end)
{
    const int flags = fcntl(write_end, F_GETFL);
    (void)fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    std::size_t filled = 0;
    ssize_t n;
    while ((n = write(write_end, chunk.data(), chunk.size())) > 0)
        filled += static_cast<std::size_t>(n);
    (void)fcntl(write_end, F_SETFL, flags);
    return filled;
}

// A call whose echo waits on a full pipe holds nothing that other threads
// need: setresgid and pthread_create return while the pipe is still full,
// which the test drains only once both have.
TEST(beside_a_blocked_echo, setresgid_and_pthread_create_return_at_once)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    int out[2], go[2], report[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::size_t filler = fill(out[1]);
    (void)std::fflush(stdout);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(out[0]);
        close(go[1]);
        close(report[0]);
        be_caller(out[1], go[0], report[1]);
    }
    process_owner owner(caller);
    close(out[1]);
    close(go[0]);
    close(report[1]);

    const pid_t echoing = child_asleep_before_exec(caller, handshake_ms);
    ASSERT_GT(echoing, 0) << "the call's child was never seen before its exec";
    say(go[1], "g");
    // Either may report first: setresgid's own wait for the other threads
    // is a futex wait too, so pthread_create can be called before it ends.
    std::string returned = read_until(report[0], "\n", handshake_ms);
    returned += read_until(report[0], "\n", handshake_ms);
    EXPECT_TRUE(returned == "setresgid returned\npthread_create returned\n" ||
                returned == "pthread_create returned\nsetresgid returned\n")
        << "beside the blocked echo, within " << handshake_ms << " ms, only:\n"
        << returned;

    // Only now is the echo let through.
    EXPECT_EQ(read_until(out[0], "true\n", handshake_ms), std::string(filler, 'f') + "true\n");
    EXPECT_EQ(read_until(report[0], "the call returned 0\n", handshake_ms),
              "the call returned 0\n");
    int status = -1;
    ASSERT_TRUE(wait_for(caller, &status, handshake_ms)) << "the caller did not end";
    owner.release(caller);
    EXPECT_TRUE(exited_with(status, 0));
    close(out[0]);
    close(go[1]);
    close(report[0]);
}

// ---- a failed echo and the caller's own SIGPIPE ---------------------------

// Whether SIGPIPE is pending in the caller before the call, and for whom.
enum class sigpipe_pending { none, for_the_thread, for_the_process };

struct failed_echo_case {
    const char *name;
    sigpipe_pending before;
    bool sigpipe_blocked;
    // A SIGXFSZ blocked and pending as well, which leaves the echo to the
    // child.
    bool sigxfsz_pending;
    // A caller that has started a thread writes the echo itself; one that
    // never has leaves it to its child.
    bool thread_started;
};

void *return_at_once(void *unused)
{
    return unused;
}

class echo_to_a_pipe_without_reader : public ::testing::TestWithParam<failed_echo_case> {};

// The caller has SIGPIPE blocked, so that one raised for it would stay
// pending where the test can see it (or unblocked, and would die of one).
// Exits 0 when the call returned 0 and SIGPIPE, and SIGXFSZ, are pending
// after it exactly when they were before. The command creates `marker` when
// it has no signal pending.
[[noreturn]] void call_with_sigpipe_blocked(int out, const failed_echo_case &c,
                                            const std::string &marker)
{
    const sigpipe_pending before = c.before;
    reset_every_signal();
    if (dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
        _exit(2);
    pthread_t other;
    if (c.thread_started && (pthread_create(&other, nullptr, return_at_once, nullptr) != 0 ||
                             pthread_join(other, nullptr) != 0))
        _exit(2);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (c.sigpipe_blocked)
        sigaddset(&blocked, SIGPIPE);
    if (c.sigxfsz_pending)
        sigaddset(&blocked, SIGXFSZ);
    (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (c.sigxfsz_pending)
        (void)raise(SIGXFSZ);
    if (before == sigpipe_pending::for_the_thread)
        (void)raise(SIGPIPE);
    if (before == sigpipe_pending::for_the_process)
        (void)kill(getpid(), SIGPIPE);
    // The command finds no signal pending for itself, which the child's
    // failed write could have left it.
    const std::string command = "[ \"$(sed -n 's/^SigPnd:[[:space:]]*//p' /proc/$$/status)\" = "
                                "0000000000000000 ] && : >" +
                                marker;
    if (run_shell_command(command.c_str()) != 0)
        _exit(3);
    sigset_t pending;
    (void)sigpending(&pending);
    const bool was = before != sigpipe_pending::none;
    if (sigismember(&pending, SIGPIPE) != was)
        _exit(was ? 4 : 5);
    _exit(sigismember(&pending, SIGXFSZ) == c.sigxfsz_pending ? 0 : 6);
}

// The echo meets a pipe whose reader has gone: it raises no SIGPIPE in the
// caller and takes neither a SIGPIPE nor a SIGXFSZ that was pending already,
// and the command still runs.
TEST_P(echo_to_a_pipe_without_reader, leaves_the_callers_pending_sigpipe_as_it_was)
{
    temp_dir dir;
    const std::string marker = dir.file("marker");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);
    (void)std::fflush(stdout);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0)
        call_with_sigpipe_blocked(out[1], GetParam(), marker);
    process_owner owner(caller);
    close(out[1]);
    int status = -1;
    ASSERT_TRUE(wait_for(caller, &status, handshake_ms)) << "the caller did not end";
    owner.release(caller);
    EXPECT_FALSE(exited_with(status, 4)) << "the call took the SIGPIPE that was pending";
    EXPECT_FALSE(exited_with(status, 5)) << "the call left a SIGPIPE of its own pending";
    EXPECT_FALSE(exited_with(status, 6)) << "the call took the SIGXFSZ that was pending";
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_TRUE(file_exists(marker)) << "the command did not run";
}

// clang-format off
const failed_echo_case failed_echo_cases[] = {
    {"none_pending",                           sigpipe_pending::none,            true,  false, false},
    {"pending_for_the_thread",                 sigpipe_pending::for_the_thread,  true,  false, false},
    {"pending_for_the_process",                sigpipe_pending::for_the_process, true,  false, false},
    {"sigxfsz_pending",                        sigpipe_pending::none,            true,  true,  false},
    {"sigxfsz_pending_sigpipe_unblocked",      sigpipe_pending::none,            false, true,  false},
    {"none_pending_thread_started",            sigpipe_pending::none,            true,  false, true},
    {"pending_for_the_thread_thread_started",  sigpipe_pending::for_the_thread,  true,  false, true},
    {"pending_for_the_process_thread_started", sigpipe_pending::for_the_process, true,  false, true},
    {"sigxfsz_pending_thread_started",         sigpipe_pending::none,            true,  true,  true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(before, echo_to_a_pipe_without_reader,
                         ::testing::ValuesIn(failed_echo_cases), cases::named());

// ---- a non-blocking descriptor 1 ----------------------------------------

// An echo longer than the pipe holds, on a full pipe that another process
// left O_NONBLOCK: its first write fails with EAGAIN. The command writes
// nothing of its own, which a non-blocking pipe could cut as well.
std::string long_command_line()
{
    return ": " + std::string(18000, 'x');
}

// Returns once the writer of the echo, a thread of the caller or of its
// child, has met the full pipe: the pipe whose read end is `reader` holds
// all it can, and the writer waits for descriptor 1 to take more. Or once
// the run has ended.
bool writer_met_the_full_pipe(pid_t parent, int reader)
{
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    return wait_until(
        [&] {
            if (stat_of(parent).state == 'Z')
                return true;
            int unread = 0;
            if (ioctl(reader, FIONREAD, &unread) != 0 || unread < capacity)
                return false;
            std::vector<pid_t> processes = child_processes(parent);
            processes.push_back(parent);
            for (const pid_t process : processes)
                for (const pid_t tid : threads_of(process))
                    if (waiting_to_write_stdout(process, tid))
                        return true;
            return false;
        },
        handshake_ms);
}

struct starter_case {
    const char *name;
    bool library;     // the C host of run_shell_command, or the program
    int clone3_error; // 0, or what clone3 answers: the child writes the echo then
};

class non_blocking_stdout : public ::testing::TestWithParam<starter_case> {};

TEST_P(non_blocking_stdout, gets_the_whole_echo_first)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const std::string command = long_command_line();
    launch_options options =
        GetParam().library ? host(both_functions[0], "plain", {command}) : launch_options{};
    if (!GetParam().library)
        options.argv = launcher_argv({command});
    options.out = stdout_kind::full_nonblocking_pipe;
    options.clone3_error = GetParam().clone3_error;
    ASSERT_LAUNCHED(run, start_launch(options));
    // The pipe holds one page, the filler first. Each page the test takes
    // makes room for one write and no more, so the writer meets the full
    // pipe again, and must wait there rather than give up, until what is
    // left of the echo fits.
    const std::string echo = command + "\n";
    std::string taken;
    std::vector<char> page(static_cast<std::size_t>(fcntl(run.out, F_GETPIPE_SZ)));
    while (run.filler + echo.size() > taken.size() + page.size()) {
        ASSERT_TRUE(writer_met_the_full_pipe(run.pid, run.out))
            << "the echo's writer never met the full pipe after " << taken.size() << " bytes";
        const ssize_t n = read(run.out, page.data(), page.size());
        if (n <= 0)
            break;
        taken.append(page.data(), static_cast<std::size_t>(n));
    }
    const std::size_t filler = run.filler;
    run.filler = 0;
    const launch_result r = finish_launch(run);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    const std::string out = taken + r.out;
    ASSERT_EQ(out.compare(0, filler, std::string(filler, 'f')), 0) << "the filler was overwritten";
    const std::string after = out.substr(filler);
    ASSERT_GE(after.size(), echo.size()) << "the echo was cut at " << after.size() << " bytes";
    EXPECT_TRUE(after.compare(0, echo.size(), echo) == 0) << "the echo is not what came first";
    EXPECT_EQ(after.substr(echo.size()), GetParam().library ? returned_zero : "");
}

// clang-format off
const starter_case starters[] = {
    {"library", true, 0},
    {"program", false, 0},
    {"library_without_clone3", true, ENOSYS},
    {"program_without_clone3", false, ENOSYS},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(from, non_blocking_stdout, ::testing::ValuesIn(starters), cases::named());

// The caller's own output pending in stdout, on such a descriptor 1 (one
// page, full, O_NONBLOCK): the flush fails with EAGAIN and the C library
// drops that output, and sets stdout's error indicator, while the echo waits
// for room and comes whole. The call returns 0 and leaves the indicator set.
// Exits 0 then, 3 when the call failed, 4 when the indicator was cleared.
[[noreturn]] void call_with_output_pending(int out)
{
    reset_every_signal();
    if (dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
        _exit(2);
    (void)std::fputs("pending;", stdout);
    if (run_shell_command("echo ran") != 0)
        _exit(3);
    _exit(std::ferror(stdout) ? 0 : 4);
}

TEST(full_non_blocking_stdout, loses_the_pending_output_not_the_echo_and_keeps_the_error)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    (void)fcntl(out[1], F_SETPIPE_SZ, 4096);
    const std::size_t filler = fill(out[1]);
    ASSERT_EQ(fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
    (void)std::fflush(stdout);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(out[0]);
        call_with_output_pending(out[1]);
    }
    process_owner owner(caller);
    close(out[1]);
    // The flush has failed once the echo's writer waits for room.
    const bool met = writer_met_the_full_pipe(caller, out[0]);
    const std::string got = read_to_end(out[0], handshake_ms);
    close(out[0]);
    int status = -1;
    ASSERT_TRUE(wait_for(caller, &status, handshake_ms)) << "the caller did not end";
    owner.release(caller);
    ASSERT_TRUE(met) << "the echo's writer never met the full pipe";
    EXPECT_FALSE(exited_with(status, 3)) << "the call failed";
    EXPECT_FALSE(exited_with(status, 4)) << "the call cleared stdout's error indicator";
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_TRUE(got == std::string(filler, 'f') + "echo ran\nran\n")
        << "after " << filler << " bytes of filler: \"" << got.substr(std::min(filler, got.size()))
        << "\"";
}

// ---- a null status ----------------------------------------------------------

// Descriptor 1 on a file for the calls of one test in this process, and put
// back afterwards.
class calls_in_this_process {
  public:
    explicit calls_in_this_process(const std::string &out)
    {
        (void)std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file >= 0) {
            (void)dup2(file, STDOUT_FILENO);
            close(file);
        }
    }
    ~calls_in_this_process()
    {
        (void)std::fflush(stdout);
        (void)dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
    }
    calls_in_this_process(const calls_in_this_process &) = delete;
    calls_in_this_process &operator=(const calls_in_this_process &) = delete;

  private:
    int saved_stdout_ = -1;
};

// A null status asks for nothing: the call runs the command and returns 0.
// (What the call stores otherwise, and that it stores nothing when it fails,
// is in library_test's tables of every function.)
TEST(with_status, a_null_status_asks_for_nothing)
{
    temp_dir dir;
    int rc = -2, error = 0;
    {
        const calls_in_this_process calls(dir.file("out"));
        errno = EDOM;
        rc = run_shell_command_with_status("exit 3", nullptr);
        error = errno;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error, EDOM);
    EXPECT_EQ(read_file(dir.file("out")), "exit 3\n");
}

// The shell gets the environment the caller has at each call, environ as it
// is then: a variable set since the process started, a whole environment of
// the caller's own put in its place since an earlier call, and a variable
// removed since then.
TEST(environment, is_the_callers_at_each_call)
{
    const char name[] = "LAUNCHER_TEST_AT_THE_CALL";
    const std::string command = std::string("echo \"${") + name + "-unset}\"";
    std::string replaced = std::string(name) + "=second";
    char *own_environment[] = {replaced.data(), nullptr};
    temp_dir dir;
    std::vector<int> rcs;
    {
        const calls_in_this_process calls(dir.file("out"));
        (void)setenv(name, "first", 1);
        rcs.push_back(run_shell_command(command.c_str()));
        char **const process_environment = environ;
        environ = own_environment;
        rcs.push_back(run_shell_command(command.c_str()));
        environ = process_environment;
        (void)unsetenv(name);
        rcs.push_back(run_shell_command(command.c_str()));
    }
    EXPECT_EQ(rcs, std::vector<int>({0, 0, 0}));
    EXPECT_EQ(read_file(dir.file("out")),
              command + "\nfirst\n" + command + "\nsecond\n" + command + "\nunset\n");
}

} // namespace
