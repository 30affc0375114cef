// SPDX-License-Identifier: MIT
// Reading processes through /proc: signal sets as /proc/<pid>/status prints
// them, children, descriptors, working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The hexadecimal mask of a line such as "SigIgn:\t0000000000001000"; a text
// without that field yields UINT64_MAX so that a comparison fails loudly.
std::uint64_t status_mask(const std::string &status_text, const std::string &field,
                          std::size_t occurrence = 0);

std::uint64_t signal_bits(std::initializer_list<int> signals);
std::uint64_t signal_bits(const std::vector<int> &signals);
// "PIPE CHLD", "(none)", or "(field missing)".
std::string signal_names(std::uint64_t mask);
// "0000000000011000 (PIPE CHLD)": the set as /proc shows it, and by name.
std::string mask_text(std::uint64_t mask);

// "/proc/<pid>/<entry>"
std::string proc_path(pid_t pid, const std::string &entry);
// The children of a process's main thread, as the kernel lists them.
std::vector<pid_t> child_processes(pid_t pid);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 if gone.
char process_state(pid_t pid);
// The open descriptors of a process, in ascending order: "0 1 2 5 9".
std::string open_descriptors(pid_t pid);
// The system call a thread of pid waits in: "write" (write or writev),
// "futex", another number, or "" when unreadable or running.
std::string waiting_in(pid_t pid, pid_t tid);
// The threads of a process.
std::vector<pid_t> threads_of(pid_t pid);
// Where a symbolic link of /proc points ("" when unreadable).
std::string proc_link(pid_t pid, const std::string &entry);
