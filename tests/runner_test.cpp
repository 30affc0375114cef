// The runner as a library: called from C by another program, and directly
// from this one.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"
#include "launcher/run_shell_command.h"

namespace {

launch_options caller(const std::string &mode, const std::vector<std::string> &command = {})
{
    launch_options options;
    options.program = RUNNER_CALLER_PATH;
    options.argv = {RUNNER_CALLER_PATH, mode};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    return options;
}

TEST(library, absent_command_line_returns_minus_one_and_creates_nothing)
{
    launch_options options = caller("absent");
    options.inject = fault::fork_kills;
    const launch_result r = run_launch(options);
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "rc=-1\n");
    EXPECT_EQ(r.err, "");
}

struct result_case {
    const char *name;
    std::string command;
    std::string out;
};

class library_result : public ::testing::TestWithParam<result_case> {};

TEST_P(library_result, is_zero_whatever_the_command_did)
{
    const launch_result r = run_launch(caller("plain", {GetParam().command}));
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, GetParam().out);
}

const result_case result_cases[] = {
    {"success", "echo hi", "echo hi\nhi\nrc=0\n"},
    {"exit_status", "exit 3", "exit 3\nrc=0\n"},
    {"killed", "kill -TERM $$", "kill -TERM $$\nrc=0\n"},
};

INSTANTIATE_TEST_SUITE_P(table, library_result, ::testing::ValuesIn(result_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(library, caller_ignoring_sigchld_gets_minus_one_after_the_command_ran)
{
    temp_dir dir;
    const std::string command = "sleep 0.1; echo ran >" + dir.file("marker");
    const launch_result r = run_launch(caller("ignore-chld", {command}));
    ASSERT_EQ(r.setup_error, "");
    EXPECT_EQ(r.out, command + "\nrc=-1\n");
    EXPECT_EQ(read_file(dir.file("marker")), "ran\n")
        << "the call returned before the command ended";
}

// The caller's stdout is a pipe, so its stdio buffers fully: what it left
// unflushed must come out once, and before the echo.
TEST(library, pending_caller_output_appears_once_before_the_echo)
{
    for (const stdout_kind kind : {stdout_kind::pipe, stdout_kind::file}) {
        temp_dir dir;
        launch_options options = caller("pending", {"echo cmd"});
        options.out = kind;
        options.out_file = dir.file("out");
        const launch_result r = run_launch(options);
        ASSERT_EQ(r.setup_error, "");
        EXPECT_EQ(r.out, "pending;echo cmd\ncmd\nrc=0\n");
    }
}

TEST(library, leaves_the_callers_signals_as_they_were)
{
    // The caller ignores SIGPIPE: the command inherits that, the echo's
    // temporary ignore notwithstanding, and the caller keeps it.
    const launch_result r = run_launch(caller("keeps-signals", {"grep ^SigIgn /proc/self/status"}));
    ASSERT_EQ(r.setup_error, "");
    EXPECT_EQ(r.out, "grep ^SigIgn /proc/self/status\nSigIgn:\t0000000000001000\n"
                     "signals unchanged\nrc=0\n");
}

// When /bin/sh cannot be started the child reports it and ends at once: the
// caller's atexit handlers run in the caller only.
TEST(library, shell_not_started_leaves_the_callers_atexit_handlers_alone)
{
    launch_options options = caller("atexit", {"echo hi"});
    options.hide_shell = true;
    const launch_result r = run_launch(options);
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo hi\nerror\nrc=0\natexit handler ran\n");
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
    (void)std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(absent, -1);
    EXPECT_EQ(failing, 0);
    EXPECT_EQ(read_file(dir.file("out")), "exit 1\n");
}

} // namespace
