// SPDX-License-Identifier: MIT
// The program where real starters put it: under load, on a terminal, and
// behind nohup, a shell's background job and env, against coreutils env as
// the oracle.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "launch.h"
#include "proc_status.h"
#include "signal_defaults.h"

namespace {

using cases::operator<<;

const std::uint64_t five_signals = signal_bits({SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD});

// ---------------------------------------------------------------------------
// Load: launchers waiting at once, each exact, each reaping its own command.

// Forty launchers run at once: each command prints its lines and then waits
// on its standard input, which the test closes only once every one of them
// has printed, so that all forty launchers wait for their commands together.
// Each echoes and exits 0 with its own output, and no shell is left for this
// process (the subreaper) to reap.
TEST(load, forty_launchers_waiting_at_once_are_exact_and_leave_nothing_unreaped)
{
    const int total = 40;
    const auto command_of = [](int n) {
        return "printf '%s\\n' " + std::to_string(n) + " launch-" + std::to_string(n) +
               "; read -r _";
    };
    const auto output_of = [&](int n) {
        return command_of(n) + "\n" + std::to_string(n) + "\nlaunch-" + std::to_string(n) + "\n";
    };
    std::vector<running_launch> runs;
    std::vector<std::string> seen;
    runs.reserve(total);
    seen.reserve(total);
    for (int n = 0; n < total; ++n) {
        launch_options options;
        options.argv = launcher_argv({command_of(n)});
        options.stdin_pipe = true;
        runs.push_back(start_launch(options));
        SKIP_IF_MACHINE_FORBIDS(runs.back());
    }
    for (int n = 0; n < total; ++n)
        seen.push_back(read_until(runs[static_cast<std::size_t>(n)].out,
                                  "launch-" + std::to_string(n) + "\n"));
    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE("launch " + std::to_string(n));
        EXPECT_EQ(seen[static_cast<std::size_t>(n)], output_of(n))
            << "before every launcher waited";
        close(runs[static_cast<std::size_t>(n)].in);
        runs[static_cast<std::size_t>(n)].in = -1;
    }
    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE("launch " + std::to_string(n));
        const launch_result r = finish_launch(runs[static_cast<std::size_t>(n)]);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // A shell the launcher failed to reap would have been handed to us.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---------------------------------------------------------------------------
// A real terminal

// The terminal's session is led by a stand-in for an interactive shell, which
// runs the launcher as the foreground job in a process group of its own,
// writes how it ended to report_fd, and stays until it is killed: a leader
// that exited would hang up the terminal and so send SIGHUP to the job.
[[noreturn]] void run_as_foreground_job(const char *command, int report_fd)
{
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        reset_every_signal();
        execl(launcher_path(), launcher_path(), command, static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(job, job);
    (void)signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, job);
    int status = 0;
    waitpid(job, &status, 0);
    (void)!write(report_fd, &status, sizeof status);
    for (;;)
        pause();
}

pid_t child_named(pid_t parent, const std::string &name)
{
    for (const pid_t child : child_processes(parent))
        if (read_file(proc_path(child, "comm")) == name + "\n")
            return child;
    return -1;
}

TEST(terminal, echo_shows_and_ctrl_c_ends_launcher_and_command_together)
{
    // The command reports its shell and the terminal it controls.
    const std::string command =
        "echo $$ $(cut -d' ' -f7 /proc/$$/stat); sleep 30; echo not interrupted";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    const pid_t leader = forkpty(&master, nullptr, nullptr, nullptr);
    if (leader < 0)
        GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
    if (leader == 0)
        run_as_foreground_job(command.c_str(), report[1]);
    process_owner owner(leader);
    close(report[1]);

    EXPECT_EQ(read_until(master, "\r\n"), command + "\r\n") << "the echo on the terminal";
    const std::string ids = read_until(master, "\r\n");
    pid_t shell = 0;
    unsigned long tty = 0;
    ASSERT_TRUE(std::istringstream(ids) >> shell >> tty) << ids;
    // Killed by ^C, the shell and its sleep may come to this process.
    owner.add(shell);
    EXPECT_EQ(tty, stat_of(leader).tty) << "the command's controlling terminal";
    pid_t sleep_pid = -1;
    ASSERT_TRUE(wait_until([&] { return (sleep_pid = child_named(shell, "sleep")) > 0; }, 5000))
        << "the command never started its sleep";
    owner.add(sleep_pid);

    ASSERT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    pollfd p{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "^C did not end the launcher";
    ASSERT_EQ(read(report[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
    EXPECT_TRUE(killed_by(status, SIGINT)) << "how the launcher ended";

    // The shell and its sleep got the same ^C, and neither went on: the
    // shell's next step would have printed "not interrupted". Each came to
    // this process, the subreaper, when its parent died, unless its parent
    // had reaped it first: the launcher the shell, the shell its sleep.
    // Either way it is gone, which a wait with a deadline shows.
    for (const pid_t pid : {shell, sleep_pid}) {
        SCOPED_TRACE(pid == shell ? "the shell" : "its sleep");
        int ended_status = 0;
        pid_t got = 0;
        EXPECT_TRUE(
            wait_until([&] { return (got = waitpid(pid, &ended_status, WNOHANG)) != 0; }, 10000))
            << "it is still there";
        if (got == pid) {
            EXPECT_TRUE(killed_by(ended_status, SIGINT)) << "how it ended";
        } else if (got < 0) {
            EXPECT_NE(kill(pid, 0), 0) << "not this process's to reap, and still there";
        }
        owner.release(pid);
    }
    owner.end();
    close(report[0]);
    close(master);
}

// ---------------------------------------------------------------------------
// Real starters that leave signals ignored, against coreutils env as oracle.

struct starter_case {
    const char *name;
    std::vector<std::string> before; // the starter's words before the program
    std::vector<std::string> after;  // ... and after the command line
};

std::vector<std::string> started_by(const starter_case &c, const std::vector<std::string> &program)
{
    std::vector<std::string> argv = c.before;
    argv.insert(argv.end(), program.begin(), program.end());
    argv.insert(argv.end(), c.after.begin(), c.after.end());
    return argv;
}

class real_starter : public ::testing::TestWithParam<starter_case> {};

TEST_P(real_starter, command_sees_what_env_default_signal_gives)
{
    const std::string probe = "grep ^SigIgn /proc/self/status";
    launch_options via_launcher, via_oracle;
    via_launcher.program = via_oracle.program = GetParam().before[0];
    via_launcher.argv = started_by(GetParam(), {launcher_path(), probe});
    via_oracle.argv =
        started_by(GetParam(), {"/usr/bin/env", "--default-signal=PIPE,INT,HUP,QUIT,CHLD",
                                "/bin/sh", "-c", probe});
    ASSERT_LAUNCHED(launched, run_launch(via_launcher));
    ASSERT_LAUNCHED(oracle, run_launch(via_oracle));
    EXPECT_TRUE(exited_with(launched.status, 0)) << launched.err;
    EXPECT_EQ(launched.out, probe + "\n" + oracle.out);
    EXPECT_TRUE(same_signals(status_mask(launched.out, "SigIgn") & five_signals, 0))
        << "which of the five the command ignores";
}

TEST_P(real_starter, a_pipeline_into_head_ends_quietly)
{
    launch_options options;
    options.program = GetParam().before[0];
    options.argv = started_by(GetParam(), {launcher_path(), "seq 999999 | head -n1"});
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "seq 999999 | head -n1\n1\n");
    EXPECT_EQ(r.err, "");
}

// clang-format off
const starter_case starters[] = {
    {"nohup", {"/usr/bin/nohup"}, {}},
    // A non-interactive shell starts a background job with SIGINT and SIGQUIT
    // ignored.
    {"background_job_of_sh", {"/bin/sh", "-c", "\"$@\" & wait", "sh"}, {}},
    {"env_ignore_pipe", {"/usr/bin/env", "--ignore-signal=PIPE"}, {}},
    {"env_ignore_all_five", {"/usr/bin/env", "--ignore-signal=PIPE,INT,HUP,QUIT,CHLD"}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(starters, real_starter, ::testing::ValuesIn(starters), cases::named());

} // namespace
