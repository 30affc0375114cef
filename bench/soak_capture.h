// SPDX-License-Identifier: MIT
// Where the soak's descriptor 1 goes while it runs, and how what was written
// there is checked: a pipe that a thread of the soak reads as it fills, or a
// regular file (opened as a shell's `>` opens it, or with O_APPEND as `>>`
// does) that is read back once the launches are done.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "soak_findings.h"
#include "soak_launches.h"

enum class capture_kind { pipe, file, append };

const char *capture_name(capture_kind kind);

struct capture {
    capture_kind kind = capture_kind::pipe;
    std::string path; // the regular file's
    output_check *check = nullptr;
    findings *found = nullptr;
    int own_stdout = -1; // what descriptor 1 was, close-on-exec
    int read_end = -1;   // the pipe's
    pthread_t reader{};
    bool reading = false;
    std::vector<char> buffer; // the reader's
};

// Descriptor 1 on the capture; false, with a message on stderr, when it
// cannot be done.
bool start_capture(capture *c);

// Descriptor 1 back as it was, and what was captured read to its end and
// checked.
void end_capture(capture *c);

// Removes the file, if it was one.
void remove_capture(const capture *c);
