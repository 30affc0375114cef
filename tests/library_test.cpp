// SPDX-License-Identifier: MIT
// The library's calls, by a C host and in this process: what they return and
// leave in errno, what run_shell_command_with_status stores, what they write
// and when, the one wait for their own child, the signals the caller ignores
// that reach the command, and what every way out of a call releases. Each
// test runs for every function, which differ only in the command's signals
// (library_signals_test) and in the status stored.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"
#include "launcher/run_shell_command.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

class each_function : public ::testing::TestWithParam<function_case> {};

// Nothing is written, not even the caller's buffered output, which the host
// leaves unflushed; no child is created (one would be killed by the fault),
// errno is as the host set it, and no status is stored.
TEST_P(each_function, absent_command_line_returns_minus_one_and_creates_nothing)
{
    launch_options options = host(GetParam(), "absent");
    options.inject = fault::fork_kills;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, closing(GetParam(), "not stored", "rc=-1 errno=EDOM"));
    EXPECT_EQ(r.err, "");
}

// The command writes its marker once the call waits for it; a call that
// returned at once would leave the command giving up, and no marker. The
// failed wait stores no status.
TEST_P(each_function, caller_ignoring_sigchld_gets_echild_after_the_command_ran)
{
    SKIP_UNLESS_WAITS_CAN_BE_SEEN();
    temp_dir dir;
    const std::string command =
        std::string(until_the_parent_waits) + "echo ran >" + dir.file("marker");
    ASSERT_LAUNCHED(r, run_launch(host(GetParam(), "ignore-chld", {command})));
    EXPECT_FALSE(gave_up_waiting(r.out)) << r.out;
    EXPECT_EQ(r.out, command + "\n" + closing(GetParam(), "not stored", "rc=-1 errno=ECHILD"));
    EXPECT_EQ(read_file(dir.file("marker")), "ran\n")
        << "the call returned before the command ended";
}

// A handler without SA_RESTART interrupts the one wait: -1 with EINTR at
// once, while the command goes on and writes after the caller's report.
// The command signals the caller once it waits, and writes its last line
// only when the test, having read the caller's report, closes its stdin.
TEST_P(each_function, an_interrupted_wait_is_not_retried)
{
    SKIP_UNLESS_WAITS_CAN_BE_SEEN();
    const std::string command =
        std::string(until_the_parent_waits) + "kill -USR1 $PPID; read -r _; echo late";
    launch_options options = host(GetParam(), "interrupted", {command});
    options.stdin_pipe = true;
    ASSERT_LAUNCHED(run, start_launch(options));
    const std::string report =
        command + "\n" + closing(GetParam(), "not stored", "rc=-1 errno=EINTR");
    const std::string before = read_until(run.out, " errno=EINTR\n");
    const launch_result r = finish_launch(run);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(before + r.out, report + "late\n");
    // The host left its command unreaped; orphaned, it came here.
    int status = 0;
    EXPECT_GT(wait_any(&status, 5000), 0) << "the interrupted command was not left behind";
}

// The call waits for its own child and no other: the caller's own children,
// one exited (status 3) and unreaped, one running on (4), are still the
// caller's to wait for afterwards, the call returns only once its command
// has ended, and the status stored is that command's own.
TEST_P(each_function, waits_for_its_own_child_only)
{
    SKIP_UNLESS_WAITS_CAN_BE_SEEN();
    const std::string command = std::string(until_the_parent_waits) + "exit 5";
    ASSERT_LAUNCHED(r, run_launch(host(GetParam(), "own-children", {command})));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, command + "\nexited child: status 3\nrunning child: status 4\n" +
                         returned_zero_with(GetParam(), "exited 5"));
}
// A call that succeeds leaves errno as it was, also when the flush of the
// caller's pending output failed on the way.
TEST_P(each_function, leaves_errno_alone_when_its_flush_fails)
{
    temp_dir dir;
    const std::string command = "echo ran >" + dir.file("marker");
    ASSERT_LAUNCHED(r, run_launch(host(GetParam(), "unflushable", {command})));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, returned_zero_with(GetParam(), "exited 0"));
    EXPECT_EQ(read_file(dir.file("marker")), "ran\n");
}

// When /bin/sh cannot be started the child reports it and ends at once with
// status 127: the caller's atexit handlers run in the caller only.
TEST_P(each_function, shell_not_started_leaves_the_callers_atexit_handlers_alone)
{
    launch_options options = host(GetParam(), "atexit", {"echo hi"});
    options.shell = system_shell::hidden;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo hi\nerror\n" + returned_zero_with(GetParam(), "exited 127") +
                         "atexit handler ran\n");
}

// The call flushes stdout and no other stream: what another stream on
// descriptor 1 holds comes out when its owner flushes it, after the command.
TEST_P(each_function, leaves_other_streams_on_descriptor_1_unflushed)
{
    ASSERT_LAUNCHED(r, run_launch(host(GetParam(), "other-stream", {"echo ran"})));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo ran\nran\nother stream;" + returned_zero_with(GetParam(), "exited 0"));
}

// Every way out of a call releases what it took: after a call whose child
// could not be created, another thread of the caller can still print.
TEST_P(each_function, releases_stdout_when_the_child_cannot_be_created)
{
    launch_options options = host(GetParam(), "thread-after", {"echo hi"});
    options.inject = fault::process_fails;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "other thread\n" + closing(GetParam(), "not stored", "rc=-1 errno=EAGAIN"));
}

INSTANTIATE_TEST_SUITE_P(library, each_function, ::testing::ValuesIn(every_function),
                         cases::named());

// stdout's lock is held from the flush until the echo is out. The host's
// seccomp listener holds the echo's first write, whoever makes it (the
// calling thread for a held child, the child where clone3 is missing), and
// lets it go on only once another thread, told to print at that moment, has
// printed or sleeps waiting for the lock: without the lock its line would
// come between the caller's flushed output and the echo. The command writes
// to stderr, so that the order on stdout is the calls' alone.
class another_thread_prints_while_the_echo_is_held
    : public ::testing::TestWithParam<std::tuple<function_case, fault>> {};

TEST_P(another_thread_prints_while_the_echo_is_held, and_its_line_follows_the_echo)
{
    const function_case &function = std::get<0>(GetParam());
    launch_options options = host(function, "print-during-echo", {"echo ran >&2"});
    options.inject = std::get<1>(GetParam());
    ASSERT_LAUNCHED(r, run_launch(options));
    if (r.out.rfind("unsupported: ", 0) == 0)
        GTEST_SKIP() << r.out;
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out,
              "pending;echo ran >&2\nother thread\n" + returned_zero_with(function, "exited 0"));
    EXPECT_EQ(r.err, "ran\n");
}

INSTANTIATE_TEST_SUITE_P(library, another_thread_prints_while_the_echo_is_held,
                         ::testing::Combine(::testing::ValuesIn(every_function),
                                            ::testing::Values(fault::none, fault::no_futex_waitv,
                                                              fault::no_clone3)),
                         cases::named());

// Every function returns 0 whatever the command did, leaves errno as it
// was, and run_shell_command_with_status stores the command's wait status.
struct command_case {
    const char *name;
    std::string command;
    std::string out;
    std::string stored;
};

class a_command_that_ran
    : public ::testing::TestWithParam<std::tuple<function_case, command_case>> {};

TEST_P(a_command_that_ran, returns_zero_whatever_it_did_and_its_status_is_stored)
{
    const function_case &function = std::get<0>(GetParam());
    const command_case &c = std::get<1>(GetParam());
    ASSERT_LAUNCHED(r, run_launch(host(function, "plain", {c.command})));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, c.out + returned_zero_with(function, c.stored));
}

// clang-format off
const command_case command_cases[] = {
    {"output",             "echo hi",       "echo hi\nhi\n",     "exited 0"},
    {"exit_status",        "exit 3",        "exit 3\n",          "exited 3"},
    {"killed_by_a_signal", "kill -TERM $$", "kill -TERM $$\n",   "killed by TERM"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(library, a_command_that_ran,
                         ::testing::Combine(::testing::ValuesIn(every_function),
                                            ::testing::ValuesIn(command_cases)),
                         cases::named());

// A signal the caller ignores reaches the command ignored, from every
// function, but for the five that run_shell_command_with_default_signals
// puts back to their defaults, and those five and no others: a signal past
// them stays ignored, among them SIGXFSZ, which the child ignores for its
// own write of the echo, and a real-time one. The caller is alone, and the
// child writes the echo, or has had a thread, and writes it itself.
struct ignored_case {
    const char *name;
    int sig;
    bool one_of_the_five;
};

struct writer_case {
    const char *name;
    const char *mode;
};

class ignored_by_the_caller
    : public ::testing::TestWithParam<std::tuple<function_case, ignored_case, writer_case>> {};

TEST_P(ignored_by_the_caller, is_ignored_by_the_command_but_for_the_five_reset)
{
    const function_case &function = std::get<0>(GetParam());
    const ignored_case &c = std::get<1>(GetParam());
    const std::string probe = "grep ^SigIgn /proc/self/status";
    launch_options options = host(function, std::get<2>(GetParam()).mode, {probe});
    options.ignored = {c.sig};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out.rfind(probe + "\n", 0), 0U) << r.out;
    const bool reset = c.one_of_the_five && function.sets_default_signals;
    EXPECT_TRUE(same_signals(status_mask(r.out, "SigIgn"), reset ? 0 : signal_bits({c.sig})))
        << "what the command ignores";
    const std::string tail = returned_zero_with(function, "exited 0");
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// clang-format off
const ignored_case ignored_cases[] = {
    {"pipe",     SIGPIPE,  true},
    {"usr1",     SIGUSR1,  false},
    {"term",     SIGTERM,  false},
    {"xfsz",     SIGXFSZ,  false},
    {"signal40", 40,       false},
};
const writer_case writer_cases[] = {
    {"child_writes_the_echo",  "plain"},
    {"caller_writes_the_echo", "after-a-thread"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(library, ignored_by_the_caller,
                         ::testing::Combine(::testing::ValuesIn(every_function),
                                            ::testing::ValuesIn(ignored_cases),
                                            ::testing::ValuesIn(writer_cases)),
                         cases::named());

// A child that cannot be created: -1 with the error of its creation in
// errno, nothing written and no status stored. The seccomp filter and the
// kernel's own process limit both answer EAGAIN.
class child_not_created : public ::testing::TestWithParam<std::tuple<function_case, fault>> {};

TEST_P(child_not_created, returns_minus_one_with_the_error_of_the_creation)
{
    const function_case &function = std::get<0>(GetParam());
    launch_options options = host(function, "plain", {"echo hi"});
    options.inject = std::get<1>(GetParam());
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, closing(function, "not stored", "rc=-1 errno=EAGAIN"));
}

INSTANTIATE_TEST_SUITE_P(library, child_not_created,
                         ::testing::Combine(::testing::ValuesIn(every_function),
                                            ::testing::Values(fault::fork_fails,
                                                              fault::process_limit,
                                                              fault::process_fails)),
                         cases::named());

// The caller's stdout is a pipe or a file, so its stdio buffers fully: what
// it left unflushed must come out once, and before the echo.
class pending_output : public ::testing::TestWithParam<std::tuple<function_case, stdout_kind>> {};

TEST_P(pending_output, appears_once_before_the_echo)
{
    const function_case &function = std::get<0>(GetParam());
    temp_dir dir;
    launch_options options = host(function, "pending", {"echo cmd"});
    options.out = std::get<1>(GetParam());
    options.out_file = dir.file("out");
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_EQ(r.out, "pending;echo cmd\ncmd\n" + returned_zero_with(function, "exited 0"));
}

INSTANTIATE_TEST_SUITE_P(library, pending_output,
                         ::testing::Combine(::testing::ValuesIn(every_function),
                                            ::testing::Values(stdout_kind::pipe,
                                                              stdout_kind::file)),
                         cases::named());

// A caller whose kernel or sandbox refuses clone3, named after where a caller
// meets each answer: a kernel before Linux 5.3 (ENOSYS) or 5.5 (EINVAL, no
// CLONE_CLEAR_SIGHAND), a container runtime's profile (EPERM), any errno a
// filter chooses, and no process or memory left. Every refusal but EAGAIN
// and ENOMEM means clone3 is not to be had here, and the child comes from
// clone instead; those two would fail clone the same way, and the call returns -1
// with clone3's errno, having echoed nothing. Without any child at all (the
// process limit, or clone failing as well) it is -1 with EAGAIN. Whether a
// child was created or not, a call with a command line flushes stdout: the
// "pending;" the host left in stdio has reached descriptor 1 when the call
// returns, since the host itself never flushes it. Single-threaded hosts
// under a filter, since the C library's pthread_create uses clone3 too; a
// host that has started a thread limits its processes itself, once its
// thread is done.
struct creation_case {
    const char *name;
    const char *mode;
    fault inject;
    int clone3_error; // 0: clone3 as the fault leaves it
    const char *out;
};

class child_creation : public ::testing::TestWithParam<creation_case> {};

TEST_P(child_creation, falls_back_or_fails_as_documented_and_flushes_stdout)
{
    launch_options options = host(both_functions[0], GetParam().mode, {"echo ran"});
    options.inject = GetParam().inject;
    options.clone3_error = GetParam().clone3_error;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

const char fell_back[] = "pending;echo ran\nran\nrc=0 errno=EDOM\n";

// clang-format off
const creation_case creation_cases[] = {
    {"kernel_before_linux_5_3",        "pending-unflushed",         fault::none,          ENOSYS,     fell_back},
    {"container_profile_refusing",     "pending-unflushed",         fault::none,          EPERM,      fell_back},
    {"sandbox_answering_eacces",       "pending-unflushed",         fault::none,          EACCES,     fell_back},
    {"kernel_before_linux_5_5",        "pending-unflushed",         fault::none,          EINVAL,     fell_back},
    {"sandbox_answering_eopnotsupp",   "pending-unflushed",         fault::none,          EOPNOTSUPP, fell_back},
    {"sandbox_answering_efault",       "pending-unflushed",         fault::none,          EFAULT,     fell_back},
    {"no_process_left",                "pending-unflushed",         fault::none,          EAGAIN,     "pending;rc=-1 errno=EAGAIN\n"},
    {"no_memory_left",                 "pending-unflushed",         fault::none,          ENOMEM,     "pending;rc=-1 errno=ENOMEM\n"},
    {"process_limit",                  "pending-unflushed",         fault::process_limit, 0,          "pending;rc=-1 errno=EAGAIN\n"},
    {"no_process_left_either_way",     "pending-unflushed",         fault::fork_fails,    0,          "pending;rc=-1 errno=EAGAIN\n"},
    {"old_kernel_and_no_process_left", "pending-unflushed",         fault::process_fails, 0,          "pending;rc=-1 errno=EAGAIN\n"},
    {"process_limit_with_a_thread",    "pending-unflushed-limited", fault::as_nobody,     0,          "pending;rc=-1 errno=EAGAIN\n"},
    {"no_memory_for_the_childs_stack", "pending-unflushed-no-memory", fault::none,        0,          "pending;rc=-1 errno=ENOMEM\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, child_creation, ::testing::ValuesIn(creation_cases),
                         cases::named());

// Descriptor 1 replaced while a call waits for stdout's lock: the call uses
// descriptor 1 as it is once the call holds that lock, for the echo and for
// the command alike. The new one gets the echo and then the command's
// output; the old one gets nothing of the call.
enum class replacement { pipe, file };

struct replaced_stdout_case {
    const char *name;
    stdout_kind before; // read by the test
    replacement after;
};

class stdout_replaced_while_the_call_waits : public ::testing::TestWithParam<replaced_stdout_case> {
};

TEST_P(stdout_replaced_while_the_call_waits, gets_the_echo_then_the_output)
{
    const replaced_stdout_case &row = GetParam();
    temp_dir dir;
    int read_end = -1; // a pipe's only
    int write_end = -1;
    if (row.after == replacement::pipe) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
    } else {
        write_end = open(dir.file("after").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(write_end, 0);
    }
    const int passed_as = 3;
    launch_options options = host(both_functions[0], "swapped-stdout",
                                  {std::to_string(passed_as), "echo command-output"});
    options.out = row.before;
    options.out_file = dir.file("before");
    options.passed_fds = {{write_end, passed_as}};
    running_launch run = start_launch(options);
    close(write_end);
    const launch_result r = finish_launch(run);
    const std::string after = read_end >= 0 ? read_to_end(read_end) : read_file(dir.file("after"));
    if (read_end >= 0)
        close(read_end);
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(after, "echo command-output\ncommand-output\n" + returned_zero)
        << "what the new descriptor 1 got";
    EXPECT_EQ(r.out, "") << "what the old descriptor 1 got";
}

// clang-format off
const replaced_stdout_case replaced_stdout_cases[] = {
    {"pipe_by_pipe", stdout_kind::pipe, replacement::pipe},
    {"pipe_by_file", stdout_kind::pipe, replacement::file},
    {"file_by_pipe", stdout_kind::file, replacement::pipe},
    {"file_by_file", stdout_kind::file, replacement::file},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, stdout_replaced_while_the_call_waits,
                         ::testing::ValuesIn(replaced_stdout_cases), cases::named());

} // namespace
