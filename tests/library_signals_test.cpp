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
// and clone, after which the child resets them itself, whether clone3 was
// missing (ENOSYS) or refused (EPERM).
const fault every_creation[] = {fault::none, fault::no_clone3, fault::clone3_refused};

// The caller ignores four of the five (SIGCHLD would cost it the wait),
// catches SIGUSR1 and blocks SIGUSR2. Its own dispositions and mask are the
// same after the call, whichever function; the command gets the four ignored
// from run_shell_command, at default from the other, and the mask unchanged
// (seen under bash, which keeps it).
class callers_signals : public ::testing::TestWithParam<std::tuple<function_case, system_shell>> {};

TEST_P(callers_signals, stay_the_callers_and_reach_the_command_as_documented)
{
    const function_case &function = std::get<0>(GetParam());
    const system_shell shell = std::get<1>(GetParam());
    const std::string probe = "cat /proc/self/status";
    launch_options options = host(function, "keeps-signals", {probe});
    options.shell = shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    const std::string tail = "signals unchanged\n" + returned_zero;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail)
        << "the caller's own dispositions or mask changed";
    EXPECT_EQ(r.out.rfind(probe + "\n", 0), 0u) << r.out;

    const std::uint64_t ignored = status_mask(r.out, "SigIgn");
    EXPECT_TRUE(same_signals(ignored, function.sets_default_signals ? 0 : default_signals_but_chld))
        << "what the command ignores";
    if (shell == system_shell::bash) {
        EXPECT_TRUE(same_signals(status_mask(r.out, "SigBlk"), signal_bits({SIGUSR2})))
            << "the command's mask";
    }
}

INSTANTIATE_TEST_SUITE_P(library, callers_signals,
                         ::testing::Combine(::testing::ValuesIn(both_functions),
                                            ::testing::Values(system_shell::installed,
                                                              system_shell::bash)),
                         cases::named());

// The caller ignores one of the five at a time: the same, signal by signal,
// and the caller still ignores it after the call. Real shells put SIGCHLD
// back to default for themselves; the stand-in /bin/sh shows it as handed.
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

INSTANTIATE_TEST_SUITE_P(
    library, one_ignored,
    ::testing::Combine(::testing::ValuesIn(both_functions),
                       ::testing::Values(SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD),
                       ::testing::Values(system_shell::installed, system_shell::stand_in)),
    cases::named());

// The child seen while the echo waits on a nearly full pipe, before the
// shell: the caller's handler is already at default there, so that no
// signal can run the caller's code in the caller's memory; the mask and the
// ignored signals are those the shell will get.
class child_holds : public ::testing::TestWithParam<std::tuple<function_case, fault>> {};

TEST_P(child_holds, no_handler_of_the_caller)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const function_case &function = std::get<0>(GetParam());
    const std::string command = long_echo_command("ran");
    launch_options options = host(function, "keeps-signals", {command});
    options.out = stdout_kind::nearly_full_pipe;
    options.inject = std::get<1>(GetParam());
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_asleep_before_exec(run.pid);
    const std::string status = child > 0 ? read_file(proc_path(child, "status")) : "";
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "the caller's child was never seen before its exec";
    EXPECT_EQ(r.out, command + "\n" + command.substr(5) + "\nsignals unchanged\n" + returned_zero);
    EXPECT_TRUE(same_signals(status_mask(status, "SigCgt"), 0)) << "the child's handlers";
    EXPECT_TRUE(same_signals(status_mask(status, "SigBlk"), signal_bits({SIGUSR2})))
        << "the child's mask";
    // SIGPIPE and SIGXFSZ are ignored for the echo alone.
    const std::uint64_t for_the_echo = signal_bits({SIGPIPE, SIGXFSZ});
    EXPECT_TRUE(
        same_signals(status_mask(status, "SigIgn") & ~for_the_echo,
                     function.sets_default_signals ? 0 : default_signals_but_chld & ~for_the_echo))
        << "what the child ignores besides the echo's own";
}

INSTANTIATE_TEST_SUITE_P(library, child_holds,
                         ::testing::Combine(::testing::ValuesIn(both_functions),
                                            ::testing::ValuesIn(every_creation)),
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
// installed for its own use in the caller.
class library_signals : public ::testing::TestWithParam<fault> {};

TEST_P(library_signals, reach_the_command_at_default)
{
    if (GetParam() == fault::clone3_refused)
        GTEST_SKIP() << "glibc's pthread_create fails when clone3 is refused with EPERM, so the "
                        "caller cannot start the thread whose cancellation installs the signals";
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

INSTANTIATE_TEST_SUITE_P(creation, library_signals, ::testing::ValuesIn(every_creation),
                         cases::named());

} // namespace
