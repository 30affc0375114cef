// SPDX-License-Identifier: MIT
// No child of a call outlives the process that made the call, however that
// process ends: by exit, by SIGKILL, by an exec, by the SIGPIPE of the
// call's own flush, or by SIGTERM while its calls wait on a full stdout. A
// child that has not become the shell yet ends with its caller, without
// running anything, and is reaped by whoever inherits it: here the test
// process, the child subreaper. A shell that has started may run on.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

const int handshake_ms = 10000;

// The host starts its 64 threads' calls with stdout empty; the pipe takes a
// while to fill.
const int full_stdout_ms = 30000;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a process that may still be a copy of the host stands, once the host
// has been reaped.
enum class copy_state {
    other,       // gone, or another program: the shell it became, or another
    ending,      // a zombie, or SIGKILL on its way
    left_behind, // asleep with nothing on its way to end it
    in_between,  // running, or in an uninterruptible wait: to be looked at again
};

copy_state state_of(pid_t pid, const struct stat &host)
{
    struct stat exe {};
    if (stat(proc_path(pid, "exe").c_str(), &exe) != 0 || !same_file(exe, host))
        return copy_state::other;
    const char state = stat_of(pid).state;
    const std::string status = read_file(proc_path(pid, "status"));
    if (state == 0 || status.empty())
        return copy_state::other;
    if (state == 'Z' || state == 'X')
        return copy_state::ending;
    const std::uint64_t pending = status_mask(status, "SigPnd") | status_mask(status, "ShdPnd");
    if (pending & signal_bits({SIGKILL}))
        return copy_state::ending;
    if (state == 'S' || state == 'T' || state == 't')
        return copy_state::left_behind;
    return copy_state::in_between;
}

// "1234 (library_host) S, ...": the first eight of them, and how many more.
std::string named(const std::vector<pid_t> &pids)
{
    std::string text;
    for (std::size_t i = 0; i < pids.size() && i < 8; ++i)
        text += (i == 0 ? "" : ", ") + describe_process(pids[i]);
    if (pids.size() > 8)
        text += " and " + std::to_string(pids.size() - 8) + " more";
    return text;
}

// "" once every copy of the host program among this process's descendants
// is gone or ending; otherwise the copies left behind, named as soon as one
// is seen asleep with nothing on its way to end it.
std::string copies_left_behind(const struct stat &host)
{
    std::vector<pid_t> left;
    std::vector<pid_t> in_between;
    const bool settled = wait_until(
        [&] {
            left.clear();
            in_between.clear();
            for (const pid_t pid : descendants(getpid())) {
                const copy_state state = state_of(pid, host);
                if (state == copy_state::left_behind)
                    left.push_back(pid);
                if (state == copy_state::in_between)
                    in_between.push_back(pid);
            }
            return !left.empty() || in_between.empty();
        },
        handshake_ms);
    if (!left.empty())
        return std::to_string(left.size()) + " asleep, nothing pending: " + named(left);
    if (!settled)
        return std::to_string(in_between.size()) + " neither asleep nor ending after " +
               std::to_string(handshake_ms) + " ms: " + named(in_between);
    return "";
}

// Asleep in the kernel, interruptibly or not.
bool asleep(const process_stat &stat)
{
    return stat.state == 'S' || stat.state == 'D';
}

// Whether the host's stdout, a pipe the test does not read, comes to be
// nearly full while the host has `threads` threads and every one of them and
// every process it started sleeps: its calls wait on the full pipe, and
// nothing changes until the test acts. A pipe is full once every page of it
// is taken, and each page may have less room left than an echo needs.
bool full_and_all_asleep(const running_launch &run, std::size_t threads)
{
    const int capacity = fcntl(run.out, F_GETPIPE_SZ);
    const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    return wait_until(
        [&] {
            int queued = 0;
            if (ioctl(run.out, FIONREAD, &queued) != 0 || capacity - queued >= 2 * page)
                return false;
            const std::vector<pid_t> tids = threads_of(run.pid);
            if (tids.size() != threads)
                return false;
            for (const pid_t tid : tids)
                if (!asleep(stat_of_thread(run.pid, tid)))
                    return false;
            for (const pid_t pid : descendants(run.pid))
                if (!asleep(stat_of(pid)))
                    return false;
            return true;
        },
        full_stdout_ms);
}

// The names of what the commands left in dir, sorted: "called-0 called-1".
std::string traces_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// How the host ends.
enum class ending {
    after_its_report,            // "4 calls asleep" on stdout, then it ends itself
    by_sigkill_after_its_report, // the test kills it once it reports its calls asleep
    by_its_call,                 // its stdout has no reader: nothing to report
    by_sigterm_once_stdout_full, // the test's SIGTERM, once its 64 threads' calls all wait
};

struct ending_case {
    const char *name;
    const char *how; // library_host caller-ends HOW DIR
    stdout_kind out;
    ending ends;
    int status;             // the host's, as waitpid reports it
    bool some_commands_ran; // calls had stdout's lock before the end: traces are no fault
    int clone3_error;       // 0, or what clone3 answers: the children come from a vfork then
};

class caller_ends : public ::testing::TestWithParam<ending_case> {};

TEST_P(caller_ends, no_child_of_its_calls_outlives_it)
{
    const ending_case &row = GetParam();
    if (std::string(row.how) == "exec" && access("/bin/true", X_OK) != 0)
        GTEST_SKIP() << "no /bin/true for the host to exec";
    struct stat host_program {};
    ASSERT_EQ(stat(LIBRARY_HOST_PATH, &host_program), 0) << LIBRARY_HOST_PATH;
    temp_dir dir;
    const orphans_reaped reaped;
    launch_options options = host(both_functions[0], "caller-ends", {row.how, dir.path()});
    options.out = row.out;
    options.clone3_error = row.clone3_error;
    ASSERT_LAUNCHED(run, start_launch(options));

    if (row.ends == ending::after_its_report || row.ends == ending::by_sigkill_after_its_report) {
        ASSERT_EQ(read_line(run, handshake_ms), "4 calls asleep")
            << "the host's four calls never slept in the call";
    }
    if (row.ends == ending::by_sigkill_after_its_report) {
        ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    }
    if (row.ends == ending::by_sigterm_once_stdout_full) {
        ASSERT_TRUE(full_and_all_asleep(run, 65))
            << "the host's stdout never filled with all its 64 calling threads and their "
               "children asleep";
        ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    }
    int status = -1;
    ASSERT_TRUE(wait_for(run, &status, handshake_ms)) << "the host did not end";
    EXPECT_EQ(describe_status(status), describe_status(row.status)) << "how the host ended";

    EXPECT_EQ(copies_left_behind(host_program), "")
        << "children of the host's calls, not yet the shell, outlived it";
    EXPECT_TRUE(end_processes(child_processes(getpid())))
        << "children of the host's calls did not end when killed";
    if (!row.some_commands_ran) {
        EXPECT_EQ(traces_in(dir.path()), "")
            << "commands ran of calls that never had stdout's lock";
    }
    close_launch(run);
}

// clang-format off
const ending_case endings[] = {
    {"exit",                                  "exit",       stdout_kind::pipe,           ending::after_its_report,            W_EXITCODE(0, 0), false, 0},
    {"sigkill",                               "killed",     stdout_kind::pipe,           ending::by_sigkill_after_its_report, SIGKILL,          false, 0},
    {"exec",                                  "exec",       stdout_kind::pipe,           ending::after_its_report,            W_EXITCODE(0, 0), false, 0},
    {"sigpipe_in_the_flush",                  "flush",      stdout_kind::pipe_no_reader, ending::by_its_call,                 SIGPIPE,          false, 0},
    {"sigterm_on_a_full_stdout",              "terminated", stdout_kind::pipe,           ending::by_sigterm_once_stdout_full, SIGTERM,          true,  0},
    // Without clone3 a vfork child that is blocked in its echo must not
    // outlive its caller either.
    {"sigterm_on_a_full_stdout_without_clone3", "terminated", stdout_kind::pipe,         ending::by_sigterm_once_stdout_full, SIGTERM,          true,  ENOSYS},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, caller_ends, ::testing::ValuesIn(endings), cases::named());

} // namespace
