// SPDX-License-Identifier: MIT
// The kinds of standard output the candidates are measured with, as users
// give them: /dev/null, a regular file, a pipe that is read as it fills, and
// a terminal (a pseudo-terminal the benchmark opens itself, its master read
// as it fills). A pipe or a terminal is read by a process of its own, the
// drainer, so that no writer waits on a full buffer and the measured process
// gains no thread that would change how its C library behaves.
//
// The tools take the kinds as --stdout=null,file,pipe,terminal and the
// regular file's path as --file=PATH (it is created, truncated and removed).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

enum class output_kind { null, file, pipe, fifo, terminal };

inline const char *output_label(output_kind kind)
{
    switch (kind) {
    case output_kind::null: return "/dev/null";
    case output_kind::file: return "regular file";
    case output_kind::pipe: return "pipe";
    case output_kind::fifo: return "FIFO";
    case output_kind::terminal: return "terminal";
    }
    return "?";
}

// One kind of output, open: `fd` is what the candidates get as descriptor 1.
struct output_sink {
    output_kind kind = output_kind::null;
    int fd = -1;
    pid_t drainer = -1;
    std::string path; // the regular file's or the FIFO's, removed when the sink is closed
};

// The tools' options, taken off the front of argv (argv[0] stays).
struct output_options {
    std::vector<output_kind> kinds; // empty when --stdout was not given
    std::string file_path;
    std::string fifo_path;
};

// Parses a comma-separated list of null, file, pipe, fifo, terminal; false (with a
// message) on any other word.
inline bool read_output_kinds(const std::string &list, std::vector<output_kind> *kinds)
{
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string word = list.substr(at, comma - at);
        if (word == "null")
            kinds->push_back(output_kind::null);
        else if (word == "file")
            kinds->push_back(output_kind::file);
        else if (word == "pipe")
            kinds->push_back(output_kind::pipe);
        else if (word == "fifo")
            kinds->push_back(output_kind::fifo);
        else if (word == "terminal")
            kinds->push_back(output_kind::terminal);
        else {
            (void)std::fprintf(stderr, "--stdout: '%s' is not null, file, pipe, fifo or terminal\n",
                               word.c_str());
            return false;
        }
        at = comma + 1;
    }
    return true;
}

// Takes --stdout=KINDS, --file=PATH and --fifo=PATH off the front of argv,
// shifting the rest down; false (with a message) on a bad list. The file and
// the FIFO default to ones in $TMPDIR (or /tmp) named after this process.
inline bool read_output_options(int *argc, char **argv, output_options *options)
{
    const char *tmp = std::getenv("TMPDIR");
    options->file_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                         "/launcher-bench-stdout." + std::to_string(getpid());
    options->fifo_path = options->file_path + ".fifo";
    while (*argc > 1) {
        const std::string arg = argv[1];
        if (arg.rfind("--stdout=", 0) == 0) {
            if (!read_output_kinds(arg.substr(9), &options->kinds))
                return false;
        } else if (arg.rfind("--file=", 0) == 0 && arg.size() > 7) {
            options->file_path = arg.substr(7);
        } else if (arg.rfind("--fifo=", 0) == 0 && arg.size() > 7) {
            options->fifo_path = arg.substr(7);
        } else {
            break;
        }
        for (int i = 1; i < *argc; ++i)
            argv[i] = argv[i + 1];
        --*argc;
    }
    return true;
}

// Reads descriptor `from` until its end (end of file, or EIO from a terminal
// master once its last slave is closed) in a child process; the child's pid,
// or -1. The child holds nothing else open, so that the end comes when the
// benchmark and the candidates have closed their copies, and it dies with
// the benchmark should that die first.
inline pid_t start_drainer(int from)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(from, 0) != 0)
        _exit(1);
    (void)close(1);
    (void)close_range(3, ~0U, 0);
    static char buffer[65536];
    for (;;) {
        const ssize_t got = read(0, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        _exit(got == 0 || errno == EIO ? 0 : 1);
    }
}

// Opens one kind of output; false (with a message) when it cannot be.
inline bool open_output(output_kind kind, const output_options &options, output_sink *sink)
{
    *sink = output_sink{};
    sink->kind = kind;
    int drain = -1;
    switch (kind) {
    case output_kind::null: sink->fd = open("/dev/null", O_WRONLY | O_CLOEXEC); break;
    case output_kind::file:
        // As a shell's `>` opens it: no O_APPEND.
        sink->fd = open(options.file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (sink->fd >= 0)
            sink->path = options.file_path;
        break;
    case output_kind::pipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            drain = ends[0];
            sink->fd = ends[1];
        }
        break;
    }
    case output_kind::fifo:
        // The reader's end first, without waiting for a writer; then the
        // writer's, as a shell's `>` opens a FIFO that a reader already
        // holds; the reader then blocks in its reads, as a log reader does.
        if (mkfifo(options.fifo_path.c_str(), 0600) != 0)
            break;
        sink->path = options.fifo_path;
        drain = open(options.fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (drain >= 0 && fcntl(drain, F_SETFL, fcntl(drain, F_GETFL) & ~O_NONBLOCK) == 0)
            sink->fd = open(options.fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
        break;
    case output_kind::terminal: {
        // Opened as a program's terminal is, cooked, with the usual output
        // processing (a newline becomes CR LF); not made a controlling
        // terminal, which none of the candidates looks at.
        drain = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (drain >= 0 && grantpt(drain) == 0 && unlockpt(drain) == 0 &&
            ptsname_r(drain, name, sizeof name) == 0)
            sink->fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        break;
    }
    }
    if (sink->fd >= 0 && drain >= 0) {
        sink->drainer = start_drainer(drain);
        if (sink->drainer < 0) {
            (void)close(sink->fd);
            sink->fd = -1;
        }
    }
    const int error = errno;
    if (drain >= 0)
        (void)close(drain);
    if (sink->fd < 0) {
        if (!sink->path.empty())
            (void)unlink(sink->path.c_str());
        (void)std::fprintf(stderr, "opening a %s for stdout: %s\n", output_label(kind),
                           std::strerror(error));
        return false;
    }
    return true;
}

// Closes the sink and reaps its drainer, which sees the end once every other
// copy of the descriptor is closed too (the caller's descriptor 1 among
// them); false when the drainer failed.
inline bool close_output(output_sink *sink)
{
    bool ok = true;
    if (sink->fd >= 0)
        (void)close(sink->fd);
    sink->fd = -1;
    if (sink->drainer > 0) {
        int status = 0;
        while (waitpid(sink->drainer, &status, 0) < 0 && errno == EINTR) {
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok)
            (void)std::fprintf(stderr, "the %s's reader failed\n", output_label(sink->kind));
    }
    sink->drainer = -1;
    if (!sink->path.empty())
        (void)unlink(sink->path.c_str());
    sink->path.clear();
    return ok;
}
