// SPDX-License-Identifier: MIT
#include "soak_launches.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Five kinds of command, taken in turn: one that succeeds, one that exits
// with a code of its own, one that kills its own shell, one that prints two
// lines and one that prints a line and then exits with a code.
const int kinds = 5;

// Launch numbers count up from 0, so n is never negative: launch 7 is of kind 2, the one that
// kills its own shell.
int kind_of(long n)
{
    return static_cast<int>(n % kinds);
}

// 1 to 255, changing every fifteen launches: through every entry point with
// every kind.
int exit_code_of(long n)
{
    // Never 0, so a command meant to fail cannot pass for one that succeeded. Launches 0 to 14 use
    // 1, launches 15 to 29 use 2, and launch 3825 is back at 1.
    return 1 + static_cast<int>((n / 15) % 255);
}

// Which of a launch's lines a line is: one bit each.
enum : unsigned char {
    caller_line = 1,
    echo_line = 2,
    first_printed = 4,
    second_printed = 8,
};

// The launch number a line ends with, after its last space; -1 when there
// is none, or it is not one of this run's.
long number_at_end(const char *line, std::size_t size, long launches)
{
    // Walks back over the trailing digits: in "second 42" it stops at 7, just past the space, and
    // the number is 42.
    std::size_t digits = size;
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9')
        --digits;
    // Refuses a line without trailing digits, one that is all digits, and one whose number is
    // glued to a word. The limit of 12 digits keeps the sum below within a 64-bit long.
    if (digits == size || digits == 0 || line[digits - 1] != ' ' || size - digits > 12)
        return -1;
    long n = 0;
    for (std::size_t i = digits; i < size; ++i)
        n = n * 10 + (line[i] - '0');
    // A number past the run's last launch is refused here, because take_line uses the result as an
    // index into seen_.
    return n < launches ? n : -1;
}

bool same(const char *expected, const char *line, std::size_t size)
{
    // An empty expected line stands for one the launch does not have, so it matches nothing. The
    // sizes are compared first because the line read has no terminating NUL.
    return expected[0] != '\0' && std::strlen(expected) == size &&
           std::memcmp(expected, line, size) == 0;
}

const char *name_of(unsigned char which)
{
    switch (which) {
    case caller_line: return "its caller's line";
    case echo_line: return "its echo";
    case first_printed: return "its command's first line";
    case second_printed: return "its command's second line";
    }
    return "?";
}

// The lines a launch must leave, as bits.
unsigned char expected_lines(const launch_lines &lines)
{
    // Every kind of launch has a command, so the echo is always due; the other lines depend on the
    // launch.
    unsigned char bits = echo_line;
    if (lines.caller[0] != '\0')
        bits |= caller_line;
    if (lines.printed[0][0] != '\0')
        bits |= first_printed;
    if (lines.printed[1][0] != '\0')
        bits |= second_printed;
    return bits;
}

} // namespace

entry_point entry_point_of(long n)
{
    // Five launches in a row share an entry point, one of each kind: 0 to 4 are plain, 5 to 9
    // default_signals, 10 to 14 with_status, and 15 is plain again.
    switch ((n / kinds) % 3) {
    case 0: return entry_point::plain;
    case 1: return entry_point::default_signals;
    default: return entry_point::with_status;
    }
}

// Must agree with the commands lines_of writes: launch 19 is of kind 4 with code 2, and its
// command is "echo only 19; exit 2 # 19".
expected_end expected_end_of(long n)
{
    switch (kind_of(n)) {
    case 1:
    case 4: return {false, exit_code_of(n)};
    case 2: return {true, 0};
    default: return {false, 0};
    }
}

// Worked out afresh whenever it is needed, so no text is stored per launch. With 4 threads of
// which 2 print, launch 16 (thread 0, 16 / 7 = 2, even) has a caller's line, and launch 9 (thread
// 1, 9 / 7 = 1, odd) has none.
void lines_of(const soak_shape &shape, long n, launch_lines *lines)
{
    *lines = launch_lines{};
    // Every other run of seven launches of a printing thread.
    if (n % shape.threads < shape.printing_threads && (n / 7) % 2 == 0)
        (void)std::snprintf(lines->caller, sizeof lines->caller, "caller %ld", n);
    switch (kind_of(n)) {
    // To the shell "# n" is a comment: it ends the echoed line with the launch's number without
    // changing what runs.
    case 0: (void)std::snprintf(lines->command, sizeof lines->command, "true # %ld", n); break;
    case 1:
        (void)std::snprintf(lines->command, sizeof lines->command, "exit %d # %ld", exit_code_of(n),
                            n);
        break;
    case 2:
        (void)std::snprintf(lines->command, sizeof lines->command, "kill -TERM $$ # %ld", n);
        break;
    // This command line already ends in its number, so it needs no trailing comment.
    case 3:
        (void)std::snprintf(lines->command, sizeof lines->command,
                            "echo first %ld; echo second %ld", n, n);
        (void)std::snprintf(lines->printed[0], sizeof lines->printed[0], "first %ld", n);
        (void)std::snprintf(lines->printed[1], sizeof lines->printed[1], "second %ld", n);
        break;
    default:
        (void)std::snprintf(lines->command, sizeof lines->command, "echo only %ld; exit %d # %ld",
                            n, exit_code_of(n), n);
        (void)std::snprintf(lines->printed[0], sizeof lines->printed[0], "only %ld", n);
        break;
    }
}

void describe_status(int status, char *text, std::size_t size)
{
    if (WIFEXITED(status))
        (void)std::snprintf(text, size, "exited with %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        (void)std::snprintf(text, size, "killed by signal %d%s", WTERMSIG(status),
                            WCOREDUMP(status) ? " (core dumped)" : "");
    else
        (void)std::snprintf(text, size, "wait status %#x", static_cast<unsigned>(status));
}

void describe_end(expected_end end, char *text, std::size_t size)
{
    // Builds the wait status that the expected end would give, with the exit code in the second
    // byte and a signal in the low bits: code 3 becomes 0x300 and reads "exited with 3".
    describe_status(end.killed ? SIGTERM : end.exit_code << 8, text, size);
}

bool status_is(int status, expected_end end)
{
    // A shell that exits with 143 to report a SIGTERM does not count as killed by it, and neither
    // does a death that dumped core.
    if (end.killed)
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && !WCOREDUMP(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == end.exit_code;
}

output_check::output_check(const soak_shape &shape, findings *found)
    : shape_(shape), found_(found), seen_(static_cast<std::size_t>(shape.launches), 0)
{
}

// A line may be split over any number of calls: its start waits in partial_ until the newline
// arrives.
void output_check::take(const char *bytes, std::size_t size)
{
    bytes_ += static_cast<long long>(size);
    while (size > 0) {
        const void *newline = std::memchr(bytes, '\n', size);
        const std::size_t piece =
            newline != nullptr
                ? static_cast<std::size_t>(static_cast<const char *>(newline) - bytes)
                : size;
        // Once a line outgrows partial_, the rest of it is dropped up to its newline, so it gives
        // one finding however many pieces it comes in.
        if (overlong_ || partial_size_ + piece > sizeof partial_) {
            if (!overlong_)
                found_->add("a line longer than any launch's: \"%.*s...\"",
                            static_cast<int>(partial_size_), partial_);
            overlong_ = true;
        } else {
            std::memcpy(partial_ + partial_size_, bytes, piece);
            partial_size_ += piece;
        }
        if (newline == nullptr)
            return;
        if (!overlong_)
            take_line(partial_, partial_size_);
        // Overlong lines are counted too, though they are never matched to a launch.
        ++lines_;
        partial_size_ = 0;
        overlong_ = false;
        bytes += piece + 1;
        size -= piece + 1;
    }
}

void output_check::take_line(const char *line, std::size_t size)
{
    const long n = number_at_end(line, size, shape_.launches);
    if (n < 0) {
        found_->add("a line of no launch: \"%.*s\"", static_cast<int>(size), line);
        return;
    }
    launch_lines lines;
    lines_of(shape_, n, &lines);
    unsigned char which = 0;
    if (same(lines.caller, line, size))
        which = caller_line;
    else if (same(lines.command, line, size))
        which = echo_line;
    else if (same(lines.printed[0], line, size))
        which = first_printed;
    else if (same(lines.printed[1], line, size))
        which = second_printed;
    // The number belongs to a launch but the text does not, as when two writes are mixed into one
    // line. No bit is set, so a line lost this way is also reported missing at the end.
    if (which == 0) {
        found_->add("launch %ld: a line not its own: \"%.*s\"", n, static_cast<int>(size), line);
        return;
    }
    unsigned char &seen = seen_[static_cast<std::size_t>(n)];
    if ((seen & which) != 0)
        found_->add("launch %ld: %s twice", n, name_of(which));
    // What must come before it.
    unsigned char before = 0;
    // Only lines of the same launch are ordered; those of different launches may interleave
    // freely. If "second 3" comes before "first 3", the second is reported, and the first then
    // passes because its echo was seen.
    if (which == echo_line && lines.caller[0] != '\0')
        before = caller_line;
    else if (which == first_printed)
        before = echo_line;
    else if (which == second_printed)
        before = first_printed;
    if (before != 0 && (seen & before) == 0)
        found_->add("launch %ld: %s before %s", n, name_of(which), name_of(before));
    // Set even after a finding, so that a line out of order is not reported as missing as well.
    seen = static_cast<unsigned char>(seen | which);
}

void output_check::finish()
{
    // The unfinished tail is not matched to a launch. overlong_ is tested as well because a line
    // whose first piece was already too long leaves partial_size_ at 0.
    if (partial_size_ > 0 || overlong_)
        found_->add("the output ends in a line without its newline: \"%.*s\"",
                    static_cast<int>(partial_size_), partial_);
    for (long n = 0; n < shape_.launches; ++n) {
        launch_lines lines;
        lines_of(shape_, n, &lines);
        // If launch 3 left only its echo and first line, 14 was expected and 6 seen, so 8 remains:
        // its second line.
        const unsigned char missing =
            static_cast<unsigned char>(expected_lines(lines) & ~seen_[static_cast<std::size_t>(n)]);
        for (const unsigned char which : {caller_line, echo_line, first_printed, second_printed})
            if ((missing & which) != 0)
                found_->add("launch %ld: %s is missing", n, name_of(which));
    }
}
