// SPDX-License-Identifier: MIT
// The library in the kind of program that embeds it: one with a thread that
// prints, several threads calling at once, a wide-oriented stdout, a
// file-size limit.

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"

namespace {

using cases::operator<<;

const function_case &plain = both_functions[0];

// ---------------------------------------------------------------------------
// A thread prints while the calls' commands run

// stdout's lock covers the flush and the echo, not the command: while each
// command waits (the host lets it go on only then), another thread prints a
// line. Line buffered, the line comes out at once, between the echo and the
// command's output; fully buffered, it stays in stdio's buffer, and the next
// call flushes it before its own echo, once.
struct printing_case {
    const char *name;
    const char *buffering;
    stdout_kind out;
};

class printing_thread : public ::testing::TestWithParam<printing_case> {};

TEST_P(printing_thread, prints_while_each_command_runs)
{
    const int calls = 4;
    temp_dir dir;
    launch_options options = host(plain, "printing", {GetParam().buffering, std::to_string(calls)});
    options.out = GetParam().out;
    options.out_file = dir.file("out");
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    const bool line_buffered = std::string(GetParam().buffering) == "line";
    std::string want;
    for (int k = 1; k <= calls; ++k) {
        const std::string n = std::to_string(k);
        const std::string line = "line " + n + "\n";
        want += "read -r _ <&9; echo ran-";
        want += n;
        want += "\n";
        want += line_buffered ? line : "";
        want += "ran-";
        want += n;
        want += "\n";
        want += line_buffered ? "" : line;
    }
    EXPECT_EQ(r.out, want + "failures 0\n" + returned_zero);
    EXPECT_EQ(r.err, "");
}

// clang-format off
const printing_case printing_cases[] = {
    {"line_buffered_pipe", "line", stdout_kind::pipe},
    {"fully_buffered_pipe", "full", stdout_kind::pipe},
    {"fully_buffered_file", "full", stdout_kind::file},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, printing_thread, ::testing::ValuesIn(printing_cases),
                         cases::named());

// Six threads' calls wait at once, each for its own command; the host lets
// the commands end from the last started to the first, and each time the
// call whose command ended returns, and no other. While a command ends, its
// own call's thread is in a handler of the host's, and only the other calls
// wait: a wait that could take another call's child would take it then, and
// return while its own command still ran.
TEST(concurrent_callers, each_returns_when_its_own_command_ends)
{
    const int threads = 6;
    ASSERT_LAUNCHED(r, run_launch(host(plain, "concurrent", {std::to_string(threads)})));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string want;
    for (int t = 0; t < threads; ++t)
        want +=
            "read -r _ <&" + std::to_string(3 + t) + "; echo t" + std::to_string(t) + " ended\n";
    for (int t = threads - 1; t >= 0; --t)
        want += "t" + std::to_string(t) + " ended\nreturned t" + std::to_string(t) + "\n";
    EXPECT_EQ(r.out, want + "failures 0\n" + returned_zero);
}

// ---------------------------------------------------------------------------
// A wide-oriented stdout: the echo and "error" are still written

struct wide_case {
    const char *name;
    system_shell shell;
    std::string out;
};

class wide_stdout : public ::testing::TestWithParam<wide_case> {};

TEST_P(wide_stdout, still_gets_the_lines)
{
    launch_options options = host(plain, "wide", {"echo ran"});
    options.shell = GetParam().shell;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, GetParam().out + returned_zero);
    EXPECT_EQ(r.err, "");
}

// clang-format off
const wide_case wide_cases[] = {
    {"shell_runs", system_shell::installed, "wide before\necho ran\nran\nwide after\n"},
    {"shell_cannot_start", system_shell::hidden, "wide before\necho ran\nerror\nwide after\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, wide_stdout, ::testing::ValuesIn(wide_cases), cases::named());

// ---------------------------------------------------------------------------
// A file-size limit smaller than the echo costs the echo, not the command

struct fsize_case {
    const char *name;
    bool through_program;
    int clone3_error; // 0, or what clone3 answers: the child writes the echo then
};

class file_size_limit : public ::testing::TestWithParam<fsize_case> {};

TEST_P(file_size_limit, the_command_still_runs)
{
    temp_dir dir;
    const std::string marker = dir.file("marker");
    const std::string command = "touch " + marker;
    launch_options options = GetParam().through_program
                                 ? host(plain, "exec-fsize", {"8", launcher_path(), command})
                                 : host(plain, "fsize", {"8", command});
    options.out = stdout_kind::file;
    options.out_file = dir.file("out");
    options.clone3_error = GetParam().clone3_error;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_TRUE(file_exists(marker)) << "the command did not run";
    // The host lifts the limit for its own report.
    EXPECT_EQ(read_file(options.out_file),
              command.substr(0, 8) + (GetParam().through_program ? "" : returned_zero));
}

// clang-format off
const fsize_case fsize_cases[] = {
    {"library", false, 0},
    {"program", true, 0},
    {"library_without_clone3", false, ENOSYS},
    {"program_without_clone3", true, ENOSYS},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, file_size_limit, ::testing::ValuesIn(fsize_cases), cases::named());

} // namespace
