// SPDX-License-Identifier: MIT
#include "proc_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// The names of a directory such as /proc/<pid>/fd, as numbers in ascending
// order.
std::vector<int> numbered_entries(const std::string &path)
{
    std::vector<int> numbers;
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                numbers.push_back(static_cast<int>(std::strtol(entry->d_name, nullptr, 10)));
        closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// What a file of /proc holds, as far as it can be read: a process that
// ends while it is read leaves what was read before (ESRCH), which the
// C++ streams' iterators would throw.
std::string text_of(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    (void)close(fd);
    return text;
}

// "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces and
// parentheses.
process_stat stat_at(const std::string &path)
{
    const std::string text = text_of(path);
    process_stat stat;
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return stat;
    std::istringstream fields(text.substr(close_paren + 1));
    if (!(fields >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> stat.tty))
        return process_stat{};
    return stat;
}

} // namespace

std::uint64_t status_mask(const std::string &status_text, const std::string &field)
{
    const std::string key = field + ":\t";
    const std::size_t at = status_text.find(key);
    if (at == std::string::npos)
        return UINT64_MAX;
    return std::strtoull(status_text.c_str() + at + key.size(), nullptr, 16);
}

std::uint64_t signal_bits(const std::vector<int> &signals)
{
    std::uint64_t bits = 0;
    for (int sig : signals)
        bits |= std::uint64_t{1} << (sig - 1);
    return bits;
}

std::uint64_t signal_bits(std::initializer_list<int> signals)
{
    return signal_bits(std::vector<int>(signals));
}

std::string signal_names(std::uint64_t mask)
{
    if (mask == UINT64_MAX)
        return "(field missing)";
    std::string names;
    for (int sig = 1; sig <= 64; ++sig) {
        if (mask & (std::uint64_t{1} << (sig - 1))) {
            const char *abbrev = sigabbrev_np(sig);
            names += names.empty() ? "" : " ";
            names += abbrev ? abbrev : std::to_string(sig);
        }
    }
    return names.empty() ? "(none)" : names;
}

std::string mask_text(std::uint64_t mask)
{
    char hex[17];
    (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mask));
    return std::string(hex) + " (" + signal_names(mask) + ")";
}

std::string proc_path(pid_t pid, const std::string &entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

process_stat stat_of(pid_t pid)
{
    return stat_at(proc_path(pid, "stat"));
}

process_stat stat_of_thread(pid_t pid, pid_t tid)
{
    return stat_at(proc_path(pid, "task/" + std::to_string(tid) + "/stat"));
}

std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> children;
    for (const pid_t tid : numbered_entries(proc_path(pid, "task"))) {
        std::istringstream list(
            text_of(proc_path(pid, "task/" + std::to_string(tid) + "/children")));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> found = child_processes(pid);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::vector<pid_t> more = child_processes(found[i]);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

std::string describe_process(pid_t pid)
{
    std::string comm = text_of(proc_path(pid, "comm"));
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    const char state = stat_of(pid).state;
    return std::to_string(pid) + " (" + comm + ")" + (state ? std::string(" ") + state : "");
}

std::string open_descriptors(pid_t pid)
{
    std::string text;
    for (int fd : numbered_entries(proc_path(pid, "fd")))
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

std::string proc_link(pid_t pid, const std::string &entry)
{
    char target[4096];
    const ssize_t n = readlink(proc_path(pid, entry).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

std::string waiting_in(pid_t pid, pid_t tid)
{
    // "NR args... sp pc" while blocked; "running" or nothing otherwise.
    const std::string entry = "task/" + std::to_string(tid) + "/syscall";
    std::istringstream in(text_of(proc_path(pid, entry)));
    long nr = -1;
    if (!(in >> nr) || nr < 0)
        return "";
    if (nr == SYS_write || nr == SYS_writev)
        return "write";
    if (nr == SYS_futex)
        return "futex";
    return std::to_string(nr);
}

std::vector<pid_t> threads_of(pid_t pid)
{
    return numbered_entries(proc_path(pid, "task"));
}
