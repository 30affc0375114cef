// SPDX-License-Identifier: MIT
#include "proc_status.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "proc_calls.h"

namespace {

// The names of a directory such as /proc/<pid>/fd, as numbers in ascending
// order.
std::vector<int> numbered_entries(const std::string &path)
{
    // A directory that cannot be opened, as when the process has ended, yields an empty list, so
    // callers see no entries and get no error.
    std::vector<int> numbers;
    if (DIR *dir = opendir(path.c_str())) {
        // Skipping names that start with a dot leaves out "." and "..", which strtol would turn
        // into a false entry 0.
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                numbers.push_back(static_cast<int>(std::strtol(entry->d_name, nullptr, 10)));
        closedir(dir);
    }
    // The order readdir gives is not relied on; sorting as numbers puts 9 before 10, where sorting
    // as text would not.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces and
// parentheses.
process_stat stat_at(const std::string &path)
{
    const std::string text = proc_text(path);
    process_stat stat;
    // Searching from the end finds the parenthesis that closes comm: in "7 (a) b) S 1" the state
    // is S, whereas the first ')' would give b.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return stat;
    std::istringstream fields(text.substr(close_paren + 1));
    // A line that breaks off early gives a fresh, all-zero result, so callers never see some
    // fields filled and others not.
    if (!(fields >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> stat.tty))
        return process_stat{};
    return stat;
}

// Copies size bytes at address in pid's memory; false where they cannot be
// read (the process gone, or no ptrace access to it).
bool read_memory(pid_t pid, unsigned long address, void *to, std::size_t size)
{
    iovec local{to, size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
    iovec remote{reinterpret_cast<void *>(address), size};
    // The call may copy less than was asked for, or return -1; requiring the full size turns both
    // into false, so callers never judge a half-filled buffer.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A poll (poll, ppoll) that waits, among others, for pid's descriptor 1 to
// take more.
bool polls_stdout_for_writing(pid_t pid, const proc_call &call)
{
    const bool polls = call.nr == SYS_ppoll
#ifdef SYS_poll
                       || call.nr == SYS_poll
#endif
        ;
    // args[1] is the number of pollfd entries. It is bounded before the vector is sized from it,
    // since it comes from another process.
    if (!polls || call.args[1] > 1024)
        return false;
    std::vector<pollfd> fds(call.args[1]);
    if (fds.empty() || !read_memory(pid, call.args[0], fds.data(), fds.size() * sizeof(pollfd)))
        return false;
    // poll ignores entries with a negative descriptor, so they are passed over here before the
    // cast to unsigned could make a huge number of them.
    return std::any_of(fds.begin(), fds.end(), [&](const pollfd &p) {
        return p.fd >= 0 && (p.events & POLLOUT) != 0 &&
               proc_same_file_as_stdout(pid, static_cast<unsigned long>(p.fd)) != 0;
    });
}

// A select (select, pselect6) whose set of descriptors to write holds one
// open on pid's descriptor 1's file.
bool selects_stdout_for_writing(pid_t pid, const proc_call &call)
{
    const bool selects = call.nr == SYS_pselect6
#ifdef SYS_select
                         || call.nr == SYS_select
#endif
        ;
    // args[0] is one more than the highest descriptor and args[2] the address of the write set,
    // null when the caller has none. The FD_SETSIZE bound keeps the copy below within the local
    // fd_set.
    if (!selects || call.args[2] == 0 || call.args[0] > FD_SETSIZE)
        return false;
    fd_set writable;
    FD_ZERO(&writable);
    // Whole bytes that cover the descriptors in use: for 10 of them, (10 + 7) / 8 = 2. The rest of
    // the set stays zero from FD_ZERO.
    const std::size_t bytes = (call.args[0] + 7) / 8;
    if (!read_memory(pid, call.args[2], &writable, bytes))
        return false;
    for (int fd = 0; fd < static_cast<int>(call.args[0]); ++fd)
        if (FD_ISSET(fd, &writable) &&
            proc_same_file_as_stdout(pid, static_cast<unsigned long>(fd)))
            return true;
    return false;
}

// An epoll wait on an instance that watches pid's descriptor 1's file for
// EPOLLOUT, as the instance's fdinfo lists it: "tfd: N events: HEX data: ...
// ino:HEX sdev:HEX", sdev in the kernel's own device numbering.
bool epolls_stdout_for_writing(pid_t pid, const proc_call &call)
{
    const bool epolls = call.nr == SYS_epoll_pwait || call.nr == SYS_epoll_pwait2
#ifdef SYS_epoll_wait
                        || call.nr == SYS_epoll_wait
#endif
        ;
    struct stat out {};
    if (!epolls || stat(proc_path(pid, "fd/1").c_str(), &out) != 0)
        return false;
    // args[0] is the epoll instance's descriptor in pid. If its fdinfo cannot be read the text is
    // empty, the loop below never runs and the answer is false.
    std::istringstream lines(proc_text(proc_path(pid, "fdinfo/" + std::to_string(call.args[0]))));
    // The hexadecimal number after `key` in line, or ~0UL.
    const auto hex_after = [](const std::string &line, const char *key) {
        // strtoul skips the blanks after the key and stops at the first character that is no hex
        // digit, so the fields that follow do no harm.
        const auto at = line.find(key);
        return at == std::string::npos
                   ? ~0UL
                   : std::strtoul(line.c_str() + at + std::strlen(key), nullptr, 16);
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tfd:", 0) != 0)
            continue;
        const unsigned long events = hex_after(line, "events:");
        const unsigned long device = hex_after(line, "sdev:");
        // The device number has its major above the low 20 bits: sdev 800002 is major 8, minor 2.
        // It is compared in parts because st_dev packs them differently.
        if (events != ~0UL && (events & EPOLLOUT) != 0 && hex_after(line, "ino:") == out.st_ino &&
            (device >> 20) == major(out.st_dev) && (device & 0xfffff) == minor(out.st_dev))
            return true;
    }
    return false;
}

} // namespace

std::string proc_text(const std::string &path)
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

std::uint64_t status_mask(const std::string &status_text, const std::string &field)
{
    const std::string key = field + ":\t";
    const std::size_t at = status_text.find(key);
    if (at == std::string::npos)
        return UINT64_MAX;
    return std::strtoull(status_text.c_str() + at + key.size(), nullptr, 16);
}

long long status_number(const std::string &status_text, const std::string &field)
{
    // The leading newline ties the key to the start of a line; without it
    // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches". A field on
    // the very first line is therefore not found.
    const std::string key = "\n" + field + ":\t";
    const std::size_t at = status_text.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtoll(status_text.c_str() + at + key.size(), nullptr, 10);
}

std::uint64_t signal_bits(const std::vector<int> &signals)
{
    std::uint64_t bits = 0;
    // Signal n is bit n - 1, as in the kernel's masks: 13 gives 0x1000. Numbers must lie in 1 to
    // 64 for the shift to be defined.
    for (int sig : signals)
        bits |= std::uint64_t{1} << (sig - 1);
    return bits;
}

std::uint64_t signal_bits(std::initializer_list<int> signals)
{
    // The explicit vector selects the other overload; passing the list on as it is would call this
    // function again without end.
    return signal_bits(std::vector<int>(signals));
}

std::string signal_names(std::uint64_t mask)
{
    // This is the value status_mask returns for an absent field, so a mask with all 64 bits set
    // reads as missing too.
    if (mask == UINT64_MAX)
        return "(field missing)";
    std::string names;
    for (int sig = 1; sig <= 64; ++sig) {
        if (mask & (std::uint64_t{1} << (sig - 1))) {
            // sigabbrev_np returns null for signals without an abbreviation, such as the real-time
            // ones; those appear as their number.
            const char *abbrev = sigabbrev_np(sig);
            names += names.empty() ? "" : " ";
            names += abbrev ? abbrev : std::to_string(sig);
        }
    }
    return names.empty() ? "(none)" : names;
}

std::string mask_text(std::uint64_t mask)
{
    // Sixteen hex digits and the terminating NUL.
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
    // The kernel lists children under the thread that created them, so reading only the main
    // thread's list would miss those started by others.
    for (const pid_t tid : numbered_entries(proc_path(pid, "task"))) {
        std::istringstream list(
            proc_text(proc_path(pid, "task/" + std::to_string(tid) + "/children")));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> found = child_processes(pid);
    // The list grows while it is walked, hence the index: insert may invalidate iterators. If 10
    // has children 11 and 12, and 11 has 13, the result is 11 12 13.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::vector<pid_t> more = child_processes(found[i]);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

std::string describe_process(pid_t pid)
{
    std::string comm = proc_text(proc_path(pid, "comm"));
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    // A state of 0 means stat could not be read; the letter and its space are then left out.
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

std::string descriptors_kept_across_exec(pid_t pid)
{
    std::string text;
    for (int fd : numbered_entries(proc_path(pid, "fd"))) {
        // fdinfo's flags are octal, O_CLOEXEC among them.
        const std::string info = proc_text(proc_path(pid, "fdinfo/" + std::to_string(fd)));
        const std::size_t at = info.find("flags:");
        // Without a flags line the value is 0, so the descriptor counts as kept.
        const unsigned long flags =
            at == std::string::npos ? 0 : std::strtoul(info.c_str() + at + 6, nullptr, 8);
        if ((flags & O_CLOEXEC) != 0)
            continue;
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    }
    return text;
}

std::string proc_link(pid_t pid, const std::string &entry)
{
    char target[4096];
    // readlink adds no NUL, so the string is built from the returned length; a longer target is
    // cut to the buffer.
    const ssize_t n = readlink(proc_path(pid, entry).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

bool asleep(pid_t pid, pid_t tid)
{
    return proc_thread_asleep(pid, tid) != 0;
}

bool off_its_cpu(pid_t pid, pid_t tid)
{
    return proc_thread_off_its_cpu(pid, tid) != 0;
}

bool asleep_off_its_cpu(pid_t pid, pid_t tid)
{
    return proc_thread_asleep_off_its_cpu(pid, tid) != 0;
}

bool blocked_writing_stdout(pid_t pid, pid_t tid)
{
    return proc_blocked_writing_stdout(pid, tid) != 0;
}

bool waiting_to_write_stdout(pid_t pid, pid_t tid)
{
    proc_call call{};
    // A thread blocked in a write needs no look at its memory, so this case is settled first.
    if (proc_blocked_writing_stdout(pid, tid) != 0)
        return true;
    if (proc_call_of(pid, tid, &call) == 0 || !proc_thread_asleep(pid, tid))
        return false;
    // Each check first tests the call number and the three accept different calls, so at most one
    // goes on to examine the arguments.
    const bool waits = polls_stdout_for_writing(pid, call) ||
                       selects_stdout_for_writing(pid, call) ||
                       epolls_stdout_for_writing(pid, call);
    // Still in that call: the arguments read belong to it.
    proc_call again{};
    return waits && proc_call_of(pid, tid, &again) != 0 && again.nr == call.nr;
}

std::vector<pid_t> threads_of(pid_t pid)
{
    // Ascending thread ids, or an empty list once the process is gone.
    return numbered_entries(proc_path(pid, "task"));
}
