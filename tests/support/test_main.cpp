// SPDX-License-Identifier: MIT
// The tests' main: the test process is the child subreaper, so that whatever
// its launches orphan comes to it rather than to init, and after each test it
// checks that the test ended and reaped everything it started. What is left
// is named, killed and reaped, and the run fails.
// The test process starts from the signal state it relies on (every signal
// at its default, none blocked), whatever it inherited: a harness may leave
// SIGCHLD ignored, which would take waitpid from it, or anything blocked.
// The processes tests start get the state each test chooses (launch.h).
// SIGPIPE alone is ignored here: a test that writes to a launch whose reader
// has gone (a shell without stdin) sees EPIPE and fails, where the signal
// would kill the test process and leave what it started to nobody.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "launch.h"
#include "proc_status.h"
#include "signal_defaults.h"

namespace {

bool processes_left = false;

class no_process_left : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        const std::vector<pid_t> left = child_processes(getpid());
        if (left.empty())
            return;
        std::string names;
        for (const pid_t pid : left)
            names += (names.empty() ? "" : ", ") + describe_process(pid);
        (void)std::fprintf(stderr, "%s.%s left processes behind: %s\n", test.test_suite_name(),
                           test.name(), names.c_str());
        (void)end_processes(left);
        processes_left = true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    reset_every_signal();
    (void)signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        (void)std::fprintf(stderr, "cannot become the child subreaper: %s\n", std::strerror(errno));
        return 1;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new no_process_left);
    const int failed = RUN_ALL_TESTS();
    return failed != 0 || processes_left ? 1 : 0;
}
