// SPDX-License-Identifier: MIT
#include "soak_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Reads descriptor `from` to its end into the check; a read that fails is
// a finding.
void read_to_end(int from, capture *c)
{
    for (;;) {
        const ssize_t got = read(from, c->buffer.data(), c->buffer.size());
        if (got > 0) {
            c->check->take(c->buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            return;
        } else if (errno != EINTR) {
            c->found->add("reading the %s: %s", capture_name(c->kind), std::strerror(errno));
            return;
        }
    }
}

void *reading_thread(void *argument)
{
    auto *c = static_cast<capture *>(argument);
    read_to_end(c->read_end, c);
    return nullptr;
}

bool point_stdout_at(int fd, const char *what)
{
    if (dup2(fd, 1) == 1)
        return true;
    (void)std::fprintf(stderr, "soak: descriptor 1 on %s: %s\n", what, std::strerror(errno));
    return false;
}

} // namespace

const char *capture_name(capture_kind kind)
{
    switch (kind) {
    case capture_kind::pipe: return "pipe";
    case capture_kind::file: return "file";
    case capture_kind::append: return "O_APPEND file";
    }
    return "?";
}

bool start_capture(capture *c)
{
    c->own_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (c->own_stdout < 0) {
        (void)std::fprintf(stderr, "soak: keeping descriptor 1: %s\n", std::strerror(errno));
        return false;
    }
    c->buffer.assign(65536, '\0');
    if (c->kind == capture_kind::pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            (void)std::fprintf(stderr, "soak: pipe: %s\n", std::strerror(errno));
            return false;
        }
        c->read_end = ends[0];
        const bool pointed = point_stdout_at(ends[1], "the pipe");
        (void)close(ends[1]);
        if (!pointed)
            return false;
        const int error = pthread_create(&c->reader, nullptr, reading_thread, c);
        if (error != 0) {
            (void)std::fprintf(stderr, "soak: the pipe's reader: %s\n", std::strerror(error));
            return false;
        }
        c->reading = true;
        return true;
    }
    const int flags =
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (c->kind == capture_kind::append ? O_APPEND : 0);
    const int fd = open(c->path.c_str(), flags, 0644);
    if (fd < 0) {
        (void)std::fprintf(stderr, "soak: %s: %s\n", c->path.c_str(), std::strerror(errno));
        return false;
    }
    const bool pointed = point_stdout_at(fd, c->path.c_str());
    (void)close(fd);
    return pointed;
}

void end_capture(capture *c)
{
    // The callers' own lines are all flushed by their calls; whatever is
    // left would be the soak's own fault, and is checked as output all the
    // same.
    (void)std::fflush(stdout);
    (void)dup2(c->own_stdout, 1);
    if (c->kind == capture_kind::pipe) {
        // The reader sees the end once no copy of the write end is left:
        // every command has been reaped.
        if (c->reading)
            (void)pthread_join(c->reader, nullptr);
        c->reading = false;
        (void)close(c->read_end);
    } else {
        const int fd = open(c->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            c->found->add("reading back %s: %s", c->path.c_str(), std::strerror(errno));
        } else {
            read_to_end(fd, c);
            (void)close(fd);
        }
    }
    c->check->finish();
}

void remove_capture(const capture *c)
{
    if (c->kind != capture_kind::pipe)
        (void)unlink(c->path.c_str());
}
