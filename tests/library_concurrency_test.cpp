// SPDX-License-Identifier: MIT
// The library under what job runners do to it: many threads, one of them held
// while its shell starts, thread stacks of the smallest size, cancelled
// threads; and the program under a small stack limit.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"

namespace {

launch_result run_host(const std::vector<std::string> &args)
{
    launch_options options;
    options.program = CONCURRENCY_HOST_PATH;
    options.argv = {CONCURRENCY_HOST_PATH};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return run_launch(options);
}

// The host exits 77, with the reason on stderr, where the machine forbids
// what it needs.
#define ASSERT_HOST_PASSED(r)                                                                      \
    do {                                                                                           \
        ASSERT_EQ((r).setup_error, "");                                                            \
        if (exited_with((r).status, 77))                                                           \
            GTEST_SKIP() << (r).err;                                                               \
        ASSERT_TRUE(exited_with((r).status, 0)) << (r).err;                                        \
    } while (0)

// The lock on stdout covers the flush and the echo, not the exec: while one
// call's child is held at its execve, another thread prints and starts a
// command of its own.
TEST(threads_around_an_exec, are_not_held_up_by_it)
{
    const launch_result r = run_host({"held-exec"});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "echo first ran\n"
                     "between\n"
                     "echo second ran\n"
                     "second ran\n"
                     "first ran\n");
}

// A call takes about 2 KiB of the caller's stack; the child's stack is its
// own mapping.
TEST(small_thread_stack, a_call_works_with_four_kib_of_it_left)
{
    const launch_result r = run_host({"small-stack", "4096"});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "echo small stack\nsmall stack\n");
}

class cancelled_call : public ::testing::TestWithParam<std::string> {};

// Cancelled in the flush, the call releases stdout's lock and creates no
// child; cancelled later, it kills and reaps its child.
TEST_P(cancelled_call, leaves_no_lock_held_and_no_child)
{
    const launch_result r = run_host({"cancel", GetParam()});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.err, "");
}

// Where the thread is when it is cancelled: in the flush of the caller's
// output, while the child's echo blocks on a full pipe, or in the wait.
INSTANTIATE_TEST_SUITE_P(table, cancelled_call, ::testing::Values("flush", "echo", "wait"),
                         [](const auto &tp) { return tp.param; });

// The program under a small RLIMIT_STACK: wherever "/bin/sh -c" starts every
// time, the launcher and its shell do too.
class small_stack_limit : public ::testing::TestWithParam<int> {};

std::string stack_limit_option(int kib)
{
    return "--stack=" + std::to_string(kib * 1024);
}

int runs_printing(const std::vector<std::string> &argv, const std::string &out, int tries)
{
    int printed = 0;
    for (int i = 0; i < tries; ++i) {
        launch_options options;
        options.program = argv.front();
        options.argv = argv;
        const launch_result r = run_launch(options);
        printed += r.setup_error.empty() && r.out == out;
    }
    return printed;
}

TEST_P(small_stack_limit, the_launcher_runs_where_the_shell_does)
{
    const char *prlimit = "/usr/bin/prlimit";
    if (access(prlimit, X_OK) != 0)
        GTEST_SKIP() << "no " << prlimit << " (util-linux) to set the limit";
    const int tries = 20;
    const std::string limit = stack_limit_option(GetParam());
    const int shell_ran = runs_printing({prlimit, limit, "/bin/sh", "-c", "echo ran"}, "ran\n", tries);
    if (shell_ran < tries)
        GTEST_SKIP() << "/bin/sh -c itself started " << shell_ran << " times of " << tries
                     << " under this limit";
    EXPECT_EQ(runs_printing({prlimit, limit, launcher_path(), "echo ran"}, "echo ran\nran\n", tries),
              tries)
        << "launches that echoed and ran the command, of " << tries;
}

INSTANTIATE_TEST_SUITE_P(kib, small_stack_limit, ::testing::Values(16, 20, 24, 32),
                         [](const auto &tp) { return std::to_string(tp.param) + "_kib"; });

} // namespace
