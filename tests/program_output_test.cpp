// SPDX-License-Identifier: MIT
// The program's output: the echo and then the command, handed to the shell
// unchanged whatever its bytes, and a standard output that cannot be written.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "launch.h"
#include "proc_status.h"

namespace {

using cases::operator<<;

// ---------------------------------------------------------------------------
// The echo, and the command handed to the shell unchanged

// The command line handed to the shell unchanged, byte for byte, whatever
// it holds, and only the first argument.
struct echo_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

class echo_and_run : public ::testing::TestWithParam<echo_case> {};

TEST_P(echo_and_run, writes_the_command_line_then_runs_it)
{
    const echo_case &c = GetParam();
    launch_options options;
    options.argv = launcher_argv(c.args);
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    // Some outputs are 128 KiB: a difference is told by its place.
    const auto differs = static_cast<std::size_t>(
        std::mismatch(r.out.begin(), r.out.end(), c.out.begin(), c.out.end()).first -
        r.out.begin());
    EXPECT_TRUE(r.out == c.out) << "got " << r.out.size() << " bytes, want " << c.out.size()
                                << "; they differ from byte " << differs << ": \""
                                << r.out.substr(differs, 40) << "\" for \""
                                << c.out.substr(differs, 40) << "\"";
    EXPECT_EQ(r.err, c.err);
}

// A command line given alone: echoed, then followed by its output.
echo_case echoed_and_run(const char *name, const std::string &command, const std::string &output)
{
    return {name, {command}, command + "\n" + output, ""};
}

echo_case longest_argument()
{
    // The kernel takes one argument of up to 131072 bytes with its NUL.
    const std::string payload(131071 - 5, 'a');
    return echoed_and_run("longest_argument", "echo " + payload, payload + "\n");
}

echo_case every_byte_value()
{
    std::string bytes;
    for (int b = 1; b <= 255; ++b)
        bytes += static_cast<char>(b);
    return echoed_and_run("every_byte_1_to_255", "cat <<'EOF'\n" + bytes + "\nEOF", bytes + "\n");
}

// clang-format off
const echo_case echo_cases[] = {
    {"exit_status_not_passed_on",                        {"exit 3"},                                                       "exit 3\n",                                                        ""},
    {"killed_command_still_success",                     {"kill -KILL $$"},                                                "kill -KILL $$\n",                                                 ""},
    {"empty_command_line",                               {""},                                                             "\n",                                                              ""},
    {"pipeline",                                         {"printf 'a\\nb\\n' | tr ab xy"},                                 "printf 'a\\nb\\n' | tr ab xy\nx\ny\n",                            ""},
    {"redirections",                                     {"echo out; echo err >&2; echo gone >/dev/null; cat </dev/null"}, "echo out; echo err >&2; echo gone >/dev/null; cat </dev/null\nout\n", "err\n"},
    {"semicolons",                                       {"echo 1; echo 2;echo 3"},                                        "echo 1; echo 2;echo 3\n1\n2\n3\n",                                ""},
    {"embedded_newline",                                 {"echo 1\necho 2"},                                               "echo 1\necho 2\n1\n2\n",                                          ""},
    {"trailing_newline_kept",                            {"echo x\n"},                                                     "echo x\n\nx\n",                                                   ""},
    {"only_first_argument_runs",                         {"echo first", "echo second", "third"},                           "echo first\nfirst\n",                                             ""},
    {"words_are_not_split_or_expanded_before_the_shell", {"  echo   \"$0\"   '$HOME'  \\*  "},                             "  echo   \"$0\"   '$HOME'  \\*  \n/bin/sh $HOME *\n",               ""},
    {"percent_and_backslash_not_formatted",              {"printf '%%s|\\\\n' x"},                                         "printf '%%s|\\\\n' x\n%s|\\n",                                    ""},
    longest_argument(),
    every_byte_value(),
    echoed_and_run("invalid_utf8", "printf '\\303\\050 \\377'; echo '\xc3\x28 \xff'", "\xc3\x28 \xff\xc3\x28 \xff\n"),
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, echo_and_run, ::testing::ValuesIn(echo_cases), cases::named());

// With a file or a pipe on standard output a buffered echo would come late:
// it must leave the child before the shell writes anything.
class echo_first : public ::testing::TestWithParam<stdout_kind> {};

TEST_P(echo_first, precedes_the_command_output)
{
    temp_dir dir;
    launch_options options;
    options.argv = launcher_argv({"echo after; printf again"});
    options.out = GetParam();
    options.out_file = dir.file("out");
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, "echo after; printf again\nafter\nagain");
}

INSTANTIATE_TEST_SUITE_P(stdout, echo_first,
                         ::testing::Values(stdout_kind::pipe, stdout_kind::file,
                                           stdout_kind::full_pipe),
                         cases::named());

// An echo longer than the pipe holds is written in parts when a stop and a
// continue interrupt it; the rest must follow, not be dropped. The launcher
// and its child are both stopped and continued, since either may be the one
// that writes.
TEST(echo_in_parts, is_written_whole_after_a_stop_and_continue)
{
    SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED();
    const std::string payload(130000, 'a');
    launch_options options;
    options.argv = launcher_argv({"echo " + payload});
    ASSERT_LAUNCHED(run, start_launch(options));
    const pid_t child = child_asleep_before_exec(run.pid);
    bool stopped = false;
    if (child > 0) {
        kill(run.pid, SIGSTOP);
        kill(child, SIGSTOP);
        stopped = wait_until(
            [&] { return stat_of(child).state == 'T' && stat_of(run.pid).state == 'T'; }, 5000);
        kill(child, SIGCONT);
        kill(run.pid, SIGCONT);
    }
    const launch_result r = finish_launch(run);
    ASSERT_GT(child, 0) << "no child of the launcher was seen before its exec";
    ASSERT_TRUE(stopped) << "the launcher and its child never stopped";
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_TRUE(r.out == "echo " + payload + "\n" + payload + "\n")
        << r.out.size() << " bytes instead of " << 2 * payload.size() + 7;
}

// A command line that looks like an option is still a command line: with a
// program of that name first in PATH, that program runs.
class option_like : public ::testing::TestWithParam<const char *> {};

TEST_P(option_like, is_run_as_a_command)
{
    temp_dir dir;
    const std::string name = GetParam();
    const std::string script = dir.file(name);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho ran " << name << "\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    launch_options options;
    options.argv = launcher_argv({name});
    options.replace_env = true;
    options.env = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, name + "\nran " + name + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(names, option_like,
                         ::testing::Values("-x", "--help", "--", "-c", "+x", "-"), cases::named());

// ---------------------------------------------------------------------------
// Standard output that cannot be written: the command must run all the same,
// with SIGPIPE at its default, and the launcher reports success.

struct hostile_out_case {
    const char *name;
    stdout_kind out;
    std::vector<int> blocked;
};

class hostile_stdout : public ::testing::TestWithParam<hostile_out_case> {};

TEST_P(hostile_stdout, command_still_runs)
{
    const hostile_out_case &c = GetParam();
    temp_dir dir;
    launch_options options;
    // The marker appears only once the shell has run to the end of the line.
    options.argv = launcher_argv({"cat /proc/self/status >" + dir.file("status") + " && mv " +
                                  dir.file("status") + " " + dir.file("marker")});
    options.out = c.out;
    options.blocked = c.blocked;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    ASSERT_TRUE(file_exists(dir.file("marker"))) << "the command never ran to its end";
    EXPECT_TRUE(same_signals(status_mask(read_file(dir.file("marker")), "SigIgn"), 0))
        << "what the command ignores";
    EXPECT_EQ(r.err, "");
}

// clang-format off
const hostile_out_case hostile_out_cases[] = {
    {"pipe_without_reader", stdout_kind::pipe_no_reader, {}},
    {"pipe_without_reader_sigpipe_blocked", stdout_kind::pipe_no_reader, {SIGPIPE}},
    {"descriptor_closed", stdout_kind::closed, {}},
    {"dev_full", stdout_kind::dev_full, {}},
    {"open_for_reading_only", stdout_kind::read_end_of_pipe, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, hostile_stdout, ::testing::ValuesIn(hostile_out_cases),
                         cases::named());

// A file-size limit below the echo's length: the echo stops at the limit and
// the command runs with SIGXFSZ at its default. The command writes no file
// (the limit is its too): it names a directory after what it ignores.
TEST(hostile_stdout_file, beyond_its_size_limit_costs_the_echo_not_the_command)
{
    temp_dir dir;
    const std::string command =
        "mkdir " + dir.file("ignores-") + "$(grep ^SigIgn /proc/self/status | cut -f2)";
    launch_options options;
    options.argv = launcher_argv({command});
    options.out = stdout_kind::file;
    options.out_file = dir.file("out");
    options.file_size_limit = 8;
    ASSERT_LAUNCHED(r, run_launch(options));
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out, command.substr(0, 8));
    EXPECT_TRUE(file_exists(dir.file("ignores-0000000000000000")))
        << "the command did not run, or ran with something ignored";
    EXPECT_EQ(r.err, "");
}

} // namespace
