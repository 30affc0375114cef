// SPDX-License-Identifier: MIT
// The echo and the command's output on stdout under what other code in the
// caller's process does to it: descriptor 1 moved while a call waits for
// stdout's lock or at the worst moment of the call, a thread with a
// descriptor table of its own, a filter that refuses the caller's own write
// or its comparison of descriptors, a call cancelled while it waits for the
// lock, a pipe that takes only part of the echo, a descriptor 1 that takes
// no write. The hosts that inject a fault run in a pid namespace of their
// own (programs/library_host_stdout.c).

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../src/child_stacks.h"
#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

const function_case &plain = both_functions[0];

const std::string command = "echo command-output";
const std::string echo_and_output = "echo command-output\ncommand-output\n";

// A host that says this machine forbids what it needs (a pid namespace, a
// seccomp filter or listener) skips; any other setup failure fails.
#define SKIP_IF_HOST_UNSUPPORTED(r)                                                                \
    do {                                                                                           \
        SKIP_IF_MACHINE_FORBIDS(r);                                                                \
        const std::size_t unsupported_at = (r).out.find("unsupported: ");                          \
        if (unsupported_at != std::string::npos)                                                   \
            GTEST_SKIP() << (r).out.substr(unsupported_at);                                        \
    } while (0)

// A host that checks a promise itself ends its report with "as promised"
// and the closing line; what comes before them is left in r.out.
#define ASSERT_HOST_PASSED(r)                                                                      \
    do {                                                                                           \
        SKIP_IF_HOST_UNSUPPORTED(r);                                                               \
        ASSERT_TRUE(exited_with((r).status, 0)) << (r).out << (r).err;                             \
        const std::string verdict = "as promised\n" + returned_zero;                               \
        ASSERT_GE((r).out.size(), verdict.size()) << (r).out;                                      \
        ASSERT_EQ((r).out.substr((r).out.size() - verdict.size()), verdict) << (r).out;            \
        (r).out.resize((r).out.size() - verdict.size());                                           \
    } while (0)

// ---------------------------------------------------------------------------
// A call cancelled while it waits for stdout's lock

struct cancelled_case {
    const char *name;
    const char *how; // the host's word
};

class cancelled_while_locked_out : public ::testing::TestWithParam<cancelled_case> {};

// The call's thread is cancelled while it sleeps in its flockfile, its child
// already created, and descriptor 1 was moved meanwhile or cannot be
// compared: the call must act on the cancellation only once it has given
// back stdout's lock. After it, stdout is printed to at once, no child of
// the call is left, running or unreaped, and calls cancelled so, one after
// another, keep no more of the address space than the stacks kept for later
// calls.
TEST_P(cancelled_while_locked_out, gives_back_the_lock_its_children_and_its_stack)
{
    const int rounds = 2 * launcher_runner_internal::kept_stacks;
    temp_dir dir;
    launch_result r = run_launch(
        host(plain, "cancel-locked-out", {GetParam().how, std::to_string(rounds), dir.path()}));
    ASSERT_HOST_PASSED(r);
    const std::string grown = "address space grown by ";
    ASSERT_EQ(r.out.rfind(grown, 0), 0U) << r.out;
    const long kib = std::strtol(r.out.c_str() + grown.size(), nullptr, 10);
#ifndef LAUNCHER_SANITIZED
    const auto kept_kib = static_cast<long>(launcher_runner_internal::kept_stacks *
                                            launcher_runner_internal::child_stack_size / 1024);
    EXPECT_LE(kib, kept_kib) << rounds << " cancelled calls kept " << kib << " KiB";
#else
    (void)kib; // a sanitizer's runtime maps memory of its own as the calls go on
#endif
    EXPECT_EQ(r.err, "");
}

// clang-format off
const cancelled_case cancelled_cases[] = {
    {"after_stdout_moved",        "moved"},
    {"where_kcmp_is_refused",     "refused"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, cancelled_while_locked_out, ::testing::ValuesIn(cancelled_cases),
                         cases::named());

// ---------------------------------------------------------------------------
// The caller's own write of the echo refused

struct refusal_case {
    const char *name;
    int error;
};

class caller_write_refused
    : public ::testing::TestWithParam<std::tuple<refusal_case, stdout_kind>> {};

// In a process that has had a thread, a seccomp filter answers pwritev2 with
// an errno of its choosing and leaves every other write alone: the one the
// caller would use refused, the echo must still appear, once, and before the
// command's output, on a pipe and in a regular file alike.
TEST_P(caller_write_refused, still_shows_the_echo_once_before_the_output)
{
    const auto &[refusal, kind] = GetParam();
    temp_dir dir;
    launch_options options = host(plain, "echo-refused", {std::to_string(refusal.error), command});
    options.out = kind;
    options.out_file = dir.file("out");
    launch_result r = run_launch(options);
    SKIP_IF_HOST_UNSUPPORTED(r);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, echo_and_output + returned_zero);
}

// What filters answer for a call they do not allow: EPERM, as allow-list
// profiles do by default, EACCES, ENOSYS as for a call the kernel lacks, and
// EINVAL or EOPNOTSUPP, which the kernel answers itself for a flag it cannot
// honour.
// clang-format off
const refusal_case refusals[] = {
    {"eperm",      EPERM},
    {"eacces",     EACCES},
    {"enosys",     ENOSYS},
    {"einval",     EINVAL},
    {"eopnotsupp", EOPNOTSUPP},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, caller_write_refused,
                         ::testing::Combine(::testing::ValuesIn(refusals),
                                            ::testing::Values(stdout_kind::pipe,
                                                              stdout_kind::file)),
                         cases::named());

// ---------------------------------------------------------------------------
// Descriptor 1 moved by another thread, without stdout's lock, at the worst
// moment

struct moment_case {
    const char *name;
    const char *mode; // the host's
    const char *call; // the system call in which the supervisor moves it
};

class stdout_moved_in_the_call : public ::testing::TestWithParam<moment_case> {};

// A seccomp listener's supervisor, another thread of the caller's, puts the
// other file on descriptor 1 when the calling thread makes that system call,
// before the call goes on: whichever file the call then uses, the echo and
// the command's output land in that same one, and the other gets nothing of
// the call.
TEST_P(stdout_moved_in_the_call, leaves_the_echo_and_the_output_together)
{
    const moment_case &moment = GetParam();
    temp_dir dir;
    std::vector<std::string> args = {command, dir.path()};
    // The host's modes that move at either call take its name first.
    if (std::string(moment.mode) == "moved-at")
        args.insert(args.begin(), moment.call);
    launch_result r = run_launch(host(plain, moment.mode, args));
    SKIP_IF_HOST_UNSUPPORTED(r);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    ASSERT_EQ(r.out, "moved\n" + returned_zero)
        << "the supervisor must have moved descriptor 1 in the call, and the call returned 0";
    const std::string first = read_file(dir.file("first"));
    const std::string second = read_file(dir.file("second"));
    EXPECT_TRUE((first == echo_and_output && second.empty()) ||
                (second == echo_and_output && first.empty()))
        << "the file on descriptor 1 before got \"" << first << "\", the one put there got \""
        << second << "\"";
}

// clang-format off
const moment_case moments[] = {
    // As the call compares its descriptor 1 with its child's.
    {"at_the_comparison",                   "moved-at",   "kcmp"},
    // As the caller writes the echo itself.
    {"at_the_echo_write",                   "moved-at",   "pwritev2"},
    // Moved from the child's file while the call waits for stdout's lock
    // (its child created), and back to it as the call compares: the copy
    // the call took under the lock is not the child's file, though
    // descriptor 1 is again.
    {"back_at_the_comparison_after_a_wait", "moved-back", "kcmp"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, stdout_moved_in_the_call, ::testing::ValuesIn(moments),
                         cases::named());

// ---------------------------------------------------------------------------
// A thread with a descriptor table of its own

struct tables_case {
    const char *name;
    const char *mode; // the host's
};

class thread_with_descriptors_of_its_own : public ::testing::TestWithParam<tables_case> {};

// The calling thread has unshared its descriptor table (both tables had the
// same file on descriptor 1); while its call waits for stdout's lock, a
// handler running in that thread puts another file on its own descriptor 1.
// The call must take the calling thread's descriptor 1 as it is once the
// lock is held, for the echo and the command alike, and not the process's
// first thread's.
TEST_P(thread_with_descriptors_of_its_own, gets_the_echo_and_the_output_on_its_own_stdout)
{
    temp_dir dir;
    launch_result r = run_launch(host(plain, GetParam().mode, {command, dir.path()}));
    SKIP_IF_HOST_UNSUPPORTED(r);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, returned_zero);
    EXPECT_EQ(read_file(dir.file("own")), echo_and_output)
        << "what the calling thread's descriptor 1 got";
    EXPECT_EQ(read_file(dir.file("shared")), "") << "what the other threads' descriptor 1 got";
}

// clang-format off
const tables_case tables_cases[] = {
    {"apart_but_for_stdout", "own-descriptors"},
    // The first thread's table holds the child's file, the one both tables
    // had on descriptor 1, at the number the calling thread's copy of its
    // descriptor 1 gets: only the calling thread's table tells them apart.
    {"crossed_at_the_copys_number", "own-descriptors-crossed"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, thread_with_descriptors_of_its_own,
                         ::testing::ValuesIn(tables_cases), cases::named());

// ---------------------------------------------------------------------------
// Descriptor 1 moved where descriptors cannot be compared

class stdout_moved_where_kcmp_is_refused : public ::testing::TestWithParam<refusal_case> {};

// kcmp refused by a filter, the first call learns that only once it holds
// stdout's lock, with its child already created while descriptor 1 was
// moved; a later call is moved from as well. Each call's echo and output land
// in the file on descriptor 1 once it held the lock, and the file before
// gets nothing of it.
TEST_P(stdout_moved_where_kcmp_is_refused, gets_each_calls_echo_and_output_in_the_new_file)
{
    temp_dir dir;
    launch_result r =
        run_launch(host(plain, "refused-compare", {std::to_string(GetParam().error), dir.path()}));
    SKIP_IF_HOST_UNSUPPORTED(r);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, returned_zero);
    EXPECT_EQ(read_file(dir.file("0")), "") << "the first file, moved from during the first call";
    EXPECT_EQ(read_file(dir.file("1")), "echo call-1\ncall-1\n") << "the file of the first call";
    EXPECT_EQ(read_file(dir.file("2")), "echo call-2\ncall-2\n") << "the file of the second call";
}

// clang-format off
const refusal_case kcmp_refusals[] = {
    {"eperm",  EPERM},
    {"eacces", EACCES},
    {"enosys", ENOSYS}, // a kernel built without kcmp
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, stdout_moved_where_kcmp_is_refused,
                         ::testing::ValuesIn(kcmp_refusals), cases::named());

// ---------------------------------------------------------------------------
// An echo that a pipe takes only in part

struct partial_case {
    const char *name;
    const char *mode; // the host's
};

class echo_taken_in_part : public ::testing::TestWithParam<partial_case> {};

// A command line several times as long as the pipe on descriptor 1 holds:
// the first write of the echo can take only part of it. The test reads only
// once the pipe is full and the call waits for it to take more, and must
// then read the echo exactly once, whole and in order, and then the
// command's output.
TEST_P(echo_taken_in_part, reads_the_echo_once_whole_then_the_output)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int read_end = ends[0];
    const int write_end = ends[1];
    // The smallest a pipe can be: one page.
    ASSERT_GT(fcntl(write_end, F_SETPIPE_SZ, 4096), 0);
    const int capacity = fcntl(write_end, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Numbered words, so that any part written twice or out of order shows.
    // A few times the pipe, within what one argument of an exec may be.
    const std::size_t length =
        std::min<std::size_t>(4U * static_cast<std::size_t>(capacity), 120000);
    std::string line = "echo done #";
    for (int k = 0; line.size() < length; ++k)
        line += " w" + std::to_string(k);

    launch_options options = host(plain, GetParam().mode, {line});
    options.out = stdout_kind::closed;
    options.passed_fds = {{write_end, STDOUT_FILENO}};
    running_launch run = start_launch(options);
    close(write_end);
    SKIP_IF_MACHINE_FORBIDS(run);

    // Blocked: the pipe full, and the caller or its child waiting to write
    // to it.
    const pid_t caller = run.pid;
    const bool blocked = wait_until(
        [&] {
            int queued = 0;
            if (ioctl(read_end, FIONREAD, &queued) != 0 || queued < capacity)
                return false;
            if (waiting_to_write_stdout(caller, caller))
                return true;
            for (const pid_t child : child_processes(caller))
                if (waiting_to_write_stdout(child, child))
                    return true;
            return false;
        },
        10000);
    const std::string out = read_to_end(read_end);
    close(read_end);
    const launch_result r = finish_launch(run);
    ASSERT_TRUE(blocked) << "the call never waited on its full stdout within 10 s";
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(out, line + "\n" + "done\n" + returned_zero);
}

// clang-format off
const partial_case partial_cases[] = {
    // The process's only thread.
    {"from_a_lone_thread",      "plain"},
    // With other threads, so that the call's child is created before the
    // lock and held.
    {"after_another_thread",    "after-a-thread"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, echo_taken_in_part, ::testing::ValuesIn(partial_cases),
                         cases::named());

// ---------------------------------------------------------------------------
// An echo taken in part by the caller's write, the rest of it refused

// A command line several times as long as the pipe of one page on
// descriptor 1, which the host reads all the while: the caller's first write
// of the echo goes on and takes at most a page, and a supervisor refuses
// every later one (EPERM), so that the rest is left to the child. The pipe
// must give the echo exactly once, whole and in order, then the command's
// output.
TEST(echo_taken_in_part_then_refused, reads_the_echo_once_whole_then_the_output)
{
    std::string line = "echo done #";
    for (int k = 0; line.size() < std::size_t{4} * 4096; ++k)
        line += " w" + std::to_string(k);
    launch_result r = run_launch(host(plain, "echo-taken-then-refused", {line}));
    SKIP_IF_HOST_UNSUPPORTED(r);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.out, "later writes refused\n" + line + "\n" + "done\n" + returned_zero);
}

// ---------------------------------------------------------------------------
// A descriptor 1 that takes no write

struct caller_case {
    const char *name;
    const char *mode; // the host's
};

class unwritable_stdout : public ::testing::TestWithParam<std::tuple<stdout_kind, caller_case>> {};

// Descriptor 1 closed, a full disk, or open for reading only: the echo is
// lost and the command runs all the same, whether the caller is alone or has
// had another thread (its call's child is then made before the lock, and
// given up for another where descriptor 1 cannot be copied). The host's own
// report is lost with the echo; the command's marker shows that it ran.
TEST_P(unwritable_stdout, costs_the_echo_not_the_command)
{
    temp_dir dir;
    const std::string marker = dir.file("marker");
    launch_options options = host(plain, std::get<1>(GetParam()).mode, {"echo ran >" + marker});
    options.out = std::get<0>(GetParam());
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_TRUE(file_exists(marker)) << "the command did not run";
    EXPECT_EQ(r.err, "");
}

// clang-format off
const caller_case unwritable_callers[] = {
    {"alone",          "plain"},
    {"after_a_thread", "after-a-thread"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, unwritable_stdout,
                         ::testing::Combine(::testing::Values(stdout_kind::closed,
                                                              stdout_kind::dev_full,
                                                              stdout_kind::read_end_of_pipe),
                                            ::testing::ValuesIn(unwritable_callers)),
                         cases::named());

} // namespace
