// SPDX-License-Identifier: MIT
// The library under what job runners do to it: many threads, one of them held
// while its shell starts, thread stacks of the smallest size, cancelled
// threads; and the program under a small stack limit.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "hosts.h"
#include "launch.h"

#ifndef AT_MINSIGSTKSZ
#define AT_MINSIGSTKSZ 51 // Linux's include/uapi/linux/auxvec.h, for older C library headers
#endif

namespace {

using cases::operator<<;

launch_result run_host(const std::vector<std::string> &args)
{
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return run_launch(host(both_functions[0], args.front(), rest));
}

// These modes of the host check the promise themselves: they report "as
// promised" and the closing line, or "unsupported: WHY" where the machine
// forbids what they need. What is left of the output is the calls' own.
#define ASSERT_HOST_PASSED(r)                                                                      \
    do {                                                                                           \
        ASSERT_EQ((r).setup_error, "");                                                            \
        const std::size_t unsupported_at = (r).out.find("unsupported: ");                          \
        if (unsupported_at != std::string::npos)                                                   \
            GTEST_SKIP() << (r).out.substr(unsupported_at);                                        \
        ASSERT_TRUE(exited_with((r).status, 0)) << (r).err;                                        \
        const std::string verdict = "as promised\n" + returned_zero;                               \
        ASSERT_GE((r).out.size(), verdict.size()) << (r).out;                                      \
        ASSERT_EQ((r).out.substr((r).out.size() - verdict.size()), verdict) << (r).out;            \
        (r).out.resize((r).out.size() - verdict.size());                                           \
    } while (0)

// The lock on stdout covers the flush and the echo, not the exec: while one
// call's child is held at its execve, another thread prints and starts a
// command of its own. The held child then runs its own command line, last:
// a second child put on the stack the held one still sat on would have laid
// its own plan over the held one's, and the held child would run "echo
// second ran" too.
TEST(threads_around_an_exec, are_not_held_up_by_it)
{
    launch_result r = run_host({"held-exec"});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "echo before\n"
                     "before\n"
                     "echo kept\n"
                     "kept\n"
                     "echo first ran\n"
                     "between\n"
                     "echo second ran\n"
                     "second ran\n"
                     "first ran\n");
}

// The one wait, interrupted by a handler while the child is still held at
// its execve, returns -1 with EINTR only once the child has left the
// caller's memory: the caller may reuse its command line's buffer as soon as
// the call returns, and the shell still runs the command line it was given.
TEST(a_wait_interrupted_before_the_exec, returns_once_the_child_is_done_with_the_command_line)
{
    launch_result r = run_host({"interrupted-exec"});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "exit 3\n");
}

// What a call takes of its caller's stack: the library's own frames and the
// C library functions they call, at most library_stack_share bytes (the
// child runs on a stack of its own). A host whose symbols are all bound at
// start shows that share alone on any CPU. Bound lazily, a function's first
// call also goes through the dynamic linker's resolver, which saves the
// CPU's extended registers on the stack: about what a signal frame takes,
// the kernel's AT_MINSIGSTKSZ (3 KiB with AVX-512, 11 KiB with AMX). With
// far less left the host must die of the overflow, which shows that the
// stack really ends where the host says.
// A sanitized build's frames carry redzones around their locals: about
// 3.5 KiB.
#ifdef LAUNCHER_SANITIZED
constexpr std::size_t library_stack_share = 4096;
#else
constexpr std::size_t library_stack_share = 2048;
#endif

struct stack_left_case {
    const char *name;
    bool bind_now;          // LD_BIND_NOW=1: no resolver in the call
    bool plus_signal_frame; // room for AT_MINSIGSTKSZ besides the share
    std::size_t bytes;      // room for the call besides that
    bool fits;
};

class small_thread_stack : public ::testing::TestWithParam<stack_left_case> {};

TEST_P(small_thread_stack, holds_a_call_with_the_librarys_share_left)
{
    const stack_left_case &row = GetParam();
    std::size_t left = row.bytes;
    if (row.plus_signal_frame) {
        // Kernels before 5.14 do not say; 2 KiB was the old constant's value.
        const unsigned long frame = getauxval(AT_MINSIGSTKSZ);
        left += frame != 0 ? frame : 2048;
    }
    launch_options options = host(both_functions[0], "small-stack", {std::to_string(left)});
    if (row.bind_now) {
        options.replace_env = true;
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "LD_BIND_NOW=", 12) != 0)
                options.env.emplace_back(*entry);
        options.env.emplace_back("LD_BIND_NOW=1");
    }
    launch_result r = run_launch(options);
    if (!row.fits) {
        ASSERT_EQ(r.setup_error, "");
        EXPECT_TRUE(killed_by(r.status, SIGSEGV))
            << describe_status(r.status) << " with " << left << " bytes left:\n"
            << r.out;
        return;
    }
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "echo small stack\nsmall stack\n") << left << " bytes left";
}

// clang-format off
const stack_left_case stack_left[] = {
    {"bound_at_start",           true,  false, library_stack_share, true},
    {"bound_lazily",             false, true,  library_stack_share, true},
    {"far_too_little_overflows", true,  false, 128,                 false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(left, small_thread_stack, ::testing::ValuesIn(stack_left), cases::named());

class cancelled_call : public ::testing::TestWithParam<const char *> {};

// Cancelled in the flush, the call releases stdout's lock and creates no
// child; cancelled later, it kills and reaps its child.
TEST_P(cancelled_call, leaves_no_lock_held_and_no_child)
{
    launch_result r = run_host({"cancel", GetParam()});
    ASSERT_HOST_PASSED(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Where the thread is when it is cancelled: in the flush of the caller's
// output, while the child's echo blocks on a full pipe, or in the wait.
INSTANTIATE_TEST_SUITE_P(table, cancelled_call, ::testing::Values("flush", "echo", "wait"),
                         cases::named());

// The address space is compared page for page, which a sanitizer's runtime,
// mapping memory of its own as calls go on, does not allow.
#ifdef LAUNCHER_SANITIZED
#define SKIP_WHERE_A_SANITIZER_MAPS_MEMORY()                                                       \
    GTEST_SKIP() << "the sanitizer's runtime maps memory of its own as the calls go on"
#else
#define SKIP_WHERE_A_SANITIZER_MAPS_MEMORY()                                                       \
    do {                                                                                           \
    } while (0)
#endif

// What calls keep between them is bounded by the manual page's figures: a
// child's stack is 64 KiB, at most 16 are kept, the rest are unmapped. Two
// bursts of 32 calls at once (the host lets their commands end only once all
// 32 run, so that 32 stacks are in use together) may grow the address space
// by 16 stacks at most.
TEST(bursts_of_calls, keep_no_more_than_the_kept_stacks)
{
    SKIP_WHERE_A_SANITIZER_MAPS_MEMORY();
    const int stack_kib = 64, kept_stacks = 16;
    const int threads = 2 * kept_stacks;
    launch_result r =
        run_host({"kept-memory", std::to_string(threads), std::to_string(kept_stacks * stack_kib)});
    ASSERT_HOST_PASSED(r);
    std::string each;
    for (int i = 0; i < 2 * threads; ++i)
        each += "read -r _ <&9\n";
    EXPECT_EQ(r.out, each);
}

// A plugin with the runner's archive inside it, loaded, called and unloaded:
// each unload gives back what its calls kept. Each load's second call keeps
// the stack of its child (its first keeps none), so a single unload that
// gave back less would show as 64 KiB more, exactly: after two loads that
// settle the dynamic loader's own state, three more cycles must leave the
// address space as it was.
TEST(an_unloaded_plugin, gives_back_what_its_calls_kept)
{
    SKIP_WHERE_A_SANITIZER_MAPS_MEMORY();
    const int cycles = 3;
    launch_result r = run_host({"unload", RUNNER_PLUGIN_PATH, std::to_string(cycles)});
    ASSERT_HOST_PASSED(r);
    std::string each;
    for (int i = 0; i < 2 * (cycles + 2); ++i)
        each += ":\n";
    EXPECT_EQ(r.out, each);
}

// The address space in KiB, as /proc/self/status has it, read without
// allocating; -1 when unreadable.
long address_space_kib()
{
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    const char *field = std::strstr(text, "\nVmSize:");
    return field != nullptr ? std::strtol(field + std::strlen("\nVmSize:"), nullptr, 10) : -1;
}

// A process that makes one call keeps no stack: the address space after the
// call is what it was before it. The plugin brings a runner of its own, which
// has made no call yet however this test process was started, and its
// symbols are bound at load.
TEST(a_single_call, keeps_no_stack)
{
    SKIP_WHERE_A_SANITIZER_MAPS_MEMORY();
    void *handle = dlopen(RUNNER_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    int (*plugin_run)(const char *) = nullptr;
    void *symbol = dlsym(handle, "plugin_run");
    std::memcpy(&plugin_run, &symbol, sizeof plugin_run);
    ASSERT_NE(plugin_run, nullptr) << dlerror();
    // The echo goes to /dev/null, and nothing of the test's own output with it.
    (void)std::fflush(stdout);
    const int saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDOUT_FILENO), STDOUT_FILENO);
    const long before = address_space_kib();
    const int rc = plugin_run(":");
    const long after = address_space_kib();
    (void)dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(null);
    (void)dlclose(handle);
    EXPECT_EQ(rc, 0);
    ASSERT_GE(before, 0) << "no VmSize in /proc/self/status";
    EXPECT_EQ(after, before) << "KiB of address space after the call, and before it";
}

// The program under a small RLIMIT_STACK. The launcher itself must start,
// echo and reap its child every time; its child's stack is a mapping of its
// own. Whether /bin/sh then starts is the shell's business: at 16 KiB dash
// itself fails now and then, so the command's own run is asked for only
// where the shell has room to spare, and there only where "/bin/sh -c"
// itself starts every time.
//
// "Every time" is a matter of where the kernel puts the first frame: at exec
// it lowers the stack pointer below the arguments and the environment by a
// random amount, under 8 KiB on x86 (less elsewhere), and the limit counts
// from the top of the stack. Where nothing is randomized that amount is 0:
// a program that starts so under the limit less 8 KiB starts under the
// limit wherever the random amount puts it, since the pages it needs are
// at most the two more that amount can take. Besides, frames aligned to 64
// bytes (the dynamic loader's saved registers) take a few bytes more or
// less as the stack pointer lies; four runs whose environment is longer by
// 0, 16, 32 and 48 bytes meet every such alignment. So these runs are the
// worst case of every random start, not a sample of them.
struct stack_limit_case {
    const char *name;
    int kib;
    bool shell_reliable;
};

class small_stack_limit : public ::testing::TestWithParam<stack_limit_case> {};

// The most the kernel's random offset lowers a new program's first frame.
constexpr int random_offset_kib = 8;

// The ways in which argv, run under /usr/bin/prlimit with RLIMIT_STACK set to
// kib less the random offset, without randomization, did not exit 0 with
// output that starts with `out`: "" when it always did. Unsupported where
// personality() is refused.
std::string fails_at_the_worst_start(const std::vector<std::string> &argv, int kib,
                                     const std::string &out, bool *unsupported)
{
    std::string failures;
    for (const int padding : {0, 16, 32, 48}) {
        launch_options options;
        options.program = "/usr/bin/prlimit";
        options.argv = {options.program,
                        "--stack=" + std::to_string((kib - random_offset_kib) * 1024)};
        options.argv.insert(options.argv.end(), argv.begin(), argv.end());
        options.fixed_layout = true;
        options.replace_env = true;
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "LAUNCHER_TEST_PADDING=", 22) != 0)
                options.env.emplace_back(*entry);
        options.env.push_back("LAUNCHER_TEST_PADDING=" +
                              std::string(static_cast<std::size_t>(padding), 'p'));
        const launch_result r = run_launch(options);
        *unsupported = r.unsupported;
        if (r.unsupported)
            return r.setup_error;
        if (!r.setup_error.empty() || !exited_with(r.status, 0) || r.out.rfind(out, 0) != 0)
            failures += "\n  with " + std::to_string(padding) +
                        " bytes more environment: " + describe_status(r.status) + ", output \"" +
                        r.out + "\" " + r.setup_error;
    }
    return failures;
}

TEST_P(small_stack_limit, the_launcher_starts_and_its_command_runs_where_the_shell_does)
{
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/prlimit (util-linux) to set the limit";
    const int kib = GetParam().kib;
    bool unsupported = false;
    const std::string launcher_failed =
        fails_at_the_worst_start({launcher_path(), "echo ran"}, kib, "echo ran\n", &unsupported);
    if (unsupported)
        GTEST_SKIP() << "this machine forbids the technique: " << launcher_failed;
    EXPECT_EQ(launcher_failed, "") << "the launcher did not echo and reap its child";
    if (!GetParam().shell_reliable)
        return;
    const std::string shell_failed =
        fails_at_the_worst_start({"/bin/sh", "-c", "echo ran"}, kib, "ran\n", &unsupported);
    if (!shell_failed.empty())
        GTEST_SKIP() << "/bin/sh -c itself does not start under this limit:" << shell_failed;
    EXPECT_EQ(fails_at_the_worst_start({launcher_path(), "echo ran"}, kib, "echo ran\nran\n",
                                       &unsupported),
              "")
        << "the launcher's command did not run";
}

// 16 KiB is for the statically linked launcher only: a dynamically linked
// one's loader, like /bin/sh's, does not start every time under it, and a
// sanitizer's runtime needs more than the program itself. Where it cannot
// be shown it is not a row at all.
// clang-format off
const stack_limit_case stack_limits[] = {
#if defined(LAUNCHER_PROGRAM_STATIC) && !defined(LAUNCHER_SANITIZED)
    {"16_kib", 16, false},
#endif
    {"20_kib", 20, false},
    {"24_kib", 24, true},
    {"32_kib", 32, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(kib, small_stack_limit, ::testing::ValuesIn(stack_limits), cases::named());

} // namespace
