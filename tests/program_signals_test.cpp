// SPDX-License-Identifier: MIT
// The program's signals: the five at their defaults in the launcher and the
// command whatever the starter ignored, nothing else touched, and what
// signals do while the launcher, or a caller of the library, waits. The table runs under the
// installed /bin/sh, which every build can use: the shell shows the mask it was handed before it
// starts anything. dash then clears it for its commands and bash keeps it, so the rows with a mask
// run under bash as /bin/sh as well, where a mount namespace can be had, and there the command
// shows the mask it was given too. Both shells catch SIGCHLD for themselves, so the rows that
// ignore it run under a stand-in /bin/sh as well, which reports what it was handed.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

struct reset_case {
    const char *name;
    std::vector<int> ignored;    // by the starter
    std::vector<int> blocked;    // by the starter
    std::uint64_t still_ignored; // what nobody resets
};

class signal_reset : public ::testing::TestWithParam<std::tuple<reset_case, system_shell>> {};

// The shell reports the mask and ignored signals it was handed, the command
// its own dispositions and mask, and the launcher's, read once the launcher
// waits for it: until then it may still be creating the child, every signal
// blocked. The stand-in /bin/sh runs no command: it reports what it was
// handed, an ignored SIGCHLD included, which dash and bash catch for
// themselves before anything can read it.
TEST_P(signal_reset, command_and_launcher_see_defaults)
{
    const reset_case &c = std::get<0>(GetParam());
    const system_shell shell = std::get<1>(GetParam());
    const bool runs_the_command = shell != system_shell::stand_in;
    if (runs_the_command)
        SKIP_UNLESS_WAITS_CAN_BE_SEEN();
    launch_options options;
    options.argv = launcher_argv({shells_own_status("SigBlk*|SigIgn*") + "echo ===; " +
                                  until_the_parent_waits +
                                  "cat /proc/self/status; echo ===; cat /proc/$PPID/status"});
    options.ignored = c.ignored;
    options.blocked = c.blocked;
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    ASSERT_FALSE(gave_up_waiting(r.out)) << r.out;
    const std::string own = r.out.substr(0, r.out.find("\n===\n"));
    EXPECT_TRUE(same_signals(status_mask(own, "SigBlk"), signal_bits(c.blocked)))
        << "what the shell was handed blocked, as " << shell_name(shell) << " shows it";
    // bash ignores SIGQUIT for itself, whatever it was handed.
    const std::uint64_t shells_own = shell == system_shell::bash ? signal_bits({SIGQUIT}) : 0;
    EXPECT_TRUE(same_signals(status_mask(own, "SigIgn") & ~shells_own, c.still_ignored))
        << "what the shell was handed ignored, as " << shell_name(shell) << " shows it";
    if (!runs_the_command)
        return;

    const auto first = r.out.find("\n===\n");
    const auto second = r.out.find("\n===\n", first + 1);
    ASSERT_NE(second, std::string::npos) << r.out;
    const std::string command = r.out.substr(first, second - first);
    const std::string launcher = r.out.substr(second);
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
// Under dash the command never gets SIGCHLD ignored (dash catches it for
// itself), but the launcher's own dispositions show it reset, and so does
// the stand-in; bash hands the command its SIGCHLD as it got it, in the row
// that ignores all five and blocks two.
// clang-format off
const reset_case reset_cases[] = {
    {"nothing_ignored",                    {},                                                           {},                                 0},
    {"pipe",                               {SIGPIPE},                                                    {},                                 0},
    {"int",                                {SIGINT},                                                     {},                                 0},
    {"hup",                                {SIGHUP},                                                     {},                                 0},
    {"quit",                               {SIGQUIT},                                                    {},                                 0},
    {"chld",                               {SIGCHLD},                                                    {},                                 0},
    {"all_five",                           {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD},                  {},                                 0},
    {"others_stay_ignored_and_mask_stays", {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR2, SIGTERM}, {SIGUSR1, SIGALRM},                signal_bits({SIGUSR2, SIGTERM})},
    {"blocked_four_stay_blocked",          {SIGINT},                                                     {SIGPIPE, SIGINT, SIGHUP, SIGQUIT}, 0},
};
// clang-format on

// Every row under the installed shell; those with a mask under bash too,
// and those that ignore SIGCHLD under the stand-in.
std::vector<std::tuple<reset_case, system_shell>> reset_runs()
{
    std::vector<std::tuple<reset_case, system_shell>> runs;
    for (const reset_case &c : reset_cases) {
        runs.emplace_back(c, system_shell::installed);
        if (!c.blocked.empty())
            runs.emplace_back(c, system_shell::bash);
        if (std::find(c.ignored.begin(), c.ignored.end(), SIGCHLD) != c.ignored.end())
            runs.emplace_back(c, system_shell::stand_in);
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(table, signal_reset, ::testing::ValuesIn(reset_runs()), cases::named());

// The launcher sets the five in its page's order, SIGPIPE, SIGINT, SIGHUP,
// SIGQUIT, SIGCHLD, each once, as a seccomp listener hears it set them.
TEST(signal_reset_order, is_pipe_int_hup_quit_chld)
{
    launch_options options;
    options.program = SIGNAL_SETTER_ORDER_PATH;
    options.argv = {SIGNAL_SETTER_ORDER_PATH, launcher_path(), "echo ran"};
    options.ignored = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
    ASSERT_LAUNCHED(r, run_launch(options));
    if (r.out.rfind("unsupported: ", 0) == 0)
        SKIP_OR_FAIL_UNDER_CI("this machine cannot hear a program's system calls", r.out);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo ran\nran\n");
    std::string order = "set:";
    for (const int sig : {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
        order += " " + std::to_string(sig);
    EXPECT_EQ(r.err, order + "\nexited 0\n");
}

// ---------------------------------------------------------------------------
// While waiting

// A stopped command is not an ended one: the launcher goes on waiting. The
// kernel tells a parent that its child stopped before the child gives up its
// CPU; a launcher that took the stop for an end is woken by it and exits,
// and one that waits for the end is seen asleep again after it, off its CPU,
// its command still stopped. The launch's owner ends the launcher and the
// stopped shell should a check fail before the SIGCONT.
TEST(wait, a_stopped_command_does_not_end_it)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    launch_options options;
    options.argv = launcher_argv({"echo $$; read -r go; kill -STOP $$; echo resumed"});
    options.stdin_pipe = true;
    ASSERT_LAUNCHED(run, start_launch(options));
    ASSERT_EQ(read_line(run), "echo $$; read -r go; kill -STOP $$; echo resumed");
    const pid_t shell = std::stoi(read_line(run));
    ASSERT_EQ(write(run.in, "go\n", 3), 3);

    ASSERT_TRUE(
        wait_until([&] { return stat_of(shell).state == 'T' && off_its_cpu(shell, shell); }, 10000))
        << "the command never stopped: " << describe_process(shell);
    const auto settled = [&] {
        const char state = stat_of(run.pid).state;
        return state == 0 || state == 'Z' || asleep_off_its_cpu(run.pid, run.pid);
    };
    ASSERT_TRUE(wait_until(settled, 10000))
        << "the launcher neither ended nor slept: " << describe_process(run.pid);
    EXPECT_TRUE(asleep(run.pid, run.pid))
        << "the launcher ended while its command was only stopped: " << describe_process(run.pid);
    EXPECT_EQ(stat_of(shell).state, 'T') << describe_process(shell);
    kill(shell, SIGCONT);
    const launch_result r = finish_launch(run);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "resumed\n");
}

// SIGINT, SIGQUIT or SIGHUP sent to the caller alone while it waits ends it
// by that signal and leaves the command running: the launcher, even when its
// starter ignored the signal, and a library caller that has it at default,
// which neither function ignores or blocks while it waits.
struct waiting_caller {
    const char *name;
    const function_case *function; // null: the program
};

// clang-format off
const waiting_caller waiting_callers[] = {
    {"launcher",                               nullptr},
    {"run_shell_command",                      &both_functions[0]},
    {"run_shell_command_with_default_signals", &both_functions[1]},
};
// clang-format on

class signal_during_wait : public ::testing::TestWithParam<std::tuple<waiting_caller, int>> {};

TEST_P(signal_during_wait, ends_the_caller_not_the_command)
{
    const waiting_caller &caller = std::get<0>(GetParam());
    const int sig = std::get<1>(GetParam());
    temp_dir dir;
    const std::string command = "echo $$; read go; echo done >" + dir.file("marker");
    launch_options options;
    if (caller.function != nullptr) {
        options = host(*caller.function, "unchanged", {command});
    } else {
        options.argv = launcher_argv({command});
        options.ignored = {sig};
    }
    options.stdin_pipe = true;
    ASSERT_LAUNCHED(run, start_launch(options));
    read_line(run);
    const pid_t shell = std::stoi(read_line(run));
    // Orphaned, it comes to this process; it is the launch's all the same.
    run.owner.add(shell);

    ASSERT_EQ(kill(run.pid, sig), 0);
    // A signal that ends it wakes it before kill() returns, for good; one
    // it ignores or blocks leaves it asleep in its wait, which tells at once
    // where /proc shows it (and at the deadline where not). A core dump can
    // sleep, for the helper a core pattern pipes it to.
    const auto went_on_waiting = [&] {
        return asleep_off_its_cpu(run.pid, run.pid) &&
               status_number(read_file(proc_path(run.pid, "status")), "CoreDumping") == 0;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            const char state = stat_of(run.pid).state;
            return state == 0 || state == 'Z' || went_on_waiting();
        },
        10000))
        << "the caller neither ended nor went on waiting: " << describe_process(run.pid);
    ASSERT_FALSE(went_on_waiting()) << "the signal left the caller waiting";
    int status = 0;
    ASSERT_TRUE(wait_for(run, &status, 10000)) << "the caller did not end";
    EXPECT_TRUE(killed_by(status, sig));

    EXPECT_EQ(kill(shell, 0), 0) << "the command ended with the caller";
    ASSERT_EQ(write(run.in, "go\n", 3), 3);
    ASSERT_TRUE(wait_for(shell, &status, 10000)) << "the orphaned command did not end";
    run.owner.release(shell);
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(read_file(dir.file("marker")), "done\n");
    close_launch(run);
}

INSTANTIATE_TEST_SUITE_P(signals, signal_during_wait,
                         ::testing::Combine(::testing::ValuesIn(waiting_callers),
                                            ::testing::Values(SIGINT, SIGQUIT, SIGHUP)),
                         cases::named());

} // namespace
