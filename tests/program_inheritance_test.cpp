// SPDX-License-Identifier: MIT
// What the command inherits through the program, against /bin/sh -c started
// the same way as the oracle: the launcher in between must change nothing the
// command can see. Seen three ways: by the command under the installed shell
// and under bash, by a stand-in /bin/sh that reports all the process state an
// exec keeps, and in the child itself before it becomes the shell.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "launch.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

// A starter that leaves much as a test chooses: working directory, extra
// descriptors, mask and ignored signals, environment.
launch_options unusual_starter(const std::string &cwd)
{
    launch_options options;
    options.cwd = cwd;
    options.extra_fds = {5, 9, 200};
    options.blocked = {SIGUSR1, SIGALRM, SIGPIPE};
    options.ignored = {SIGTERM, SIGUSR2};
    options.replace_env = true;
    options.env = {"PATH=/usr/bin:/bin", "EMPTY=", "SPACES=a  b ", "NO_EQUALS_SIGN", "LANG=C"};
    return options;
}

struct inherit_case {
    const char *name;
    std::string probe; // run by the shell; looks at the shell itself ($$)
};

class inherited : public ::testing::TestWithParam<std::tuple<inherit_case, system_shell>> {};

TEST_P(inherited, as_by_a_plain_shell)
{
    const inherit_case &c = std::get<0>(GetParam());
    temp_dir dir;
    launch_options options = unusual_starter(dir.path());
    options.shell = std::get<1>(GetParam());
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

// clang-format off
const inherit_case inherit_cases[] = {
    {"environment",                    "tr '\\0' '\\n' </proc/$$/environ"},
    {"working_directory",              "readlink /proc/$$/cwd; pwd"},
    {"descriptors",                    "ls /proc/$$/fd"},
    {"process_group_session_terminal", "cut -d' ' -f5-7 /proc/$$/stat"},
    // The shell's own lines are read by the shell itself: while it forks a
    // reader, dash blocks every signal for a moment. bash takes the file
    // whole, into one variable: its read builtin seeks back after each line,
    // and /proc writes the file anew at each seek, so lines read one by one
    // from a file that changed in between (VmRSS a digit longer) come out cut.
    {"signal_mask_and_other_ignored",  "if [ -n \"$BASH_VERSION\" ]; then IFS= read -r -d '' s </proc/$$/status; else s=; while IFS= read -r l; do s=\"$s$l\n\"; done </proc/$$/status; fi; while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done <<E\n$s\nE\ngrep -h -E '^Sig(Blk|Ign)' /proc/self/status"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, inherited,
                         ::testing::Combine(::testing::ValuesIn(inherit_cases),
                                            ::testing::Values(system_shell::installed,
                                                              system_shell::bash)),
                         cases::named());

// Everything an exec keeps, as a stand-in /bin/sh reports it, the same under
// the launcher as from a plain `/bin/sh -c` of the same starter; only the
// arguments differ, by the "--" that keeps the command line from being read
// as options. no_new_privs and the parent-death signal are left unset: once
// set, the one cannot be cleared, and the other is never inherited by a new
// process, so only a launcher that sets them could differ.
TEST(inherited_as_a_whole, is_what_a_plain_shell_gets)
{
    temp_dir dir;
    launch_options options = unusual_starter(dir.path());
    options.shell = system_shell::stand_in;
    options.extra_fd_flags = O_APPEND | O_NONBLOCK;
    options.umask = 027;
    options.nice = 3;
    options.batch_scheduling = true;
    options.open_files_limit = 512;
    options.set_groups = geteuid() == 0;
    options.groups = {4, 20, 1234};
    const std::string command = "-x report";
    options.argv = launcher_argv({command});
    ASSERT_LAUNCHED(launched, run_launch(options));
    options.program = "/bin/sh";
    options.argv = {"/bin/sh", "-c", command};
    ASSERT_LAUNCHED(oracle, run_launch(options));
    EXPECT_TRUE(exited_with(launched.status, 0));
    EXPECT_TRUE(exited_with(oracle.status, 0));

    const std::string launched_args =
        command + "\narg 0: /bin/sh\narg 1: -c\narg 2: --\narg 3: " + command + "\n";
    const std::string oracle_args = "arg 0: /bin/sh\narg 1: -c\narg 2: " + command + "\n";
    ASSERT_EQ(launched.out.rfind(launched_args, 0), 0U) << launched.out;
    ASSERT_EQ(oracle.out.rfind(oracle_args, 0), 0U) << oracle.out;
    const std::string state = launched.out.substr(launched_args.size());
    EXPECT_EQ(state, oracle.out.substr(oracle_args.size()));
    // The starter's settings reached the oracle, so the comparison means something.
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    std::ostringstream fd_5;
    fd_5 << "fd 5: flags 06000, descriptor flags 0, device " << std::showbase << std::hex
         << null_device.st_dev << std::dec << " inode " << null_device.st_ino << "\n";
    for (const std::string &line :
         {std::string("umask: 0027\n"), std::string("scheduling policy: 3\n"),
          std::string("limit nofile: 512 "), fd_5.str(), std::string("process group the parent's")})
        EXPECT_NE(state.find(line), std::string::npos) << line << " missing from\n" << state;
    EXPECT_EQ(launched.err, "");
}

// The child seen before it becomes the shell, while its echo waits for room in
// a nearly full pipe: what it holds then is what the shell starts with, on
// any shell.
TEST(child_before_the_shell, holds_the_callers_mask_directory_descriptors_and_group)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    temp_dir dir;
    launch_options options;
    const std::string command = long_echo_command("ran");
    options.argv = launcher_argv({command});
    options.out = stdout_kind::nearly_full_pipe;
    options.cwd = dir.path();
    options.extra_fds = {5, 9};
    options.blocked = {SIGUSR1, SIGALRM, SIGPIPE};
    options.ignored = {SIGTERM, SIGINT};
    ASSERT_LAUNCHED(run, start_launch(options));

    const pid_t child = child_asleep_before_exec(run.pid);
    const bool blocked_in_echo = child > 0;
    std::string status, cwd, fds;
    process_stat stat;
    if (blocked_in_echo) {
        status = read_file(proc_path(child, "status"));
        cwd = proc_link(child, "cwd");
        fds = descriptors_kept_across_exec(child);
        stat = stat_of(child);
    }
    const launch_result r = finish_launch(run);
    ASSERT_TRUE(blocked_in_echo) << "no child of the launcher was seen before its exec";
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, command + "\n" + command.substr(5) + "\n");

    EXPECT_TRUE(same_signals(status_mask(status, "SigBlk"), signal_bits(options.blocked)))
        << "the child's mask";
    // SIGPIPE and SIGXFSZ are ignored for the echo alone.
    const std::uint64_t for_the_echo = signal_bits({SIGPIPE, SIGXFSZ});
    EXPECT_TRUE(same_signals(status_mask(status, "SigIgn") & ~for_the_echo, signal_bits({SIGTERM})))
        << "what the child ignores besides the echo's own";
    EXPECT_TRUE(same_signals(status_mask(status, "SigCgt"), 0)) << "the child's handlers";
    EXPECT_EQ(cwd, dir.path());
    EXPECT_EQ(fds, "0 1 2 5 9");
    EXPECT_EQ(stat.ppid, run.pid);
    EXPECT_EQ(stat.pgrp, getpgrp());
    EXPECT_EQ(stat.session, getsid(0));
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

} // namespace
