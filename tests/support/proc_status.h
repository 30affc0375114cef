// SPDX-License-Identifier: MIT
// Reading processes through /proc: signal sets as /proc/<pid>/status prints
// them, the fields of /proc/<pid>/stat, children, descriptors, threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The hexadecimal mask of a line such as "SigIgn:\t0000000000001000"; a text
// without that field yields UINT64_MAX so that a comparison fails loudly.
std::uint64_t status_mask(const std::string &status_text, const std::string &field);

// The decimal number of a line such as "voluntary_ctxt_switches:\t12"; -1
// when the text has no such field.
long long status_number(const std::string &status_text, const std::string &field);

std::uint64_t signal_bits(std::initializer_list<int> signals);
std::uint64_t signal_bits(const std::vector<int> &signals);
// "PIPE CHLD", "(none)", or "(field missing)".
std::string signal_names(std::uint64_t mask);
// "0000000000011000 (PIPE CHLD)": the set as /proc shows it, and by name.
std::string mask_text(std::uint64_t mask);

// "/proc/<pid>/<entry>"
std::string proc_path(pid_t pid, const std::string &entry);

// What a file of /proc holds, as far as it can be read: a process that
// ends while it is read leaves what was read before (ESRCH), which the
// C++ streams' iterators would throw.
std::string proc_text(const std::string &path);

// The fields of /proc/<pid>/stat that the tests read; state 0 once the
// process is gone.
struct process_stat {
    char state = 0; // 'R', 'S', 'T', 'Z', ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    unsigned long tty = 0; // the controlling terminal's device number
};
process_stat stat_of(pid_t pid);
// The same fields for one thread of pid.
process_stat stat_of_thread(pid_t pid, pid_t tid);

// The children of every thread of a process, as the kernel lists them.
std::vector<pid_t> child_processes(pid_t pid);
// Children, their children and so on, parents before their children.
std::vector<pid_t> descendants(pid_t pid);
// "1234 (sleep) S": how a process is named in a message.
std::string describe_process(pid_t pid);
// The open descriptors of a process, in ascending order: "0 1 2 5 9".
std::string open_descriptors(pid_t pid);
// The open descriptors of a process that an exec would keep (those not
// close-on-exec), in ascending order: "0 1 2 5 9".
std::string descriptors_kept_across_exec(pid_t pid);
// Whether a thread of pid is asleep in the kernel (state S): waiting for
// something to happen, neither running nor stopped.
bool asleep(pid_t pid, pid_t tid);
// Whether a thread of pid that is not running has left its CPU: reading where
// it is blocked waits until it has. False while it runs, or where /proc does
// not let this process read that.
bool off_its_cpu(pid_t pid, pid_t tid);
// Whether a thread of pid is asleep in the kernel for good, not just on its
// way there: asleep, and off its CPU as such. A thread is shown asleep a
// moment before it gives up its CPU, and may wake again without having
// slept; never once it has given it up.
bool asleep_off_its_cpu(pid_t pid, pid_t tid);
// Whether a thread of pid is blocked writing to the file on pid's descriptor
// 1, by whichever system call that writes a descriptor.
bool blocked_writing_stdout(pid_t pid, pid_t tid);
// Whether a thread of pid is held up by its descriptor 1: blocked writing to
// it, or asleep until it takes more (a poll, select or epoll wait for it to
// become writable).
bool waiting_to_write_stdout(pid_t pid, pid_t tid);
// The threads of a process.
std::vector<pid_t> threads_of(pid_t pid);
// Where a symbolic link of /proc points ("" when unreadable).
std::string proc_link(pid_t pid, const std::string &entry);
