// SPDX-License-Identifier: MIT
// The thread that creates a call's child, as the child sees it. A child in a
// pid namespace its caller made for it has its parent outside, and still
// runs the command. A child that has not exec'd yet ends, without writing or
// running anything, when that thread ends or execs, whenever that happens:
// while it waits for stdout's lock, while the echo waits on a full pipe,
// before the child has asked to die with its parent. And a caller whose
// echo waits on a full pipe can be ended by a signal, in whichever way its
// child is created.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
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

// The host's modes that check a promise themselves say "unsupported: WHY"
// where the machine forbids what they need.
#define SKIP_IF_HOST_UNSUPPORTED(out)                                                              \
    do {                                                                                           \
        const std::size_t unsupported_at = (out).find("unsupported: ");                            \
        if (unsupported_at != std::string::npos)                                                   \
            GTEST_SKIP() << (out).substr(unsupported_at);                                          \
    } while (0)

// "1234 (library_host) S, ...".
std::string named(const std::vector<pid_t> &pids)
{
    std::string text;
    for (const pid_t pid : pids)
        text += (text.empty() ? "" : ", ") + describe_process(pid);
    return text;
}

// A long output as its start and its end, with how many bytes lie between.
std::string shown(const std::string &text)
{
    if (text.size() <= 400)
        return text;
    return text.substr(0, 100) + "[... " + std::to_string(text.size() - 300) + " bytes ...]" +
           text.substr(text.size() - 200);
}

// What a full pipe's reader gets past the filler the test put in first.
std::string past_the_filler(const running_launch &run, const std::string &out)
{
    if (out.compare(0, run.filler, std::string(run.filler, 'f')) != 0)
        return "(the filler was overwritten) " + out;
    return out.substr(run.filler);
}

// What fd yields until its end of file, which comes once every process
// that holds its write end has gone: false when the test gave up first.
bool read_to_end_of_file(int fd, std::string *out)
{
    *out = read_to_end(fd, handshake_ms);
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 0) == 1 && read(fd, &byte, 1) == 0;
}

// Whether a process or one of its children is held up by its descriptor 1:
// blocked writing to it, or asleep until it takes more.
bool held_up_by_stdout(pid_t pid)
{
    if (waiting_to_write_stdout(pid, pid))
        return true;
    for (const pid_t child : child_processes(pid))
        if (blocked_writing_stdout(child, child))
            return true;
    return false;
}

// "echo command ran", made longer than the page a nearly full pipe has
// left, so that its echo waits there once that page is taken.
std::string command_that_prints(stdout_kind out)
{
    return out == stdout_kind::nearly_full_pipe ? long_echo_command("command ran")
                                                : std::string("echo command ran");
}

// ---- a pid namespace made for the caller's children ---------------------

enum class caller { program, library };

struct namespace_case {
    const char *name;
    caller who;
    const char *threads; // library_host pid-namespace-status THREADS COMMAND
    int clone3_error;    // 0, or what clone3 answers: the child then comes from a vfork
};

class children_in_a_new_pid_namespace : public ::testing::TestWithParam<namespace_case> {};

// A caller that made a new pid namespace for its children, as unshare --pid
// without --fork leaves one, is outside it: its child is pid 1 there, and
// has no parent it can name. The command runs all the same, after its echo,
// as it does when sh -c starts it there, and its status is the command's.
TEST_P(children_in_a_new_pid_namespace, run_the_command_as_sh_does)
{
    const namespace_case &row = GetParam();
    launch_options oracle_options =
        host(both_functions[0], "exec-in-pid-namespace", {"/bin/sh", "-c", "sh -c \"echo hi\""});
    oracle_options.clone3_error = row.clone3_error;
    ASSERT_LAUNCHED(oracle, run_launch(oracle_options));
    SKIP_IF_HOST_UNSUPPORTED(oracle.out);
    ASSERT_EQ(oracle.out, "hi\n") << "sh itself, in the namespace";

    launch_options options =
        row.who == caller::program
            ? host(both_functions[0], "exec-in-pid-namespace", {launcher_path(), "echo hi"})
            : host(both_functions[0], "pid-namespace-status", {row.threads, "echo hi"});
    options.clone3_error = row.clone3_error;
    ASSERT_LAUNCHED(r, run_launch(options));
    SKIP_IF_HOST_UNSUPPORTED(r.out);
    if (row.who == caller::program) {
        EXPECT_EQ(r.out, "echo hi\n" + oracle.out);
        EXPECT_EQ(describe_status(r.status), describe_status(oracle.status));
    } else {
        EXPECT_EQ(r.out, "echo hi\n" + oracle.out + "status: " + describe_status(oracle.status) +
                             "\n" + returned_zero);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    }
    EXPECT_EQ(r.err, "");
}

// clang-format off
const namespace_case namespace_cases[] = {
    {"program",                 caller::program, nullptr,           0},
    {"program_without_clone3",  caller::program, nullptr,           ENOSYS},
    {"library_alone",           caller::library, "alone",           0},
    {"library_beside_a_thread", caller::library, "beside-a-thread", 0},
    {"library_without_clone3",  caller::library, "alone",           ENOSYS},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, children_in_a_new_pid_namespace,
                         ::testing::ValuesIn(namespace_cases), cases::named());

// ---- the creating thread execs before the child has ---------------------

// How much of the call's echo may come before the exec.
enum class echo_before_exec {
    none,
    // What a nearly full pipe took of a command line longer than its free
    // page: a part, never all of it.
    part,
    // All of it, or none: a caller may write it before it creates a vfork
    // child, or leave it to the child.
    whole,
};

struct creator_exec_case {
    const char *name;
    const char *when; // library_host exec-during-call WHEN PATH COMMAND
    // A pipe; a full pipe, with a short command line; or a nearly full
    // pipe, with one longer than the page it has free.
    stdout_kind out;
    // no_clone3: the child comes from a vfork; no_futex_waitv: it is made
    // at once and writes the echo itself.
    fault inject;
    // The test sends SIGUSR1, on which the host execs, once its call waits
    // on its stdout; it drains the pipe only once the exec is done.
    bool signalled_by_test;
    echo_before_exec echo;
};

class a_thread_execs_during_a_call : public ::testing::TestWithParam<creator_exec_case> {};

// Whatever the host is doing when one of its threads execs, the program it
// becomes (library_host check-children) inherits no child that still runs
// the host's program and none that has run the command: it reaps every
// child it inherited, each of which must end by itself, and says "as
// promised". The command's output never comes, nor any of the echo that
// was not out before the exec.
TEST_P(a_thread_execs_during_a_call, leaves_no_child_that_has_not_execd_and_runs_nothing)
{
    const creator_exec_case &row = GetParam();
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const orphans_reaped reaped;
    const std::string command = command_that_prints(row.out);
    launch_options options =
        host(both_functions[0], "exec-during-call", {row.when, LIBRARY_HOST_PATH, command});
    options.out = row.out;
    options.inject = row.inject;
    ASSERT_LAUNCHED(run, start_launch(options));

    if (row.signalled_by_test) {
        ASSERT_TRUE(wait_until([&] { return held_up_by_stdout(run.pid); }, handshake_ms))
            << "the call never waited on the full pipe: " << named(descendants(getpid()));
        ASSERT_EQ(kill(run.pid, SIGUSR1), 0);
        ASSERT_EQ(read_until(run.err, "exec'd\n", handshake_ms), "exec'd\n")
            << "the host never exec'd from its handler while its call waited on the full pipe";
    }
    std::string out;
    EXPECT_TRUE(read_to_end_of_file(run.out, &out))
        << "the host's stdout was still open after " << handshake_ms
        << " ms: " << named(descendants(getpid()));
    int status = -1;
    ASSERT_TRUE(wait_for(run, &status, handshake_ms)) << "the host did not end:\n" << shown(out);
    if (row.out != stdout_kind::pipe)
        out = past_the_filler(run, out);
    SKIP_IF_HOST_UNSUPPORTED(out);
    EXPECT_TRUE(exited_with(status, 0)) << shown(out);

    const std::string verdict = "as promised\n" + returned_zero;
    const std::string echo = command + "\n";
    const bool verdict_last =
        out.size() >= verdict.size() &&
        out.compare(out.size() - verdict.size(), verdict.size(), verdict) == 0;
    const std::string before = verdict_last ? out.substr(0, out.size() - verdict.size()) : out;
    const bool part_of_echo =
        before.size() < echo.size() && echo.compare(0, before.size(), before) == 0;
    const bool allowed = row.echo == echo_before_exec::whole  ? before.empty() || before == echo
                         : row.echo == echo_before_exec::part ? part_of_echo
                                                              : before.empty();
    EXPECT_TRUE(verdict_last && allowed)
        << "no child that has not exec'd may be left, the command's output may not come, nor "
           "any of the echo that was not out before the exec; "
        << out.size() << " bytes came:\n"
        << shown(out);
    EXPECT_EQ(named(child_processes(getpid())), "") << "left behind by the host";
    close_launch(run);
}

// clang-format off
const creator_exec_case creator_execs[] = {
    // The calling thread execs from a handler while its call waits for
    // stdout's lock, which another thread holds, with its child created.
    {"calling_thread_while_the_child_waits_for_stdouts_lock", "locked-out",       stdout_kind::pipe,             fault::none,      false, echo_before_exec::none},
    // The only thread execs from a handler while its call waits for the
    // pipe to take the echo ...
    {"only_thread_while_the_echo_waits_on_a_full_pipe",       "echo-waits",       stdout_kind::full_pipe,        fault::none,      true,  echo_before_exec::none},
    {"only_thread_while_the_echo_waits_without_clone3",       "echo-waits",       stdout_kind::full_pipe,        fault::no_clone3, true,  echo_before_exec::none},
    // ... or the rest of it, once the pipe has taken its first page.
    {"only_thread_while_the_echo_waits_after_a_page",         "echo-waits",       stdout_kind::nearly_full_pipe, fault::none,      true,  echo_before_exec::part},
    {"only_thread_while_the_echo_waits_without_futex_waitv",  "echo-waits",       stdout_kind::full_pipe,        fault::no_futex_waitv, true, echo_before_exec::none},
    // A child made at once writes the rest itself, after the exec (see BUGS
    // in run_shell_command(3)), and then ends without running the command.
    {"only_thread_after_a_page_without_futex_waitv",          "echo-waits",       stdout_kind::nearly_full_pipe, fault::no_futex_waitv, true, echo_before_exec::whole},
    // (Without clone3 the child made with CLONE_VFORK writes such an echo
    // itself, with its caller suspended: see BUGS in run_shell_command(3).)
    // Another thread execs once the child exists and before its
    // prctl(PR_SET_PDEATHSIG) has been made, while the call waits for
    // stdout's lock, which the exec'ing thread holds ...
    {"other_thread_before_the_childs_prctl",                  "prctl-locked-out", stdout_kind::pipe,             fault::none,      false, echo_before_exec::none},
    // ... or while the caller is suspended in its vfork.
    {"other_thread_before_the_vfork_childs_prctl",            "prctl",            stdout_kind::pipe,             fault::no_clone3, false, echo_before_exec::whole},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, a_thread_execs_during_a_call, ::testing::ValuesIn(creator_execs),
                         cases::named());

// ---- a signal to a caller whose echo waits ------------------------------

struct waiting_echo_case {
    const char *name;
    const char *mode; // library_host MODE COMMAND
    int clone3_error; // 0, or what clone3 answers: the child then comes from a vfork
    // full_pipe, with a short command line; or nearly_full_pipe, with one
    // longer than the page the pipe has free: its echo waits once that page
    // is taken.
    stdout_kind out;
};

class sigterm_to_a_caller_whose_echo_waits : public ::testing::TestWithParam<waiting_echo_case> {};

// Whether signal sig is pending for a process (as kill(2) leaves it) and
// blocked by each of its threads: nothing ends the process by it until one
// of them unblocks it.
bool holds_blocked(pid_t pid, int sig)
{
    const std::uint64_t bit = signal_bits({sig});
    const std::string status = proc_text(proc_path(pid, "status"));
    if (status.empty() || (status_mask(status, "ShdPnd") & bit) == 0)
        return false;
    const std::vector<pid_t> threads = threads_of(pid);
    for (const pid_t tid : threads) {
        const std::string thread_status =
            proc_text(proc_path(pid, "task/" + std::to_string(tid) + "/status"));
        if (thread_status.empty() || (status_mask(thread_status, "SigBlk") & bit) == 0)
            return false;
    }
    return !threads.empty();
}

// SIGTERM ends a caller whose echo waits on a full pipe, at once, and the
// command never runs: once the pipe is drained, nothing comes out of it but
// what the pipe took of the echo before it was full.
TEST_P(sigterm_to_a_caller_whose_echo_waits, ends_it_at_once_and_runs_nothing)
{
    const waiting_echo_case &row = GetParam();
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const orphans_reaped reaped;
    const std::string command = command_that_prints(row.out);
    launch_options options = host(both_functions[0], row.mode, {command});
    options.out = row.out;
    options.clone3_error = row.clone3_error;
    ASSERT_LAUNCHED(run, start_launch(options));
    ASSERT_TRUE(wait_until([&] { return held_up_by_stdout(run.pid); }, handshake_ms))
        << "the call never waited on the full pipe: " << named(descendants(getpid()));

    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    int status = -1;
    bool ended = false;
    bool held = false;
    (void)wait_until(
        [&] {
            ended = waitpid(run.pid, &status, WNOHANG) == run.pid;
            held = !ended && holds_blocked(run.pid, SIGTERM);
            return ended || held;
        },
        handshake_ms);
    EXPECT_TRUE(ended) << (held ? "the host holds SIGTERM blocked while its echo waits"
                                : "the host did not end on SIGTERM");
    if (ended)
        run.owner.release(run.pid);

    std::string out;
    EXPECT_TRUE(read_to_end_of_file(run.out, &out))
        << "the host's stdout was still open after " << handshake_ms
        << " ms: " << named(descendants(getpid()));
    out = past_the_filler(run, out);
    if (!ended) {
        ASSERT_TRUE(wait_for(run, &status, handshake_ms)) << "the host did not end:\n"
                                                          << shown(out);
    }
    EXPECT_TRUE(killed_by(status, SIGTERM));
    const std::string echo = command + "\n";
    EXPECT_TRUE(out.size() < echo.size() && echo.compare(0, out.size(), out) == 0)
        << "neither the whole echo nor the command's output may come, only what the pipe took "
           "of the echo; "
        << out.size() << " bytes came:\n"
        << shown(out);
    close_launch(run);
}

// clang-format off
const waiting_echo_case waiting_echoes[] = {
    {"vfork_child",                        "plain",        ENOSYS, stdout_kind::full_pipe},
    {"held_child",                         "thread-after", 0,      stdout_kind::full_pipe},
    {"direct_child",                       "plain",        0,      stdout_kind::full_pipe},
    {"held_child_with_a_page_free",        "thread-after", 0,      stdout_kind::nearly_full_pipe},
    {"direct_child_with_a_page_free",      "plain",        0,      stdout_kind::nearly_full_pipe},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, sigterm_to_a_caller_whose_echo_waits,
                         ::testing::ValuesIn(waiting_echoes), cases::named());

} // namespace
