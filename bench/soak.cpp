// SPDX-License-Identifier: MIT
// The library soaked: many launches from many threads at once, every result
// checked and every line of the output accounted for, and what the process
// holds compared before and after.
//
// Usage: soak [--launches N] [--threads T] [--output pipe|file|append]
//             [--file PATH] [--beside-load]
//   (defaults: 20000 launches, 64 threads, a pipe; the file is
//   $TMPDIR/launcher-soak.PID, removed unless something was found wrong)
//
// Each thread makes every T-th launch (soak_launches.h): `true`, `exit N`,
// `kill -TERM $$`, and commands that print, through each of the three entry
// points in turn, a line of its own printed through stdout before some
// calls. After each call it checks what a caller sees: the call returned 0,
// errno is as the thread left it, the status (from
// run_shell_command_with_status) is the command's, and the thread's signal
// mask and pending signals are as they were (soak_signals.h: some threads
// block signals and keep some pending, SIGPIPE among them, which leaves the
// echo to the child).
//
// Descriptor 1 is a pipe read by a thread of the soak as it fills, or a
// regular file read back at the end (soak_capture.h). Every line must be
// one of a launch's, whole and once: the echo after the caller's own line,
// and the command's lines after the echo.
//
// A first round of two launches a thread, not counted in the figures,
// brings what the process keeps between calls (the library's kept stacks,
// the C library's cached thread stacks) to where it stays. The figures
// (soak_figures.h) are read after it and after the launches: descriptors
// and children must be the same, and maps, 64 KiB maps, mapped and resident
// anonymous memory may have grown by no more than the stacks the library
// keeps for later calls. Under a sanitizer, whose allocator holds on to
// what is freed, only descriptors and children are judged. With
// --beside-load, other threads fork, set their ids, start threads and send
// the process SIGCHLD and SIGUSR1 meanwhile (soak_beside_load.h), in the
// first round as well; both signals are caught, always, by a handler
// (SA_RESTART) that counts them.
//
// Prints one line: "soak: ok: ..." on stdout and exits 0 when everything
// was right, or "soak: FAILED: ..." with the first discrepancies on stderr
// and exits 1; 2 for a bad option.

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/child_stacks.h"
#include "launcher/run_shell_command.h"
#include "soak_beside_load.h"
#include "soak_capture.h"
#include "soak_figures.h"
#include "soak_findings.h"
#include "soak_launches.h"
#include "soak_signals.h"

namespace {

struct soak_options {
    long launches = 20000;
    int threads = 64;
    capture_kind output = capture_kind::pipe;
    std::string file;
    bool beside_load = false;
};

void usage(FILE *to)
{
    (void)std::fprintf(to, "usage: soak [--launches N] [--threads T] [--output pipe|file|append]\n"
                           "            [--file PATH] [--beside-load]\n");
}

// N in [low, high]; false when it is not a number or out of range.
bool read_number(const char *text, long low, long high, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < low || n > high)
        return false;
    *value = n;
    return true;
}

// --name VALUE or --name=VALUE; the value, or null when argv[*i] is not that
// option.
const char *option_value(int argc, char **argv, int *i, const char *name)
{
    const std::size_t length = std::strlen(name);
    const char *arg = argv[*i];
    if (std::strncmp(arg, name, length) != 0)
        return nullptr;
    if (arg[length] == '=')
        return arg + length + 1;
    if (arg[length] != '\0' || *i + 1 >= argc)
        return nullptr;
    return argv[++*i];
}

// 0 when the options are good, else the exit status.
int read_options(int argc, char **argv, soak_options *options)
{
    const char *tmp = std::getenv("TMPDIR");
    options->file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/launcher-soak." +
                    std::to_string(getpid());
    for (int i = 1; i < argc; ++i) {
        const char *value = nullptr;
        long n = 0;
        bool ok = true;
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return -1;
        }
        if (std::strcmp(argv[i], "--beside-load") == 0) {
            options->beside_load = true;
        } else if ((value = option_value(argc, argv, &i, "--launches")) != nullptr) {
            ok = read_number(value, 1, 100000000, &options->launches);
        } else if ((value = option_value(argc, argv, &i, "--threads")) != nullptr) {
            ok = read_number(value, 1, 10000, &n);
            options->threads = static_cast<int>(n);
        } else if ((value = option_value(argc, argv, &i, "--output")) != nullptr) {
            const std::string kind = value;
            ok = kind == "pipe" || kind == "file" || kind == "append";
            options->output = kind == "pipe"   ? capture_kind::pipe
                              : kind == "file" ? capture_kind::file
                                               : capture_kind::append;
        } else if ((value = option_value(argc, argv, &i, "--file")) != nullptr) {
            options->file = value;
            ok = !options->file.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            (void)std::fprintf(stderr, "soak: bad option: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    return 0;
}

// ---- callers ---------------------------------------------------------------

struct round_of_calls {
    const soak_shape *shape;
    long first; // a multiple of the thread count
    long end;
    findings *found;
    long made; // calls made, all threads
};

struct caller {
    round_of_calls *round;
    int thread;
};

const char *entry_point_name(entry_point entry)
{
    switch (entry) {
    case entry_point::plain: return "run_shell_command";
    case entry_point::default_signals: return "run_shell_command_with_default_signals";
    case entry_point::with_status: return "run_shell_command_with_status";
    }
    return "?";
}

int call(entry_point entry, const char *command_line, int *status)
{
    switch (entry) {
    case entry_point::plain: return run_shell_command(command_line);
    case entry_point::default_signals: return run_shell_command_with_default_signals(command_line);
    case entry_point::with_status: return run_shell_command_with_status(command_line, status);
    }
    return -1;
}

// One launch and the checks of what its caller sees after it.
void launch(const round_of_calls &round, const thread_signals &wanted, int caller_errno, long n)
{
    launch_lines lines;
    lines_of(*round.shape, n, &lines);
    const entry_point entry = entry_point_of(n);
    if (lines.caller[0] != '\0')
        (void)std::printf("%s\n", lines.caller);
    int status = -1;
    errno = caller_errno;
    const int returned = call(entry, lines.command, &status);
    const int error = errno;
    if (returned != 0)
        round.found->add("launch %ld: %s returned %d, errno %d (%s)", n, entry_point_name(entry),
                         returned, error, std::strerror(error));
    else if (error != caller_errno)
        round.found->add("launch %ld: %s returned 0 and changed errno from %d to %d", n,
                         entry_point_name(entry), caller_errno, error);
    if (returned == 0 && entry == entry_point::with_status &&
        !status_is(status, expected_end_of(n))) {
        char got[48], expected[48];
        describe_status(status, got, sizeof got);
        describe_end(expected_end_of(n), expected, sizeof expected);
        round.found->add("launch %ld: `%s` %s, not %s", n, lines.command, got, expected);
    }
    const thread_signals now = current_thread_signals();
    if (now.blocked != wanted.blocked)
        round.found->add("launch %ld: %s left the signal mask %#llx, not %#llx", n,
                         entry_point_name(entry), static_cast<unsigned long long>(now.blocked),
                         static_cast<unsigned long long>(wanted.blocked));
    if (now.pending != wanted.pending)
        round.found->add("launch %ld: %s left signals %#llx pending, not %#llx", n,
                         entry_point_name(entry), static_cast<unsigned long long>(now.pending),
                         static_cast<unsigned long long>(wanted.pending));
}

void *calling(void *argument)
{
    const auto *me = static_cast<const caller *>(argument);
    const round_of_calls &round = *me->round;
    const thread_signals wanted = signals_of_thread(me->thread);
    if (!set_thread_signals(wanted)) {
        round.found->add("thread %d: cannot block and raise its signals", me->thread);
        return nullptr;
    }
    // A value no call would set, different in each thread.
    const int caller_errno = 10000 + me->thread;
    long made = 0;
    for (long n = round.first + me->thread; n < round.end; n += round.shape->threads) {
        launch(round, wanted, caller_errno, n);
        ++made;
    }
    __atomic_fetch_add(&me->round->made, made, __ATOMIC_RELAXED);
    return nullptr;
}

double seconds_now()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Launches [first, end) from every thread at once, with the beside-load
// around them if asked; the seconds they took.
double run_round(const soak_shape &shape, long first, long end, beside_load *load, findings *found)
{
    if (load != nullptr && !start_beside_load(load))
        return 0;
    round_of_calls round = {&shape, first, end, found, 0};
    std::vector<caller> callers(static_cast<std::size_t>(shape.threads));
    std::vector<pthread_t> ids;
    const double start = seconds_now();
    for (int t = 0; t < shape.threads; ++t) {
        callers[static_cast<std::size_t>(t)] = {&round, t};
        pthread_t id;
        const int error =
            pthread_create(&id, nullptr, calling, &callers[static_cast<std::size_t>(t)]);
        if (error != 0) {
            found->add("starting caller thread %d: %s", t, std::strerror(error));
            break;
        }
        ids.push_back(id);
    }
    for (const pthread_t id : ids)
        (void)pthread_join(id, nullptr);
    const double seconds = seconds_now() - start;
    if (load != nullptr)
        stop_beside_load(load);
    if (round.made != end - first)
        found->add("%ld launches of %ld were made", round.made, end - first);
    return seconds;
}

// ---- the verdict -----------------------------------------------------------

// A figure that must be the same after the launches as before.
void compare_same(findings *found, const char *what, long before, long after)
{
    if (before < 0 || after < 0)
        found->add("%s: not readable from /proc", what);
    else if (after != before)
        found->add("%s: %ld before, %ld after", what, before, after);
}

#if !defined(LAUNCHER_SANITIZED)
// One that may grow by `allowed` at most.
void compare_growth(findings *found, const char *what, long before, long after, long allowed)
{
    if (before < 0 || after < 0)
        found->add("%s: not readable from /proc", what);
    else if (after > before + allowed)
        found->add("%s: %ld before, %ld after, more than %ld more", what, before, after, allowed);
}

#endif

// What the launches may leave: the stacks the library keeps for later
// calls, each one more map at most, and nothing else. Under a sanitizer the
// runtime's allocator keeps what is freed and maps its own regions as it
// goes, so maps and memory grow with it whatever the calls do: there only
// descriptors and children are judged.
void judge_figures(const process_figures &before, const process_figures &after, findings *found)
{
    compare_same(found, "descriptors", before.descriptors, after.descriptors);
    compare_same(found, "children", before.children, after.children);
#if !defined(LAUNCHER_SANITIZED)
    using launcher_runner_internal::child_stack_size;
    using launcher_runner_internal::kept_stacks;
    const long stacks_kib = static_cast<long>(kept_stacks * child_stack_size / 1024);
    compare_growth(found, "maps", before.maps, after.maps, kept_stacks);
    compare_growth(found, "64 KiB maps", before.stack_maps, after.stack_maps, kept_stacks);
    compare_growth(found, "mapped kB", before.mapped_kib, after.mapped_kib, stacks_kib);
    compare_growth(found, "anonymous RSS kB", before.rss_anon_kib, after.rss_anon_kib, stacks_kib);
#endif
}

// How many threads may print a line of their own. stdout is fully buffered,
// in a buffer that holds a line of every printing thread at once: each
// thread's line waits there until its call flushes it, so the buffer never
// fills in the middle of a line, and a flush is one write. To a pipe, that
// write must be no more than PIPE_BUF, or a command writing meanwhile could
// land inside it.
int printing_threads(int threads, long launches, capture_kind kind, std::size_t buffer_size)
{
    const std::size_t longest = std::strlen("caller \n") + std::to_string(launches - 1).size();
    const std::size_t room = kind == capture_kind::pipe ? PIPE_BUF : buffer_size - longest;
    const auto fit = static_cast<long>(room / longest);
    return static_cast<int>(fit < threads ? fit : threads);
}

char stdout_buffer[65536];

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed, so
// that the pipe and the files the soak opens are never among them.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && null != fd) {
            (void)dup2(null, fd);
            (void)close(null);
        } else if (null == fd) {
            (void)fcntl(fd, F_SETFD, 0);
        }
    }
}

struct soak_run {
    soak_options options;
    double seconds = 0;
    long lines = 0;
    process_figures before, after;
    const beside_load *load = nullptr; // when there was one
};

// The figures of the verdict line.
std::string figures_of(const soak_run &run)
{
    const soak_options &o = run.options;
    const process_figures &b = run.before, &a = run.after;
    char text[768];
    (void)std::snprintf(
        text, sizeof text,
        "%ld launches from %d threads in %.2f s, %.0f launches/s, output %s (%ld lines), "
        "%ld signals handled; descriptors %ld -> %ld, maps %ld -> %ld (64 KiB: %ld -> %ld), "
        "mapped %ld -> %ld kB, RSS %ld -> %ld kB (anonymous %ld -> %ld kB), children %ld -> %ld",
        o.launches, o.threads, run.seconds,
        run.seconds > 0 ? static_cast<double>(o.launches) / run.seconds : 0.0,
        capture_name(o.output), run.lines, signals_handled(), b.descriptors, a.descriptors, b.maps,
        a.maps, b.stack_maps, a.stack_maps, b.mapped_kib, a.mapped_kib, b.rss_kib, a.rss_kib,
        b.rss_anon_kib, a.rss_anon_kib, b.children, a.children);
    std::string figures = text;
#if defined(LAUNCHER_SANITIZED)
    figures += " (maps and memory not judged under the sanitizer)";
#endif
    if (run.load != nullptr)
        figures += "; beside-load: " + std::to_string(run.load->forks) + " forks, " +
                   std::to_string(run.load->id_changes) + " id changes, " +
                   std::to_string(run.load->threads_started) + " threads, " +
                   std::to_string(run.load->signals_sent) + " signals sent";
    return figures;
}

// The whole soak, its findings in `found`.
void soak(soak_run *run, findings *found)
{
    const soak_options &options = run->options;
    signal_dispositions dispositions_before, dispositions_after;
    read_dispositions(&dispositions_before);
    const long warm_up = 2L * options.threads;
    const soak_shape shape = {warm_up + options.launches, options.threads,
                              printing_threads(options.threads, warm_up + options.launches,
                                               options.output, sizeof stdout_buffer)};
    output_check check(shape, found);
    capture out;
    out.kind = options.output;
    out.path = options.file;
    out.check = &check;
    out.found = found;
    if (!start_capture(&out)) {
        found->add("no capture of the output");
        return;
    }
    beside_load load;
    load.found = found;
    beside_load *const beside = options.beside_load ? &load : nullptr;

    (void)run_round(shape, 0, warm_up, beside, found);
    run->before = read_figures();
    run->seconds = run_round(shape, warm_up, shape.launches, beside, found);
    run->after = read_figures();

    read_dispositions(&dispositions_after);
    if (const int sig = changed_disposition(dispositions_before, dispositions_after))
        found->add("the disposition of signal %d changed", sig);
    end_capture(&out);
    judge_figures(run->before, run->after, found);
    run->lines = check.lines_read();
    run->load = beside;
    if (found->count() == 0)
        remove_capture(&out);
    else if (options.output != capture_kind::pipe)
        found->add("the output is kept in %s", out.path.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    soak_run run;
    if (const int bad = read_options(argc, argv, &run.options))
        return bad < 0 ? 0 : bad;
    open_standard_descriptors();
#if defined(M_ARENA_MAX)
    // One arena for every thread: the C library would otherwise map one of
    // 64 MiB for a thread's first allocation, at a moment that depends on
    // which thread stacks it had cached, and that would show as growth.
    (void)mallopt(M_ARENA_MAX, 1);
#endif
    // Before anything is written to stdout.
    (void)setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    set_signals();
    findings found;
    soak(&run, &found);
    const std::string figures = figures_of(run);
    if (found.count() == 0) {
        (void)std::printf("soak: ok: %s\n", figures.c_str());
        (void)std::fflush(stdout);
        return 0;
    }
    (void)std::fprintf(stderr, "soak: FAILED: %ld discrepancies, the first: %s; %s\n",
                       found.count(), found.first_few().c_str(), figures.c_str());
    return 1;
}
