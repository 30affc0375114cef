// SPDX-License-Identifier: MIT
// How the program fails: no command line, a child that cannot be created, a
// shell that cannot be started, a wait that fails; and without clone3.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "launch.h"

namespace {

using cases::operator<<;

struct failure_case {
    const char *name;
    std::vector<std::string> argv; // empty: execve with no entries at all
    fault inject;
    system_shell shell;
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
    options.shell = c.shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, c.exit_status));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

// fork_kills turns any attempt to create a process into death by SIGSYS, so
// an exit status of 255 there also proves that no child was created.
// clang-format off
const failure_case failure_cases[] = {
    {"no_argument",                           {launcher_path()},                   fault::fork_kills,     system_shell::installed, 255, ""},
    {"empty_argument_vector",                 {},                                  fault::fork_kills,     system_shell::installed, 255, ""},
    {"child_cannot_be_created",               {launcher_path(), "echo hi"},         fault::fork_fails,     system_shell::installed, 255, ""},
    {"process_limit_reached",                 {launcher_path(), "echo hi"},         fault::process_limit,  system_shell::installed, 255, ""},
    {"shell_cannot_be_started",               {launcher_path(), "echo hi"},         fault::none,           system_shell::hidden,    0,   "echo hi\nerror\n"},
    // Without futex_waitv (kernels before 5.16) no child is held.
    {"no_futex_waitv",                        {launcher_path(), "echo hi; exit 3"}, fault::no_futex_waitv, system_shell::installed, 0,   "echo hi; exit 3\nhi\n"},
    {"no_futex_waitv_and_shell_cannot_be_started", {launcher_path(), "echo hi"},    fault::no_futex_waitv, system_shell::hidden,    0,   "echo hi\nerror\n"},
    // Without clone3 (old kernels, some sandboxes) the child comes from clone.
    {"no_clone3",                             {launcher_path(), "echo hi; exit 3"}, fault::no_clone3,      system_shell::installed, 0,   "echo hi; exit 3\nhi\n"},
    {"no_clone3_and_shell_cannot_be_started", {launcher_path(), "echo hi"},         fault::no_clone3,      system_shell::hidden,    0,   "echo hi\nerror\n"},
    // Older container runtimes' seccomp profiles refuse clone3 with EPERM.
    {"clone3_refused",                        {launcher_path(), "echo hi; exit 3"}, fault::clone3_refused, system_shell::installed, 0,   "echo hi; exit 3\nhi\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, failures, ::testing::ValuesIn(failure_cases), cases::named());

// When the wait fails the launcher says so with 255, though the command ran.
// The unwaited child then comes to this process, the subreaper, which sees
// how it ended: the shell's status, or 127 when /bin/sh could not start.
struct unwaited_case {
    const char *name;
    system_shell shell;
    std::string out; // after the echo
    int child_status;
};

class failed_wait : public ::testing::TestWithParam<unwaited_case> {};

TEST_P(failed_wait, is_255_and_the_child_ends_as_it_would)
{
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
    ASSERT_GT(wait_any(&status, 10000), 0) << "the launcher's child never came to the subreaper";
    EXPECT_TRUE(exited_with(status, GetParam().child_status));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "more than one child was left";
    EXPECT_EQ(file_exists(dir.file("marker")), GetParam().shell != system_shell::hidden)
        << "whether the command ran";
}

// clang-format off
const unwaited_case unwaited_cases[] = {
    {"shell_ran", system_shell::installed, "", 7},
    {"shell_not_started", system_shell::hidden, "error\n", 127},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, failed_wait, ::testing::ValuesIn(unwaited_cases), cases::named());

} // namespace
