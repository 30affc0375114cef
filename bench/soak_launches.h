// SPDX-License-Identifier: MIT
// The soak's launches and what each must leave in the output. Launch n of a
// run is made by thread n % threads, and everything about it (its command
// line, the entry point it goes through, the status it must end with, the
// line its thread prints before the call, what the command prints) follows
// from n alone, and so does the launch a line of output belongs to: every
// line ends with its launch's number. The output is then checked line by
// line with one byte of state per launch.
#pragma once

#include <cstddef>
#include <vector>

#include "soak_findings.h"

enum class entry_point { plain, default_signals, with_status };

struct soak_shape {
    long launches;        // the warm-up's included
    int threads;          // launch n is made by thread n % threads
    int printing_threads; // threads below this number print lines of their own
};

// What a launch's command must end with: an exit code, or SIGTERM.
struct expected_end {
    bool killed;
    int exit_code;
};

// Every line a launch accounts for, without its newline; "" where it has
// none. The caller's own line comes first, then the echo (the command line
// itself), then what the command prints, in order.
struct launch_lines {
    char caller[32];
    char command[80];
    char printed[2][40];
};

entry_point entry_point_of(long n);
expected_end expected_end_of(long n);
void lines_of(const soak_shape &shape, long n, launch_lines *lines);
// "exited with 3", "killed by signal 15", "stopped by signal 19", for a
// wait status and for what was expected.
void describe_status(int status, char *text, std::size_t size);
void describe_end(expected_end end, char *text, std::size_t size);
bool status_is(int status, expected_end end);

// The output, line by line: each line must be one of its launch's, once,
// and after those it must follow; at the end each launch must have left
// all of its lines.
class output_check {
  public:
    output_check(const soak_shape &shape, findings *found);
    // Bytes of the output as they come, in any pieces.
    void take(const char *bytes, std::size_t size);
    // The end of the output.
    void finish();
    long lines_read() const { return lines_; }
    long long bytes() const { return bytes_; }

  private:
    void take_line(const char *line, std::size_t size);

    soak_shape shape_;
    findings *found_;
    std::vector<unsigned char> seen_; // per launch, the lines already seen
    char partial_[128] = {};          // a line not yet ended
    std::size_t partial_size_ = 0;
    bool overlong_ = false; // the line being read is longer than any of ours
    long lines_ = 0;
    long long bytes_ = 0;
};
