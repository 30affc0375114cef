// SPDX-License-Identifier: MIT
// The library's signals: the caller's own dispositions and mask never change;
// the command gets the caller's ignores from run_shell_command and the five
// at default from run_shell_command_with_default_signals; and none of the
// caller's handlers can run in the child, which shares the caller's memory
// until its exec, whether clone3 cleared them or the child itself did.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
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

const std::uint64_t default_signals_but_chld = signal_bits({SIGPIPE, SIGINT, SIGHUP, SIGQUIT});

// Every way of creating the child: clone3, whose kernel resets the handlers,
// held until the caller lets it go or, without futex_waitv, let go at once;
// and clone, after which the child resets them itself, whether clone3 was
// missing (ENOSYS) or refused (EPERM).
const fault every_creation[] = {fault::none, fault::no_futex_waitv, fault::no_clone3,
                                fault::clone3_refused};

// The caller ignores one of the five at a time: the command gets it ignored
// from run_shell_command and at default from the other, and the caller
// still ignores it after the call. Real shells catch SIGCHLD
// for themselves, so their commands get it at default either way; the
// stand-in /bin/sh, where a mount namespace can be had, shows it as the
// shell was handed it.
class one_ignored : public ::testing::TestWithParam<std::tuple<function_case, int, system_shell>> {
};

TEST_P(one_ignored, reaches_the_command_as_documented)
{
    const function_case &function = std::get<0>(GetParam());
    const int sig = std::get<1>(GetParam());
    const system_shell shell = std::get<2>(GetParam());
    launch_options options = host(function, "unchanged", {"grep ^SigIgn /proc/self/status"});
    options.ignored = {sig};
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    const bool shell_resets_it = sig == SIGCHLD && shell != system_shell::stand_in;
    const bool passed_on = !function.sets_default_signals && !shell_resets_it;
    EXPECT_TRUE(same_signals(status_mask(r.out, "SigIgn"), passed_on ? signal_bits({sig}) : 0))
        << "what the command ignores";
    // A caller that ignores SIGCHLD loses the wait, by either function.
    const std::string tail = "signals unchanged\n" +
                             (sig == SIGCHLD ? std::string("rc=-1 errno=ECHILD\n") : returned_zero);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "the caller's own signals";
}

// Each signal under the installed shell, SIGCHLD under the stand-in too.
std::vector<std::tuple<function_case, int, system_shell>> one_ignored_runs()
{
    std::vector<std::tuple<function_case, int, system_shell>> runs;
    for (const function_case &function : both_functions)
        for (const int sig : {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
            runs.emplace_back(function, sig, system_shell::installed);
            if (sig == SIGCHLD)
                runs.emplace_back(function, sig, system_shell::stand_in);
        }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(library, one_ignored, ::testing::ValuesIn(one_ignored_runs()),
                         cases::named());

// What the caller blocks and ignores reaches the command as it had it,
// SIGPIPE and SIGXFSZ too, which whoever writes the echo holds its own way
// while it writes: here the echo waits on a nearly full pipe, under every
// way of making the child. The caller's own dispositions and mask are the
// same after the call, whichever function; the command gets the caller's
// ignores from run_shell_command, and from the other all but the five. The
// shell shows the mask it was handed before it starts anything; dash then
// clears it for its commands, bash keeps it, and there the command shows it
// too.
struct callers_signals_case {
    const char *name;
    const char *mode;         // library_host's
    std::vector<int> blocked; // by the starter, or by the host where its mode sets them
    std::vector<int> ignored; // likewise
};

class callers_signals : public ::testing::TestWithParam<
                            std::tuple<callers_signals_case, function_case, fault, system_shell>> {
};

TEST_P(callers_signals, stay_the_callers_and_reach_the_command_as_documented)
{
    const callers_signals_case &c = std::get<0>(GetParam());
    const function_case &function = std::get<1>(GetParam());
    const system_shell shell = std::get<3>(GetParam());
    // The comment makes the command line longer than the page left.
    const std::string probe = shells_own_status("SigBlk*") +
                              "echo ===; grep -E '^Sig(Blk|Ign)' /proc/self/status # " +
                              std::string(6000, 'w');
    launch_options options = host(function, c.mode, {probe});
    if (std::string(c.mode) == "unchanged") {
        options.blocked = c.blocked;
        options.ignored = c.ignored;
    }
    options.out = stdout_kind::nearly_full_pipe;
    options.inject = std::get<2>(GetParam());
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    const std::string tail = "signals unchanged\n" + returned_zero;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail)
        << "the caller's own dispositions or mask changed";
    EXPECT_EQ(r.out.rfind(probe + "\n", 0), 0U) << r.out.substr(0, 80);
    const auto split = r.out.find("\n===\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    const std::string own = r.out.substr(0, split);
    const std::string command = r.out.substr(split);
    std::uint64_t ignored = signal_bits(c.ignored);
    if (function.sets_default_signals)
        ignored &= ~default_signals_but_chld;
    EXPECT_TRUE(same_signals(status_mask(own, "SigBlk"), signal_bits(c.blocked)))
        << "the mask the shell was handed";
    EXPECT_TRUE(same_signals(status_mask(command, "SigIgn"), ignored))
        << "what the command ignores";
    if (shell == system_shell::bash) {
        EXPECT_TRUE(same_signals(status_mask(command, "SigBlk"), signal_bits(c.blocked)))
            << "the command's mask";
    }
}

// SIGCHLD ignored would cost the caller its wait: see one_ignored. The
// first row's host sets its signals itself, and catches SIGUSR1 as well;
// the other two block SIGPIPE and SIGXFSZ, or ignore them, so that each is
// seen both ways.
// clang-format off
const callers_signals_case callers_signals_cases[] = {
    {"four_ignored_usr1_caught", "keeps-signals", {SIGUSR2},                   {SIGPIPE, SIGINT, SIGHUP, SIGQUIT}},
    {"pipe_and_xfsz_blocked",    "unchanged",     {SIGPIPE, SIGXFSZ, SIGUSR2}, {SIGTERM}},
    {"pipe_and_xfsz_ignored",    "unchanged",     {SIGUSR2},                   {SIGPIPE, SIGXFSZ, SIGTERM}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    library, callers_signals,
    ::testing::Combine(::testing::ValuesIn(callers_signals_cases),
                       ::testing::ValuesIn(both_functions), ::testing::ValuesIn(every_creation),
                       ::testing::Values(system_shell::installed, system_shell::bash)),
    cases::named());

// A signal the caller catches, sent to the child while the echo waits on the
// reader, finds it at the default action, never in the caller's handler; the same
// signal to the caller then shows the handler is live. SIGWINCH's default is
// to ignore it, so the command still runs; the C library's own 32 and 33
// (which its sigaction refuses, so the host sets them through the kernel)
// end the child by default, before the command.
struct handler_case {
    const char *name;
    int sig;
    bool command_runs;
};

class caller_handler : public ::testing::TestWithParam<std::tuple<handler_case, fault>> {};

TEST_P(caller_handler, never_runs_in_the_child)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const handler_case &c = std::get<0>(GetParam());
    const std::string command = long_echo_command("after");
    launch_options options = host(both_functions[0], "handler", {std::to_string(c.sig), command});
    options.out = stdout_kind::nearly_full_pipe;
    // Closed by finish_launch, once the signals are sent: the host waits
    // for its handler until then.
    options.stdin_pipe = true;
    options.inject = std::get<1>(GetParam());
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_asleep_before_exec(run.pid);
    if (child > 0) {
        EXPECT_EQ(kill(child, c.sig), 0);
        // The child has taken the signal (a handler there would have run),
        // ended by it (a zombie until its caller reaps it), or holds it
        // blocked until it unblocks it before its exec.
        const std::uint64_t bit = signal_bits({c.sig});
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string status = read_file(proc_path(child, "status"));
                return status.empty() || stat_of(child).state == 'Z' ||
                       (status_mask(status, "ShdPnd") & bit) == 0 ||
                       (status_mask(status, "SigBlk") & bit) != 0;
            },
            10000))
            << "the child never took the signal";
        EXPECT_EQ(kill(run.pid, c.sig), 0);
    }
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "the caller's child was never seen before its exec";
    EXPECT_TRUE(exited_with(r.status, 0));
    const std::string tail = "handler ran in the caller\n" + returned_zero;
    if (c.command_runs) {
        EXPECT_EQ(r.out, command + "\n" + command.substr(5) + "\n" + tail);
    } else {
        // A child killed before its exec has written a part of the echo at
        // most, and runs nothing.
        ASSERT_GE(r.out.size(), tail.size()) << r.out;
        const std::string echoed = r.out.substr(0, r.out.size() - tail.size());
        EXPECT_EQ(r.out.substr(echoed.size()), tail);
        EXPECT_EQ((command + "\n").compare(0, echoed.size(), echoed), 0)
            << "more than the echo before the handler's line: " << echoed.substr(0, 80);
    }
}

// clang-format off
const handler_case handler_cases[] = {
    {"winch", SIGWINCH, true},
    {"library_signal_32", 32, false},
    {"library_signal_33", 33, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(library, caller_handler,
                         ::testing::Combine(::testing::ValuesIn(handler_cases),
                                            ::testing::ValuesIn(every_creation)),
                         cases::named());

// What an exec gives them: default, not ignored, whatever the C library had
// installed for its own use in the caller. A caller under a filter that
// refuses clone3 cannot start the thread whose cancellation installs them
// (glibc's pthread_create takes no clone in its place): caller_handler's
// rows show the child holds them at default under that filter as well.
class library_signals : public ::testing::TestWithParam<fault> {};

TEST_P(library_signals, reach_the_command_at_default)
{
    launch_options options =
        host(both_functions[0], "cancelled", {"grep -E '^Sig(Ign|Cgt)' /proc/self/status"});
    options.inject = GetParam();
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_NE(r.out.find(returned_zero), std::string::npos) << r.out;
    const std::uint64_t thirty_two_and_three = signal_bits({32, 33});
    EXPECT_EQ(status_mask(r.out, "SigIgn") & thirty_two_and_three, 0U) << r.out;
    EXPECT_EQ(status_mask(r.out, "SigCgt") & thirty_two_and_three, 0U) << r.out;
}

INSTANTIATE_TEST_SUITE_P(creation, library_signals,
                         ::testing::Values(fault::none, fault::no_futex_waitv, fault::no_clone3),
                         cases::named());

} // namespace
