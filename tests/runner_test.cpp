// SPDX-License-Identifier: MIT
// The runner as a library: both functions called from C by another program
// (runner_caller), and from this one. What they share runs as one table over
// both; what differs, the five signals in the command, is tested for each.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"
#include "launcher/run_shell_command.h"
#include "proc_status.h"

namespace {

struct function_case {
    const char *name;
    bool resets_five; // in the command, never in the caller
};

void PrintTo(const function_case &f, std::ostream *os)
{
    *os << f.name;
}

const function_case functions[] = {
    {"run_shell_command", false},
    {"run_shell_command_with_default_signals", true},
};

const std::uint64_t four_signals = signal_bits({SIGPIPE, SIGINT, SIGHUP, SIGQUIT});

// runner_caller calls the function its argv[0] names.
launch_options caller(const function_case &function, const std::string &mode,
                      const std::vector<std::string> &command = {})
{
    launch_options options;
    options.program = RUNNER_CALLER_PATH;
    options.argv = {function.name, mode};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    return options;
}

class both_functions : public ::testing::TestWithParam<function_case> {};

INSTANTIATE_TEST_SUITE_P(library, both_functions, ::testing::ValuesIn(functions),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_P(both_functions, absent_command_line_returns_minus_one_and_creates_nothing)
{
    launch_options options = caller(GetParam(), "absent");
    options.inject = fault::fork_kills;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "rc=-1\n");
    EXPECT_EQ(r.err, "");
}

TEST_P(both_functions, child_not_created_returns_minus_one_and_writes_nothing)
{
    launch_options options = caller(GetParam(), "plain", {"echo hi"});
    options.inject = fault::fork_fails;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "rc=-1\n");
}

TEST_P(both_functions, return_zero_whatever_the_command_did)
{
    const struct {
        std::string command, out;
    } cases[] = {
        {"echo hi", "echo hi\nhi\nrc=0\n"},
        {"exit 3", "exit 3\nrc=0\n"},
        {"kill -TERM $$", "kill -TERM $$\nrc=0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_LAUNCHED(r, run_launch(caller(GetParam(), "plain", {c.command})));
        EXPECT_TRUE(exited_with(r.status, 0));
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_P(both_functions, caller_ignoring_sigchld_gets_minus_one_after_the_command_ran)
{
    temp_dir dir;
    const std::string command = "sleep 0.1; echo ran >" + dir.file("marker");
    ASSERT_LAUNCHED(r, run_launch(caller(GetParam(), "ignore-chld", {command})));
    EXPECT_EQ(r.out, command + "\nrc=-1\n");
    EXPECT_EQ(read_file(dir.file("marker")), "ran\n")
        << "the call returned before the command ended";
}

// A handler without SA_RESTART interrupts the one wait: -1 with EINTR at
// once, while the command goes on and writes after the caller's report.
TEST_P(both_functions, an_interrupted_wait_is_not_retried)
{
    // The pause lets the caller reach its wait first.
    const std::string command = "sleep 0.1; kill -USR1 $PPID; sleep 0.3; echo late";
    ASSERT_LAUNCHED(r, run_launch(caller(GetParam(), "interrupted", {command})));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, command + "\nerrno=EINTR\nrc=-1\nlate\n");
}

// stdout's lock is held from the flush until the echo is out: a second
// thread that prints while the child's echo waits on a full pipe waits for
// the lock, and its line follows the echo.
TEST_P(both_functions, another_thread_cannot_print_before_the_echo)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    launch_options options = caller(GetParam(), "other-thread", {"echo ran"});
    options.out = stdout_kind::full_pipe;
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_blocked_in_write(run.pid);
    std::string other_waits_in;
    if (child > 0)
        wait_until(
            [&] {
                for (const pid_t tid : threads_of(run.pid))
                    if (tid != run.pid)
                        other_waits_in = waiting_in(run.pid, tid);
                return other_waits_in == "futex" || other_waits_in == "write";
            },
            5000);
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "the caller's child never waited in its echo";
    EXPECT_EQ(other_waits_in, "futex") << "the second thread did not wait for stdout's lock";
    EXPECT_EQ(r.out.rfind("echo ran\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("other thread\n"), r.out.rfind("other thread\n")) << r.out;
    EXPECT_NE(r.out.find("other thread\n"), std::string::npos) << r.out;
}

// The caller's stdout is a pipe or a file, so its stdio buffers fully: what
// it left unflushed must come out once, and before the echo.
TEST_P(both_functions, pending_caller_output_appears_once_before_the_echo)
{
    for (const stdout_kind kind : {stdout_kind::pipe, stdout_kind::file}) {
        SCOPED_TRACE(stdout_name(kind));
        temp_dir dir;
        launch_options options = caller(GetParam(), "pending", {"echo cmd"});
        options.out = kind;
        options.out_file = dir.file("out");
        ASSERT_LAUNCHED(r, run_launch(options));
        EXPECT_EQ(r.out, "pending;echo cmd\ncmd\nrc=0\n");
    }
}

// When /bin/sh cannot be started the child reports it and ends at once: the
// caller's atexit handlers run in the caller only.
TEST_P(both_functions, shell_not_started_leaves_the_callers_atexit_handlers_alone)
{
    launch_options options = caller(GetParam(), "atexit", {"echo hi"});
    options.shell = system_shell::hidden;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo hi\nerror\nrc=0\natexit handler ran\n");
}

// The caller ignores four of the five (SIGCHLD would cost it the wait),
// catches SIGUSR1 and blocks SIGUSR2. Its own dispositions and mask are the
// same after the call, whichever function; the command gets the four ignored
// from run_shell_command, at default from the other, and the mask unchanged
// (seen under bash, which keeps it).
class callers_signals : public ::testing::TestWithParam<std::tuple<function_case, system_shell>> {};

INSTANTIATE_TEST_SUITE_P(library, callers_signals,
                         ::testing::Combine(::testing::ValuesIn(functions),
                                            ::testing::Values(system_shell::installed,
                                                              system_shell::bash)),
                         [](const auto &tp) {
                             return std::string(std::get<0>(tp.param).name) + "_" +
                                    shell_name(std::get<1>(tp.param));
                         });

TEST_P(callers_signals, stay_the_callers_and_reach_the_command_as_documented)
{
    const function_case &function = std::get<0>(GetParam());
    const system_shell shell = std::get<1>(GetParam());
    const std::string probe = "cat /proc/self/status";
    launch_options options = caller(function, "keeps-signals", {probe});
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    const std::string tail = "signals unchanged\nrc=0\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail)
        << "the caller's own dispositions or mask changed";
    EXPECT_EQ(r.out.rfind(probe + "\n", 0), 0u) << r.out;

    const std::uint64_t ignored = status_mask(r.out, "SigIgn");
    EXPECT_TRUE(same_signals(ignored, function.resets_five ? 0 : four_signals))
        << "what the command ignores";
    if (shell == system_shell::bash) {
        EXPECT_TRUE(same_signals(status_mask(r.out, "SigBlk"), signal_bits({SIGUSR2})))
            << "the command's mask";
    }
}

// The child seen while its echo waits on a full pipe, before the shell: the
// caller's handler is already at default there, so that no signal can run
// the caller's code in the caller's memory; the mask and the ignored signals
// are those the shell will get.
void child_holds_no_handler(const function_case &function, fault creation)
{
    launch_options options = caller(function, "keeps-signals", {"echo ran"});
    options.out = stdout_kind::full_pipe;
    options.inject = creation;
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_blocked_in_write(run.pid);
    const std::string status = child > 0 ? read_file(proc_path(child, "status")) : "";
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "the caller's child never waited in its echo";
    EXPECT_EQ(r.out, "echo ran\nran\nsignals unchanged\nrc=0\n");
    EXPECT_TRUE(same_signals(status_mask(status, "SigCgt"), 0)) << "the child's handlers";
    EXPECT_TRUE(same_signals(status_mask(status, "SigBlk"), signal_bits({SIGUSR2})))
        << "the child's mask";
    // SIGPIPE and SIGXFSZ are ignored for the echo alone.
    const std::uint64_t for_the_echo = signal_bits({SIGPIPE, SIGXFSZ});
    EXPECT_TRUE(same_signals(status_mask(status, "SigIgn") & ~for_the_echo,
                             function.resets_five ? 0 : four_signals & ~for_the_echo))
        << "what the child ignores besides the echo's own";
}

// Both ways of creating the child are checked: clone3, whose kernel resets
// the handlers, and clone, after which the child resets them itself.
TEST_P(both_functions, child_holds_no_handler_of_the_caller)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    for (const fault creation : {fault::none, fault::no_clone3, fault::clone3_refused}) {
        SCOPED_TRACE(::testing::PrintToString(creation));
        child_holds_no_handler(GetParam(), creation);
    }
}

// The caller ignores one of the five at a time: the same, signal by signal,
// and the caller still ignores it after the call.
class one_ignored : public ::testing::TestWithParam<std::tuple<function_case, int>> {};

INSTANTIATE_TEST_SUITE_P(library, one_ignored,
                         ::testing::Combine(::testing::ValuesIn(functions),
                                            ::testing::Values(SIGPIPE, SIGINT, SIGHUP, SIGQUIT,
                                                              SIGCHLD)),
                         [](const auto &tp) {
                             return std::string(std::get<0>(tp.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(tp.param));
                         });

TEST_P(one_ignored, reaches_the_command_as_documented)
{
    const function_case &function = std::get<0>(GetParam());
    const int sig = std::get<1>(GetParam());
    launch_options options = caller(function, "unchanged", {"grep ^SigIgn /proc/self/status"});
    options.ignored = {sig};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    // Shells put SIGCHLD back to default for themselves, so an ignored one
    // never shows in a command.
    const bool passed_on = !function.resets_five && sig != SIGCHLD;
    EXPECT_TRUE(same_signals(status_mask(r.out, "SigIgn"), passed_on ? signal_bits({sig}) : 0))
        << "what the command ignores";
    // A caller that ignores SIGCHLD loses the wait, by either function.
    const std::string tail =
        std::string("signals unchanged\nrc=") + (sig == SIGCHLD ? "-1" : "0") + "\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "the caller's own signals";
}

// Straight from C++ in this process.
TEST(library, called_in_process)
{
    temp_dir dir;
    (void)std::fflush(stdout);
    const int saved = dup(1);
    const int file = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    const int absent = run_shell_command(nullptr);
    const int failing = run_shell_command("exit 1");
    const int absent_default = run_shell_command_with_default_signals(nullptr);
    const int failing_default = run_shell_command_with_default_signals("exit 2");
    (void)std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(absent, -1);
    EXPECT_EQ(failing, 0);
    EXPECT_EQ(absent_default, -1);
    EXPECT_EQ(failing_default, 0);
    EXPECT_EQ(read_file(dir.file("out")), "exit 1\nexit 2\n");
}

} // namespace
