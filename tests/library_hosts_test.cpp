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

// How often each line occurs, for lines with one of the prefixes; any other
// line is collected in *stray.
std::map<std::string, int> count_lines(const std::string &text,
                                       const std::vector<std::string> &prefixes,
                                       std::vector<std::string> *stray)
{
    std::map<std::string, int> counts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool known = false;
        for (const std::string &prefix : prefixes)
            known = known || line.rfind(prefix, 0) == 0;
        if (known)
            ++counts[line];
        else
            stray->push_back(line);
    }
    return counts;
}

int count_of(const std::map<std::string, int> &counts, const std::string &line)
{
    const auto it = counts.find(line);
    return it == counts.end() ? 0 : it->second;
}

// The last lines of a host's report: "printed N" (or another count), then
// "failures F" and the closing line.
std::string report_tail(const std::string &out)
{
    const std::size_t at = out.rfind("\nfailures ");
    return at == std::string::npos ? out : out.substr(at + 1);
}

// ---------------------------------------------------------------------------
// A thread prints lines while another calls: everything appears once

struct printing_case {
    const char *name;
    const char *buffering;
    stdout_kind out;
};

class printing_thread : public ::testing::TestWithParam<printing_case> {};

TEST_P(printing_thread, every_line_appears_once_and_every_echo_on_a_line_of_its_own)
{
    const int calls = 60;
    temp_dir dir;
    launch_options options = host(plain, "printing", {GetParam().buffering, std::to_string(calls)});
    options.out = GetParam().out;
    options.out_file = dir.file("out");
    ASSERT_LAUNCHED(r, run_launch(options));
    ASSERT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(report_tail(r.out), "failures 0\n" + returned_zero);

    const std::string printed_prefix = "printed ";
    const std::size_t at = r.out.rfind("\n" + printed_prefix);
    ASSERT_NE(at, std::string::npos) << report_tail(r.out);
    const unsigned long printed =
        std::strtoul(r.out.c_str() + at + 1 + printed_prefix.size(), nullptr, 10);
    std::vector<std::string> stray;
    const auto counts = count_lines(r.out.substr(0, at + 1), {"line ", "echo ran-"}, &stray);
    std::vector<std::string> stray_on_stderr;
    const auto ran = count_lines(r.err, {"ran-"}, &stray_on_stderr);
    EXPECT_EQ(stray_on_stderr.size(), 0U) << r.err;
    EXPECT_EQ(stray.size(), 0U) << "first stray line: " << (stray.empty() ? "" : stray.front());
    int duplicated = 0, missing = 0;
    for (unsigned long n = 0; n < printed; ++n) {
        const int seen = count_of(counts, "line " + std::to_string(n));
        missing += seen == 0;
        duplicated += seen > 1;
    }
    EXPECT_EQ(duplicated, 0) << "lines of the printing thread written more than once";
    EXPECT_EQ(missing, 0) << "lines of the printing thread lost";
    for (int k = 0; k < calls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        EXPECT_EQ(count_of(counts, "echo ran-" + std::to_string(k) + " >&2"), 1)
            << "the echo, once, on a line of its own";
        EXPECT_EQ(count_of(ran, "ran-" + std::to_string(k)), 1) << "the command's output, once";
    }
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

// Each thread's wait returns its own child: a wait that took another's would
// leave that one failing with ECHILD.
TEST(concurrent_callers, each_gets_zero_and_its_own_output)
{
    const int threads = 8, calls = 25;
    ASSERT_LAUNCHED(
        r, run_launch(host(plain, "concurrent", {std::to_string(threads), std::to_string(calls)})));
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(report_tail(r.out), "failures 0\n" + returned_zero);
    std::vector<std::string> stray;
    const auto counts = count_lines(r.out, {"echo t", "t", "done t", "failures ", "rc="}, &stray);
    EXPECT_EQ(stray.size(), 0U) << "first stray line: " << (stray.empty() ? "" : stray.front());
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < calls; ++k) {
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(k);
            SCOPED_TRACE(id);
            EXPECT_EQ(count_of(counts, "echo " + id), 1);
            EXPECT_EQ(count_of(counts, id), 1);
            EXPECT_EQ(count_of(counts, "done " + id), 1);
        }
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
