// The launcher seen from outside: what it writes, how it exits, what the
// command inherits, and how it fails.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"
#include "proc_status.h"

namespace {

// ---------------------------------------------------------------------------
// The echo, and the command handed to the shell unchanged

struct echo_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

class echo_and_run : public ::testing::TestWithParam<echo_case> {};

TEST_P(echo_and_run, writes_the_command_line_then_runs_it)
{
    const echo_case &c = GetParam();
    launch_options options;
    options.argv = launcher_argv(c.args);
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const echo_case echo_cases[] = {
    {"exit_status_not_passed_on", {"exit 3"}, "exit 3\n", ""},
    {"killed_command_still_success", {"kill -KILL $$"}, "kill -KILL $$\n", ""},
    {"empty_command_line", {""}, "\n", ""},
    {"pipeline", {"printf 'a\\nb\\n' | tr ab xy"}, "printf 'a\\nb\\n' | tr ab xy\nx\ny\n", ""},
    {"redirections",
     {"echo out; echo err >&2; echo gone >/dev/null; cat </dev/null"},
     "echo out; echo err >&2; echo gone >/dev/null; cat </dev/null\nout\n",
     "err\n"},
    {"semicolons", {"echo 1; echo 2;echo 3"}, "echo 1; echo 2;echo 3\n1\n2\n3\n", ""},
    {"embedded_newline", {"echo 1\necho 2"}, "echo 1\necho 2\n1\n2\n", ""},
    {"trailing_newline_kept", {"echo x\n"}, "echo x\n\nx\n", ""},
    {"only_first_argument_runs", {"echo first", "echo second", "third"}, "echo first\nfirst\n", ""},
    {"words_are_not_split_or_expanded_before_the_shell",
     {"  echo   \"$0\"   '$HOME'  \\*  "},
     "  echo   \"$0\"   '$HOME'  \\*  \n/bin/sh $HOME *\n",
     ""},
    {"percent_and_backslash_not_formatted",
     {"printf '%%s|\\\\n' x"},
     "printf '%%s|\\\\n' x\n%s|\\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(table, echo_and_run, ::testing::ValuesIn(echo_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// With a file or a pipe on standard output stdio buffers fully: the echo
// must still leave the child before the shell writes anything.
class echo_first : public ::testing::TestWithParam<stdout_kind> {};

TEST_P(echo_first, precedes_the_command_output)
{
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo after; printf again"});
    options.out = GetParam();
    options.out_file = dir.file("out");
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo after; printf again\nafter\nagain");
}

INSTANTIATE_TEST_SUITE_P(stdout, echo_first,
                         ::testing::Values(stdout_kind::pipe, stdout_kind::file),
                         [](const auto &tp) {
                             return std::string(tp.param == stdout_kind::pipe ? "pipe" : "file");
                         });

// A command line that looks like an option is still a command line: with a
// program of that name first in PATH, that program runs.
class option_like : public ::testing::TestWithParam<const char *> {};

TEST_P(option_like, is_run_as_a_command)
{
    temp_dir dir;
    const std::string name = GetParam();
    const std::string script = dir.file(name);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho ran " << name << "\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    launch_options options;
    options.argv = launcher_argv({name});
    options.replace_env = true;
    options.env = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, name + "\nran " + name + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(names, option_like,
                         ::testing::Values("-x", "--help", "--", "-c", "+x", "-"),
                         [](const auto &tp) {
                             std::string n;
                             for (const char *p = tp.param; *p; ++p)
                                 n += *p == '-' ? "dash" : *p == '+' ? "plus" : std::string(1, *p);
                             return n;
                         });

// ---------------------------------------------------------------------------
// Signal environment

struct reset_case {
    const char *name;
    std::vector<int> ignored;    // by the starter
    std::vector<int> blocked;    // by the starter
    std::uint64_t still_ignored; // what nobody resets
};

class signal_reset : public ::testing::TestWithParam<reset_case> {};

// The command reports its own dispositions and the launcher's, read while the
// launcher waits for it.
TEST_P(signal_reset, command_and_launcher_see_defaults)
{
    const reset_case &c = GetParam();
    launch_options options;
    options.argv = launcher_argv({"cat /proc/self/status; echo ===; cat /proc/$PPID/status"});
    options.ignored = c.ignored;
    options.blocked = c.blocked;
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    const auto split = r.out.find("===\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    const std::string command = r.out.substr(0, split);
    const std::string launcher = r.out.substr(split);

    const std::uint64_t cmd_ignored = status_mask(command, "SigIgn");
    EXPECT_EQ(cmd_ignored, c.still_ignored) << "command ignores " << signal_names(cmd_ignored);
    const std::uint64_t own_ignored = status_mask(launcher, "SigIgn");
    EXPECT_EQ(own_ignored, c.still_ignored) << "launcher ignores " << signal_names(own_ignored);
    std::uint64_t blocked = 0;
    for (int sig : c.blocked)
        blocked |= signal_bits({sig});
    const std::uint64_t own_blocked = status_mask(launcher, "SigBlk");
    EXPECT_EQ(own_blocked, blocked) << "launcher blocks " << signal_names(own_blocked);
    EXPECT_EQ(status_mask(launcher, "SigCgt"), 0u) << "the launcher installed a handler";
}

const reset_case reset_cases[] = {
    {"nothing_ignored", {}, {}, 0},
    {"pipe", {SIGPIPE}, {}, 0},
    {"int", {SIGINT}, {}, 0},
    {"hup", {SIGHUP}, {}, 0},
    {"quit", {SIGQUIT}, {}, 0},
    {"chld", {SIGCHLD}, {}, 0},
    {"all_five", {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}, {}, 0},
    {"others_stay_ignored_and_mask_stays",
     {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR2, SIGTERM},
     {SIGUSR1, SIGALRM},
     signal_bits({SIGUSR2, SIGTERM})},
    {"blocked_five_stay_blocked", {SIGINT}, {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}, 0},
};

INSTANTIATE_TEST_SUITE_P(table, signal_reset, ::testing::ValuesIn(reset_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A stopped command is not an ended one: the launcher goes on waiting.
TEST(wait, a_stopped_command_does_not_end_it)
{
    launch_options options;
    options.argv = launcher_argv({"echo $$; kill -STOP $$; echo resumed"});
    running_launch run = start_launch(options);
    ASSERT_EQ(run.setup_error, "");
    ASSERT_EQ(read_line(run), "echo $$; kill -STOP $$; echo resumed");
    const pid_t shell = std::stoi(read_line(run));

    bool stopped = false;
    for (int i = 0; i < 5000 && !stopped; ++i) {
        std::ifstream stat("/proc/" + std::to_string(shell) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        stopped = state == "T";
        usleep(1000);
    }
    ASSERT_TRUE(stopped) << "the command never stopped";
    int status = 0;
    EXPECT_FALSE(wait_for(run.pid, &status, 300))
        << "the launcher ended while its command was only stopped: " << describe_status(status);
    kill(shell, SIGCONT);
    const launch_result r = finish_launch(run);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "resumed\n");
}

// SIGINT, SIGQUIT or SIGHUP sent to the launcher alone ends it by that signal
// (even when its starter ignored it) and leaves the command running.
class signal_during_wait : public ::testing::TestWithParam<int> {};

TEST_P(signal_during_wait, ends_the_launcher_not_the_command)
{
    const int sig = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo $$; read go; echo done >" + dir.file("marker")});
    options.ignored = {sig};
    options.stdin_pipe = true;
    running_launch run = start_launch(options);
    ASSERT_EQ(run.setup_error, "");
    read_line(run);
    const pid_t shell = std::stoi(read_line(run));

    ASSERT_EQ(kill(run.pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(wait_for(run.pid, &status, 10000)) << "the launcher did not end";
    EXPECT_TRUE(killed_by(status, sig));

    EXPECT_EQ(kill(shell, 0), 0) << "the command ended with the launcher";
    ASSERT_EQ(write(run.in, "go\n", 3), 3);
    ASSERT_TRUE(wait_for(shell, &status, 10000)) << "the orphaned command did not end";
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(read_file(dir.file("marker")), "done\n");
    close(run.in);
    close(run.out);
    close(run.err);
}

INSTANTIATE_TEST_SUITE_P(signals, signal_during_wait, ::testing::Values(SIGINT, SIGQUIT, SIGHUP),
                         [](const auto &tp) { return std::string(sigabbrev_np(tp.param)); });

// ---------------------------------------------------------------------------
// Failures

struct failure_case {
    const char *name;
    std::vector<std::string> argv; // empty: execve with no entries at all
    fault inject;
    bool hide_shell;
    int exit_status;
    std::string out;
};

class failures : public ::testing::TestWithParam<failure_case> {};

TEST_P(failures, exit_status_and_output)
{
    const failure_case &c = GetParam();
    launch_options options;
    options.argv = c.argv;
    options.inject = c.inject;
    options.hide_shell = c.hide_shell;
    const launch_result r = run_launch(options);
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, c.exit_status));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

// fork_kills turns any attempt to create a process into death by SIGSYS, so
// an exit status of 255 there also proves that no child was created.
const failure_case failure_cases[] = {
    {"no_argument", {launcher_path()}, fault::fork_kills, false, 255, ""},
    {"empty_argument_vector", {}, fault::fork_kills, false, 255, ""},
    {"child_cannot_be_created", {launcher_path(), "echo hi"}, fault::fork_fails, false, 255, ""},
    {"shell_cannot_be_started",
     {launcher_path(), "echo hi"},
     fault::none,
     true,
     0,
     "echo hi\nerror\n"},
};

INSTANTIATE_TEST_SUITE_P(table, failures, ::testing::ValuesIn(failure_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// When the wait fails the launcher says so with 255, though the command ran.
TEST(failures_wait, reported_as_255_while_the_command_runs)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo ran >" + dir.file("marker")});
    options.inject = fault::wait_fails;
    running_launch run = start_launch(options);
    const launch_result r = finish_launch(run);
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, 255));
    EXPECT_EQ(r.out, "echo ran >" + dir.file("marker") + "\n");
    // The unwaited shell comes to us, the subreaper.
    int status = 0;
    while (waitpid(-1, &status, 0) > 0) {
    }
    EXPECT_EQ(read_file(dir.file("marker")), "ran\n");
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written: the command must run all the same,
// with SIGPIPE at its default, and the launcher reports success.

struct hostile_out_case {
    const char *name;
    stdout_kind out;
    std::vector<int> blocked;
};

class hostile_stdout : public ::testing::TestWithParam<hostile_out_case> {};

TEST_P(hostile_stdout, command_still_runs)
{
    const hostile_out_case &c = GetParam();
    temp_dir dir;
    launch_options options;
    // The marker appears only once the shell has run to the end of the line.
    options.argv = launcher_argv({"cat /proc/self/status >" + dir.file("status") + " && mv " +
                                  dir.file("status") + " " + dir.file("marker")});
    options.out = c.out;
    options.blocked = c.blocked;
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    ASSERT_TRUE(file_exists(dir.file("marker"))) << "the command never ran to its end";
    const std::uint64_t ignored = status_mask(read_file(dir.file("marker")), "SigIgn");
    EXPECT_EQ(ignored, 0u) << "the command ignores " << signal_names(ignored);
    EXPECT_EQ(r.err, "");
}

const hostile_out_case hostile_out_cases[] = {
    {"pipe_without_reader", stdout_kind::pipe_no_reader, {}},
    {"pipe_without_reader_sigpipe_blocked", stdout_kind::pipe_no_reader, {SIGPIPE}},
    {"descriptor_closed", stdout_kind::closed, {}},
    {"dev_full", stdout_kind::dev_full, {}},
};

INSTANTIATE_TEST_SUITE_P(table, hostile_stdout, ::testing::ValuesIn(hostile_out_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

} // namespace
