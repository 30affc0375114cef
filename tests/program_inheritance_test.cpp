// SPDX-License-Identifier: MIT
// What the command inherits through the program, against /bin/sh -c started
// the same way as the oracle: the launcher in between must change nothing the
// command can see. Seen three ways: by the shell and its command under the
// installed /bin/sh (and under bash, which hands its commands the mask), by a
// program that reports all the process state an exec keeps (which the
// installed shell becomes, and as a stand-in /bin/sh). bash and the stand-in go over /bin/sh
// in a mount namespace, which a chroot's ordinary user cannot have: there
// the installed shell shows all but its arguments and an ignored SIGCHLD,
// which dash catches for itself.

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
    // The probe reads the command's mask, which dash clears and bash
    // keeps: the row runs under bash as /bin/sh too.
    bool mask_seen_under_bash;
    // A nearly full pipe keeps the echo waiting on the reader, with the
    // probe made longer than the page left; whoever writes the echo holds
    // SIGPIPE and SIGXFSZ its own way while it waits, and must hand the
    // shell what the starter left.
    stdout_kind out;
    // Ignored and blocked by the starter, besides unusual_starter's.
    std::vector<int> also_ignored_and_blocked;
};

class inherited : public ::testing::TestWithParam<std::tuple<inherit_case, system_shell>> {};

TEST_P(inherited, as_by_a_plain_shell)
{
    const inherit_case &c = std::get<0>(GetParam());
    temp_dir dir;
    launch_options options = unusual_starter(dir.path());
    options.shell = std::get<1>(GetParam());
    options.out = c.out;
    for (const int sig : c.also_ignored_and_blocked) {
        options.ignored.push_back(sig);
        options.blocked.push_back(sig);
    }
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

// The comment makes the command line longer than the page a nearly full
// pipe has left.
const std::string past_a_page = " # " + std::string(6000, 'w');
const std::string mask_probe =
    shells_own_status("SigBlk*|SigIgn*") + "grep -h -E '^Sig(Blk|Ign)' /proc/self/status";

// clang-format off
const inherit_case inherit_cases[] = {
    {"environment",                    "tr '\\0' '\\n' </proc/$$/environ", false, stdout_kind::pipe, {}},
    {"working_directory",              "readlink /proc/$$/cwd; pwd",         false, stdout_kind::pipe, {}},
    {"descriptors",                    "ls /proc/$$/fd",                     false, stdout_kind::pipe, {}},
    {"descriptors_past_a_waiting_echo", "ls /proc/$$/fd" + past_a_page,      false, stdout_kind::nearly_full_pipe, {}},
    {"process_group_session_terminal", "cut -d' ' -f5-7 /proc/$$/stat",      false, stdout_kind::pipe, {}},
    // The shell's, then the command's: only bash hands its commands the mask.
    {"signal_mask_and_other_ignored",  mask_probe,                           true,  stdout_kind::pipe,             {}},
    // SIGPIPE blocked, SIGXFSZ blocked and ignored.
    {"signals_past_a_waiting_echo",    mask_probe + past_a_page,             true,  stdout_kind::nearly_full_pipe, {SIGXFSZ}},
};
// clang-format on

// Every row under the installed shell, the mask's under bash too.
std::vector<std::tuple<inherit_case, system_shell>> inherit_runs()
{
    std::vector<std::tuple<inherit_case, system_shell>> runs;
    for (const inherit_case &c : inherit_cases) {
        runs.emplace_back(c, system_shell::installed);
        if (c.mask_seen_under_bash)
            runs.emplace_back(c, system_shell::bash);
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(table, inherited, ::testing::ValuesIn(inherit_runs()), cases::named());

// Everything an exec keeps, as stand_in_shell reports it, the same under the
// launcher as from a plain `/bin/sh -c` of the same starter. Over /bin/sh,
// the stand-in is handed what the shell is, and runs no command; its
// arguments differ, by the "--" that keeps the command line from being read
// as options ("-x report" would be options to a shell not given "--").
// Where no namespace can be had, the installed shell becomes the stand-in
// with exec before it starts anything, and so before dash clears its mask:
// the stand-in is handed all the shell was, but an ignored SIGCHLD, which
// dash catches for itself. no_new_privs and the parent-death signal are left
// unset: once set, the one cannot be cleared, and the other is never
// inherited by a new process, so only a launcher that sets them could differ.
struct whole_case {
    const char *name;
    system_shell shell;
    std::string command;
    bool reports_the_shells_arguments; // the stand-in is /bin/sh, not its command
};

class inherited_as_a_whole : public ::testing::TestWithParam<whole_case> {};

TEST_P(inherited_as_a_whole, is_what_a_plain_shell_gets)
{
    temp_dir dir;
    launch_options options = unusual_starter(dir.path());
    options.shell = GetParam().shell;
    options.extra_fd_flags = O_APPEND | O_NONBLOCK;
    options.umask = 027;
    options.nice = 3;
    options.batch_scheduling = true;
    options.open_files_limit = 512;
    options.set_groups = geteuid() == 0;
    options.groups = {4, 20, 1234};
    const std::string &command = GetParam().command;
    options.argv = launcher_argv({command});
    ASSERT_LAUNCHED(launched, run_launch(options));
    options.program = "/bin/sh";
    options.argv = {"/bin/sh", "-c", command};
    ASSERT_LAUNCHED(oracle, run_launch(options));
    EXPECT_TRUE(exited_with(launched.status, 0));
    EXPECT_TRUE(exited_with(oracle.status, 0));

    const std::string launched_args =
        command + "\n" +
        (GetParam().reports_the_shells_arguments
             ? "arg 0: /bin/sh\narg 1: -c\narg 2: --\narg 3: " + command + "\n"
             : "");
    const std::string oracle_args = GetParam().reports_the_shells_arguments
                                        ? "arg 0: /bin/sh\narg 1: -c\narg 2: " + command + "\n"
                                        : "";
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

// clang-format off
const whole_case whole_cases[] = {
    {"stand_in_over_sh",          system_shell::stand_in,  "-x report", true},
    {"installed_sh_becomes_it",   system_shell::installed, std::string("exec '") + stand_in_shell_path() + "' report", false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(shells, inherited_as_a_whole, ::testing::ValuesIn(whole_cases),
                         cases::named());

// What the launcher holds once it waits for its command: the descriptors it
// was started with, and no other, whatever it opened or copied to make the
// child. (What the command gets is in the table above.)
TEST(waiting_launcher, holds_only_the_descriptors_it_was_started_with)
{
    SKIP_UNLESS_WAITS_CAN_BE_SEEN();
    launch_options options;
    options.argv = launcher_argv(
        {std::string(until_the_parent_waits) + "ls /proc/$PPID/fd | sort -n | tr '\\n' ' '"});
    options.extra_fds = {5, 9, 200};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    ASSERT_FALSE(gave_up_waiting(r.out)) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "0 1 2 5 9 200 ") << "the launcher's descriptors";
}

TEST(shell, is_never_looked_up_in_path)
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

} // namespace
