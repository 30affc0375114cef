// SPDX-License-Identifier: MIT
// The launcher seen from outside: what it writes, how it exits, the signal
// environment and everything else the command inherits, and how it fails.
// The signal and inheritance tables run under the installed /bin/sh and under
// bash as /bin/sh: dash clears the signal mask it starts with, bash keeps it,
// so only there does the command show the mask it was given.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"
#include "proc_status.h"

namespace {

const system_shell both_shells[] = {system_shell::installed, system_shell::bash};

// "<case>_<shell>" for tables crossed with the shells.
template <typename Info> std::string case_and_shell(const Info &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + shell_name(std::get<1>(info.param));
}

template <typename Info> std::string case_name(const Info &info)
{
    return std::string(info.param.name);
}

// ---------------------------------------------------------------------------
// The echo, and the command handed to the shell unchanged

struct echo_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

void PrintTo(const echo_case &c, std::ostream *os)
{
    *os << c.name;
}

class echo_and_run : public ::testing::TestWithParam<echo_case> {};

TEST_P(echo_and_run, writes_the_command_line_then_runs_it)
{
    const echo_case &c = GetParam();
    launch_options options;
    options.argv = launcher_argv(c.args);
    ASSERT_LAUNCHED(r, run_launch(options));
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
                         case_name<::testing::TestParamInfo<echo_case>>);

// With a file or a pipe on standard output a buffered echo would come late:
// it must leave the child before the shell writes anything.
class echo_first : public ::testing::TestWithParam<stdout_kind> {};

TEST_P(echo_first, precedes_the_command_output)
{
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo after; printf again"});
    options.out = GetParam();
    options.out_file = dir.file("out");
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo after; printf again\nafter\nagain");
}

INSTANTIATE_TEST_SUITE_P(stdout, echo_first,
                         ::testing::Values(stdout_kind::pipe, stdout_kind::file,
                                           stdout_kind::full_pipe),
                         [](const auto &tp) { return std::string(stdout_name(tp.param)); });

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
    ASSERT_LAUNCHED(r, run_launch(options));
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

void PrintTo(const reset_case &c, std::ostream *os)
{
    *os << c.name << " (ignored " << signal_names(signal_bits(c.ignored)) << ", blocked "
        << signal_names(signal_bits(c.blocked)) << ")";
}

class signal_reset : public ::testing::TestWithParam<std::tuple<reset_case, system_shell>> {};

// The command reports its own dispositions and mask, and the launcher's,
// read while the launcher waits for it.
TEST_P(signal_reset, command_and_launcher_see_defaults)
{
    const reset_case &c = std::get<0>(GetParam());
    const system_shell shell = std::get<1>(GetParam());
    launch_options options;
    options.argv = launcher_argv({"cat /proc/self/status; echo ===; cat /proc/$PPID/status"});
    options.ignored = c.ignored;
    options.blocked = c.blocked;
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    const auto split = r.out.find("===\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    const std::string command = r.out.substr(0, split);
    const std::string launcher = r.out.substr(split);

    EXPECT_TRUE(same_signals(status_mask(command, "SigIgn"), c.still_ignored))
        << "what the command ignores";
    EXPECT_TRUE(same_signals(status_mask(launcher, "SigIgn"), c.still_ignored))
        << "what the launcher ignores";
    EXPECT_TRUE(same_signals(status_mask(launcher, "SigBlk"), signal_bits(c.blocked)))
        << "what the launcher blocks";
    if (shell == system_shell::bash) {
        EXPECT_TRUE(same_signals(status_mask(command, "SigBlk"), signal_bits(c.blocked)))
            << "what the command blocks";
    }
    EXPECT_TRUE(same_signals(status_mask(launcher, "SigCgt"), 0)) << "the launcher's handlers";
}

// No SIGCHLD in the masks: bash unblocks it for the commands it starts.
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
    {"blocked_four_stay_blocked", {SIGINT}, {SIGPIPE, SIGINT, SIGHUP, SIGQUIT}, 0},
};

INSTANTIATE_TEST_SUITE_P(table, signal_reset,
                         ::testing::Combine(::testing::ValuesIn(reset_cases),
                                            ::testing::ValuesIn(both_shells)),
                         case_and_shell<::testing::TestParamInfo<signal_reset::ParamType>>);

// ---------------------------------------------------------------------------
// What the command inherits, against /bin/sh -c started the same way as the
// oracle: the launcher in between must change nothing the command can see.

struct inherit_case {
    const char *name;
    std::string probe; // run by the shell; looks at the shell itself ($$)
};

void PrintTo(const inherit_case &c, std::ostream *os)
{
    *os << c.name;
}

class inherited : public ::testing::TestWithParam<std::tuple<inherit_case, system_shell>> {};

TEST_P(inherited, as_by_a_plain_shell)
{
    const inherit_case &c = std::get<0>(GetParam());
    temp_dir dir;
    launch_options options;
    options.shell = std::get<1>(GetParam());
    options.cwd = dir.path();
    options.extra_fds = {5, 9, 200};
    options.blocked = {SIGUSR1, SIGALRM, SIGPIPE};
    options.ignored = {SIGTERM, SIGUSR2};
    options.replace_env = true;
    options.env = {"PATH=/usr/bin:/bin", "EMPTY=", "SPACES=a  b ", "NO_EQUALS_SIGN", "LANG=C"};
    options.argv = launcher_argv({c.probe});
    ASSERT_LAUNCHED(launched, run_launch(options));
    options.program = "/bin/sh";
    options.argv = {"/bin/sh", "-c", c.probe};
    ASSERT_LAUNCHED(oracle, run_launch(options));
    EXPECT_TRUE(exited_with(launched.status, 0));
    EXPECT_TRUE(exited_with(oracle.status, 0));
    EXPECT_EQ(launched.out, c.probe + "\n" + oracle.out);
    EXPECT_EQ(launched.err, oracle.err);
}

const inherit_case inherit_cases[] = {
    {"environment", "tr '\\0' '\\n' </proc/$$/environ"},
    {"working_directory", "readlink /proc/$$/cwd; pwd"},
    {"descriptors", "ls /proc/$$/fd"},
    {"process_group_session_terminal", "cut -d' ' -f5-7 /proc/$$/stat"},
    {"signal_mask_and_other_ignored",
     "grep -h -E '^Sig(Blk|Ign)' /proc/$$/status /proc/self/status"},
};

INSTANTIATE_TEST_SUITE_P(table, inherited,
                         ::testing::Combine(::testing::ValuesIn(inherit_cases),
                                            ::testing::ValuesIn(both_shells)),
                         case_and_shell<::testing::TestParamInfo<inherited::ParamType>>);

// The child seen before it becomes the shell, while its echo waits for room in
// a full pipe: what it holds then is what the shell starts with, on any shell.
TEST(child_before_the_shell, holds_the_callers_mask_directory_descriptors_and_group)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo ran"});
    options.out = stdout_kind::full_pipe;
    options.cwd = dir.path();
    options.extra_fds = {5, 9};
    options.blocked = {SIGUSR1, SIGALRM, SIGPIPE};
    options.ignored = {SIGTERM, SIGINT};
    ASSERT_LAUNCHED(run, start_launch(options));

    const pid_t child = child_blocked_in_write(run.pid);
    const bool blocked_in_echo = child > 0;
    std::string status, cwd, fds, stat;
    if (blocked_in_echo) {
        status = read_file(proc_path(child, "status"));
        cwd = proc_link(child, "cwd");
        fds = open_descriptors(child);
        stat = read_file(proc_path(child, "stat"));
    }
    const launch_result r = finish_launch(run);
    ASSERT_TRUE(blocked_in_echo) << "no child of the launcher waited in its echo";
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo ran\nran\n");

    EXPECT_TRUE(same_signals(status_mask(status, "SigBlk"), signal_bits(options.blocked)))
        << "the child's mask";
    // SIGPIPE and SIGXFSZ are ignored for the echo alone.
    const std::uint64_t for_the_echo = signal_bits({SIGPIPE, SIGXFSZ});
    EXPECT_TRUE(same_signals(status_mask(status, "SigIgn") & ~for_the_echo, signal_bits({SIGTERM})))
        << "what the child ignores besides the echo's own";
    EXPECT_TRUE(same_signals(status_mask(status, "SigCgt"), 0)) << "the child's handlers";
    EXPECT_EQ(cwd, dir.path());
    EXPECT_EQ(fds, "0 1 2 5 9");
    // pid (comm) state ppid pgrp session
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(ppid, run.pid);
    EXPECT_EQ(pgrp, getpgrp());
    EXPECT_EQ(session, getsid(0));
}

// An echo longer than the pipe holds is written in parts when a stop and a
// continue interrupt it; the rest must follow, not be dropped.
TEST(echo_in_parts, is_written_whole_after_a_stop_and_continue)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const std::string payload(130000, 'a');
    launch_options options;
    options.argv = launcher_argv({"echo " + payload});
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_blocked_in_write(run.pid);
    bool stopped = false;
    if (child > 0) {
        kill(child, SIGSTOP);
        stopped = wait_until([&] { return process_state(child) == 'T'; }, 5000);
        kill(child, SIGCONT);
    }
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "no child of the launcher waited in its echo";
    ASSERT_TRUE(stopped) << "the child never stopped";
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_TRUE(r.out == "echo " + payload + "\n" + payload + "\n")
        << r.out.size() << " bytes instead of " << 2 * payload.size() + 7;
}

TEST(leaves_alone, descriptors_it_inherited_and_opens_none)
{
    launch_options options;
    options.argv = launcher_argv({"ls /proc/$PPID/fd | sort -n | tr '\\n' ' '"});
    options.extra_fds = {5, 9, 200};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "0 1 2 5 9 200 ") << "the launcher's descriptors";
}

TEST(leaves_alone, the_shell_is_never_looked_up_in_path)
{
    temp_dir dir;
    const std::string fake = dir.file("sh");
    {
        std::ofstream out(fake);
        out << "#!/bin/dash\necho fake >" << dir.file("marker") << "\n";
    }
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    launch_options options;
    options.argv = launcher_argv({"echo \"$0\""});
    options.replace_env = true;
    options.env = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo \"$0\"\n/bin/sh\n");
    EXPECT_FALSE(file_exists(dir.file("marker"))) << "the sh found in PATH ran";
}

TEST(leaves_alone, process_group_and_session)
{
    launch_options options;
    options.argv = launcher_argv({"cut -d' ' -f5,6 /proc/$$/stat /proc/$PPID/stat"});
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    // The starter is this process's child and kept its group and session.
    const std::string ours = std::to_string(getpgrp()) + " " + std::to_string(getsid(0));
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), ours + "\n" + ours + "\n");
}

// ---------------------------------------------------------------------------
// While waiting

// A stopped command is not an ended one: the launcher goes on waiting.
TEST(wait, a_stopped_command_does_not_end_it)
{
    launch_options options;
    options.argv = launcher_argv({"echo $$; kill -STOP $$; echo resumed"});
    ASSERT_LAUNCHED(run, start_launch(options));
    ASSERT_EQ(read_line(run), "echo $$; kill -STOP $$; echo resumed");
    const pid_t shell = std::stoi(read_line(run));

    ASSERT_TRUE(wait_until([&] { return process_state(shell) == 'T'; }, 5000))
        << "the command never stopped";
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
    const subreaper reaper;
    ASSERT_TRUE(reaper.active());
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo $$; read go; echo done >" + dir.file("marker")});
    options.ignored = {sig};
    options.stdin_pipe = true;
    ASSERT_LAUNCHED(run, start_launch(options));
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
    close_launch(run);
}

INSTANTIATE_TEST_SUITE_P(signals, signal_during_wait, ::testing::Values(SIGINT, SIGQUIT, SIGHUP),
                         [](const auto &tp) { return std::string(sigabbrev_np(tp.param)); });

// ---------------------------------------------------------------------------
// Failures

struct failure_case {
    const char *name;
    std::vector<std::string> argv; // empty: execve with no entries at all
    fault inject;
    system_shell shell;
    int exit_status;
    std::string out;
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class failures : public ::testing::TestWithParam<failure_case> {};

TEST_P(failures, exit_status_and_output)
{
    const failure_case &c = GetParam();
    launch_options options;
    options.argv = c.argv;
    options.inject = c.inject;
    options.shell = c.shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, c.exit_status));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

// fork_kills turns any attempt to create a process into death by SIGSYS, so
// an exit status of 255 there also proves that no child was created.
const failure_case failure_cases[] = {
    {"no_argument", {launcher_path()}, fault::fork_kills, system_shell::installed, 255, ""},
    {"empty_argument_vector", {}, fault::fork_kills, system_shell::installed, 255, ""},
    {"child_cannot_be_created",
     {launcher_path(), "echo hi"},
     fault::fork_fails,
     system_shell::installed,
     255,
     ""},
    {"shell_cannot_be_started",
     {launcher_path(), "echo hi"},
     fault::none,
     system_shell::hidden,
     0,
     "echo hi\nerror\n"},
    // Without clone3 (old kernels, some sandboxes) the child comes from clone.
    {"no_clone3",
     {launcher_path(), "echo hi; exit 3"},
     fault::no_clone3,
     system_shell::installed,
     0,
     "echo hi; exit 3\nhi\n"},
    {"no_clone3_and_shell_cannot_be_started",
     {launcher_path(), "echo hi"},
     fault::no_clone3,
     system_shell::hidden,
     0,
     "echo hi\nerror\n"},
    // Older container runtimes' seccomp profiles refuse clone3 with EPERM.
    {"clone3_refused",
     {launcher_path(), "echo hi; exit 3"},
     fault::clone3_refused,
     system_shell::installed,
     0,
     "echo hi; exit 3\nhi\n"},
};

INSTANTIATE_TEST_SUITE_P(table, failures, ::testing::ValuesIn(failure_cases),
                         case_name<::testing::TestParamInfo<failure_case>>);

// When the wait fails the launcher says so with 255, though the command ran.
// The unwaited child then comes to this process, the subreaper, which sees
// how it ended: the shell's status, or 127 when /bin/sh could not start.
struct unwaited_case {
    const char *name;
    system_shell shell;
    std::string out; // after the echo
    int child_status;
};

void PrintTo(const unwaited_case &c, std::ostream *os)
{
    *os << c.name;
}

class failed_wait : public ::testing::TestWithParam<unwaited_case> {};

TEST_P(failed_wait, is_255_and_the_child_ends_as_it_would)
{
    const subreaper reaper;
    ASSERT_TRUE(reaper.active());
    temp_dir dir;
    const std::string command = "echo ran >" + dir.file("marker") + "; exit 7";
    launch_options options;
    options.argv = launcher_argv({command});
    options.inject = fault::wait_fails;
    options.shell = GetParam().shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 255));
    EXPECT_EQ(r.out, command + "\n" + GetParam().out);
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(-1, &status, WNOHANG) > 0; }, 10000))
        << "the launcher's child never came to the subreaper";
    EXPECT_TRUE(exited_with(status, GetParam().child_status));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "more than one child was left";
    EXPECT_EQ(file_exists(dir.file("marker")), GetParam().shell != system_shell::hidden)
        << "whether the command ran";
}

const unwaited_case unwaited_cases[] = {
    {"shell_ran", system_shell::installed, "", 7},
    {"shell_not_started", system_shell::hidden, "error\n", 127},
};

INSTANTIATE_TEST_SUITE_P(table, failed_wait, ::testing::ValuesIn(unwaited_cases),
                         case_name<::testing::TestParamInfo<unwaited_case>>);

// ---------------------------------------------------------------------------
// Standard output that cannot be written: the command must run all the same,
// with SIGPIPE at its default, and the launcher reports success.

struct hostile_out_case {
    const char *name;
    stdout_kind out;
    std::vector<int> blocked;
};

void PrintTo(const hostile_out_case &c, std::ostream *os)
{
    *os << c.name;
}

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
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    ASSERT_TRUE(file_exists(dir.file("marker"))) << "the command never ran to its end";
    EXPECT_TRUE(same_signals(status_mask(read_file(dir.file("marker")), "SigIgn"), 0))
        << "what the command ignores";
    EXPECT_EQ(r.err, "");
}

const hostile_out_case hostile_out_cases[] = {
    {"pipe_without_reader", stdout_kind::pipe_no_reader, {}},
    {"pipe_without_reader_sigpipe_blocked", stdout_kind::pipe_no_reader, {SIGPIPE}},
    {"descriptor_closed", stdout_kind::closed, {}},
    {"dev_full", stdout_kind::dev_full, {}},
};

INSTANTIATE_TEST_SUITE_P(table, hostile_stdout, ::testing::ValuesIn(hostile_out_cases),
                         case_name<::testing::TestParamInfo<hostile_out_case>>);

// A file-size limit below the echo's length: the echo stops at the limit and
// the command runs with SIGXFSZ at its default. The command writes no file
// (the limit is its too): it names a directory after what it ignores.
TEST(hostile_stdout_file, beyond_its_size_limit_costs_the_echo_not_the_command)
{
    temp_dir dir;
    const std::string command =
        "mkdir " + dir.file("ignores-") + "$(grep ^SigIgn /proc/self/status | cut -f2)";
    launch_options options;
    options.argv = launcher_argv({command});
    options.out = stdout_kind::file;
    options.out_file = dir.file("out");
    options.file_size_limit = 8;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, command.substr(0, 8));
    EXPECT_TRUE(file_exists(dir.file("ignores-0000000000000000")))
        << "the command did not run, or ran with something ignored";
    EXPECT_EQ(r.err, "");
}

} // namespace
