// SPDX-License-Identifier: MIT
// The runner called by the kind of program that embeds it: one with threads
// that print, several threads calling at once, a wide-oriented stdout, a
// file-size limit, a signal handler of its own.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "launch.h"
#include "proc_status.h"

namespace {

// Runs a helper program that calls the runner in some awkward setting, and checks from outside
// what came of it. A test builds its options with caller(), whose first argument picks the
// helper's mode, then sets what the case varies: the kind of stdout, a hidden shell or an injected
// fault. run_launch takes the helper from start to end; the signal test uses start_launch and
// finish_launch instead, since it has to act while the helper is running. Results are judged by
// exit status, by the "failures 0" line on stderr, and by stdout, compared whole or counted line
// by line where threads make the order unpredictable.
launch_options caller(const std::vector<std::string> &args)
{
    launch_options options;
    options.program = THREADED_CALLER_PATH;
    // The program's path is argv[0], so the mode arrives as argv[1] and its parameters follow.
    options.argv = {THREADED_CALLER_PATH};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return options;
}

// Splits at newlines and drops them: "a\n\nb\n" gives "a", "" and "b". A last line without a
// newline is still returned, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How often each line occurs, for lines with the given prefix; any other line
// is collected in *stray.
std::map<std::string, int> count_lines(const std::string &text,
                                       const std::vector<std::string> &prefixes,
                                       std::vector<std::string> *stray)
{
    std::map<std::string, int> counts;
    for (const std::string &line : lines_of(text)) {
        bool known = false;
        // rfind with position 0 can match only at the very start, so this is a starts-with test
        // that does not search the rest of the line.
        for (const std::string &prefix : prefixes)
            known = known || line.rfind(prefix, 0) == 0;
        if (known)
            ++counts[line];
        else
            stray->push_back(line);
    }
    return counts;
}

// ---------------------------------------------------------------------------
// A thread prints lines while another calls: everything appears once

struct printing_case {
    const char *name;
    // Handed to the helper unchanged as the argument after its mode.
    const char *buffering;
    stdout_kind out;
};

// googletest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const printing_case &c, std::ostream *os)
{
    *os << c.name;
}

class printing_thread : public ::testing::TestWithParam<printing_case> {};

TEST_P(printing_thread, every_line_appears_once_and_every_echo_on_a_line_of_its_own)
{
    const int calls = 60;
    temp_dir dir;
    launch_options options = caller({"printing", GetParam().buffering, std::to_string(calls)});
    options.out = GetParam().out;
    // Set for each row, but read back only when stdout is a file; for a pipe the output comes in
    // r.out.
    options.out_file = dir.file("out");
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    ASSERT_TRUE(exited_with(r.status, 0));
    // A search, not a comparison of the whole text, because stderr also holds the "printed N" line
    // that is parsed below.
    ASSERT_NE(r.err.find("failures 0\n"), std::string::npos) << r.err;
    const std::string out = options.out == stdout_kind::file ? read_file(options.out_file) : r.out;

    const std::string printed_prefix = "printed ";
    ASSERT_EQ(r.err.rfind(printed_prefix, 0), 0U) << r.err;
    char *end = nullptr;
    // The helper itself says how many lines its thread printed, and the loop below takes its range
    // from that. With "printed 120\n" strtoul gives 120 and leaves end at the newline; anything
    // else after the digits fails the next check.
    const unsigned long printed = std::strtoul(r.err.c_str() + printed_prefix.size(), &end, 10);
    ASSERT_EQ(*end, '\n') << r.err;
    std::vector<std::string> stray;
    const auto counts = count_lines(out, {"line ", "echo ran-", "ran-"}, &stray);
    EXPECT_EQ(stray.size(), 0U) << "first stray line: " << (stray.empty() ? "" : stray.front());
    int duplicated = 0, missing = 0;
    for (unsigned long n = 0; n < printed; ++n) {
        const auto it = counts.find("line " + std::to_string(n));
        // The comparison adds 0 or 1. Lines are totalled here and checked after the loop, so a
        // lost block of output gives one failure and not one for each line.
        missing += it == counts.end();
        duplicated += it != counts.end() && it->second > 1;
    }
    EXPECT_EQ(duplicated, 0) << "lines of the printing thread written more than once";
    EXPECT_EQ(missing, 0) << "lines of the printing thread lost";
    for (int k = 0; k < calls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        const auto echo = counts.find("echo ran-" + std::to_string(k));
        const auto ran = counts.find("ran-" + std::to_string(k));
        EXPECT_TRUE(echo != counts.end() && echo->second == 1)
            << "the echo, once, on a line of its own";
        EXPECT_TRUE(ran != counts.end() && ran->second == 1) << "the command's output, once";
    }
}

const printing_case printing_cases[] = {
    {"line_buffered_pipe", "line", stdout_kind::pipe},
    {"fully_buffered_pipe", "full", stdout_kind::pipe},
    {"fully_buffered_file", "full", stdout_kind::file},
};

// The row's name becomes the end of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(table, printing_thread, ::testing::ValuesIn(printing_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Each thread's wait returns its own child: a wait that took another's would
// leave that one failing with ECHILD.
TEST(concurrent_callers, each_gets_zero_and_its_own_output)
{
    // 200 calls in all, each expected to leave three lines on stdout: its echo, its command's
    // output and a "done" line.
    const int threads = 8, calls = 25;
    const launch_result r =
        run_launch(caller({"concurrent", std::to_string(threads), std::to_string(calls)}));
    ASSERT_EQ(r.setup_error, "");
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "failures 0\n");
    std::vector<std::string> stray;
    const auto counts = count_lines(r.out, {"echo t", "t", "done t"}, &stray);
    EXPECT_EQ(stray.size(), 0U);
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < calls; ++k) {
            // Thread 3's call 7 has the id "t3-7", so no two calls share a line and output that
            // went missing can be traced to its call.
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(k);
            SCOPED_TRACE(id);
            // The map is const, which rules out operator[]; a line that never came counts as 0 and
            // fails here, where at() alone would throw.
            EXPECT_EQ(counts.count("echo " + id) ? counts.at("echo " + id) : 0, 1);
            EXPECT_EQ(counts.count(id) ? counts.at(id) : 0, 1);
            EXPECT_EQ(counts.count("done " + id) ? counts.at("done " + id) : 0, 1);
        }
}

// ---------------------------------------------------------------------------
// A wide-oriented stdout: the echo and "error" are still written

struct wide_case {
    const char *name;
    bool hide_shell;
    // The whole of stdout, in order, with the helper's own wide lines before and after the call.
    std::string out;
};

void PrintTo(const wide_case &c, std::ostream *os)
{
    *os << c.name;
}

class wide_stdout : public ::testing::TestWithParam<wide_case> {};

TEST_P(wide_stdout, still_gets_the_lines)
{
    launch_options options = caller({"wide", "echo ran"});
    options.hide_shell = GetParam().hide_shell;
    const launch_result r = run_launch(options);
    // Must come before the checks, so that a machine that cannot provide the setup skips the test
    // and does not fail it.
    SKIP_IF_MACHINE_FORBIDS(r);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "failures 0\n");
}

// The rows differ in one line only: "error" stands where the command's "ran" would be. The echo
// and both wide lines stay.
const wide_case wide_cases[] = {
    {"shell_runs", false, "wide before\necho ran\nran\nwide after\n"},
    {"shell_cannot_start", true, "wide before\necho ran\nerror\nwide after\n"},
};

INSTANTIATE_TEST_SUITE_P(table, wide_stdout, ::testing::ValuesIn(wide_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// A file-size limit smaller than the echo costs the echo, not the command

struct fsize_case {
    const char *name;
    bool through_program;
};

void PrintTo(const fsize_case &c, std::ostream *os)
{
    *os << c.name;
}

class file_size_limit : public ::testing::TestWithParam<fsize_case> {};

TEST_P(file_size_limit, the_command_still_runs)
{
    temp_dir dir;
    const std::string marker = dir.file("marker");
    // The command proves that it ran by creating an empty file. That writes no bytes, so the size
    // limit it inherits does not stop it.
    const std::string command = "touch " + marker;
    // Both modes get a limit of 8 bytes; exec-fsize is also given the launcher's path, to go
    // through the program and not the library.
    launch_options options = GetParam().through_program
                                 ? caller({"exec-fsize", "8", launcher_path(), command})
                                 : caller({"fsize", "8", command});
    // A file-size limit acts on regular files and not on pipes, so stdout has to be a file here.
    options.out = stdout_kind::file;
    options.out_file = dir.file("out");
    const launch_result r = run_launch(options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_TRUE(file_exists(marker)) << "the command did not run";
    // The echo is cut at the limit: the six characters of "touch " and the first two of the
    // marker's path.
    EXPECT_EQ(read_file(options.out_file), command.substr(0, 8));
    if (!GetParam().through_program) {
        EXPECT_EQ(r.err, "failures 0\n");
    }
}

const fsize_case fsize_cases[] = {
    {"library", false},
    {"program", true},
};

INSTANTIATE_TEST_SUITE_P(table, file_size_limit, ::testing::ValuesIn(fsize_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// The caller's handlers never run in the child

std::vector<pid_t> children_of(pid_t pid)
{
    // The kernel keeps this list per thread, so the path with pid twice shows only children made
    // by the main thread. The pids are separated by spaces; an empty result means that there are
    // none yet.
    std::vector<pid_t> children;
    std::istringstream in(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

// Both ways of creating the child: clone3, whose kernel resets the handlers,
// and clone, after which the child resets them itself, whether clone3 was
// missing (ENOSYS) or refused (EPERM).
class caller_handler : public ::testing::TestWithParam<fault> {};

INSTANTIATE_TEST_SUITE_P(creation, caller_handler,
                         ::testing::Values(fault::none, fault::no_clone3, fault::clone3_refused),
                         [](const auto &tp) {
                             // A fault added to the values above needs a name here too: it would
                             // otherwise fall through to "clone_after_eperm" as well, and
                             // googletest rejects duplicate names.
                             return std::string(tp.param == fault::none ? "clone3"
                                                : tp.param == fault::no_clone3
                                                    ? "clone"
                                                    : "clone_after_eperm");
                         });

TEST_P(caller_handler, does_not_run_in_the_child_while_its_echo_blocks)
{
    launch_options options = caller({"handler", "echo after"});
    options.inject = GetParam();
    ASSERT_LAUNCHED(run, start_launch(options));

    // The caller filled its stdout pipe: its child now waits to write the
    // echo, still in the caller's image.
    std::vector<pid_t> children;
    // The steady clock keeps the ten seconds right even if the system time is changed. When they
    // run out, the list is still empty and the size check below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((children = children_of(run.pid)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(children.size(), 1U) << "the caller made no child";
    // SIGWINCH is ignored by default, so a child whose handlers were reset lives through it and
    // can still write its echo and run the command.
    ASSERT_EQ(kill(children.front(), SIGWINCH), 0);
    // Leaves time for a handler in the child to run and write its message before the caller gets
    // the signal too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The same signal to the caller shows that the handler is live.
    ASSERT_EQ(kill(run.pid, SIGWINCH), 0);

    const launch_result r = finish_launch(run);
    EXPECT_TRUE(exited_with(r.status, 0));
    // Compared whole: the first line shows that the handler was installed, and one more line from
    // the child would fail the test.
    EXPECT_EQ(r.err, "handler ran in the caller\nfailures 0\n");
    const std::string tail = "echo after\nafter\n";
    // Without this, a shorter output would make the unsigned subtraction below wrap round, and
    // substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // The helper fills the pipe with NUL bytes, and nothing else may come before the 17-byte tail.
    // With 65536 of them the output is 65553 bytes long and its first other byte is at 65536.
    EXPECT_EQ(r.out.find_first_not_of('\0'), r.out.size() - tail.size());
}

// What an exec gives them: default, not ignored, whatever the C library had
// installed for its own use in the caller.
TEST_P(caller_handler, the_c_library_signals_reach_the_command_at_default)
{
    if (GetParam() == fault::clone3_refused)
        GTEST_SKIP() << "glibc's pthread_create fails when clone3 is refused with EPERM, so the "
                        "caller cannot start the thread whose cancellation installs the signals";
    // grep reads its own status, after the shell's exec and its own. An ignored signal stays
    // ignored across an exec, so one that the child left ignored would still show here.
    launch_options options = caller({"cancelled", "grep -E '^Sig(Ign|Cgt)' /proc/self/status"});
    options.inject = GetParam();
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.err, "failures 0\n");
    // Signal n is bit n-1 of these masks, so 32 and 33 are bits 31 and 32, and the second needs a
    // type wider than 32 bits.
    const std::uint64_t library_signals = signal_bits({32, 33});
    // Only these two bits are tested; other signals may be ignored, for instance because the
    // test's own environment passed them on that way.
    EXPECT_EQ(status_mask(r.out, "SigIgn") & library_signals, 0U) << r.out;
    EXPECT_EQ(status_mask(r.out, "SigCgt") & library_signals, 0U) << r.out;
}

} // namespace
