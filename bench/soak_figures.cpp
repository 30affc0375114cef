// SPDX-License-Identifier: MIT
#include "soak_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/child_stacks.h"
#include "proc_status.h"

namespace {

using launcher_runner_internal::child_stack_size;

// "start-end perms offset dev inode [path]": whether the line is an
// anonymous read-write private mapping of a child's stack size.
bool is_stack_map(const std::string &line)
{
    const char *at = line.c_str();
    char *end = nullptr;
    const unsigned long low = std::strtoul(at, &end, 16);
    if (*end != '-')
        return false;
    const unsigned long high = std::strtoul(end + 1, &end, 16);
    if (std::strncmp(end, " rw-p ", 6) != 0 || high - low != child_stack_size)
        return false;
    // Past the offset and the device, to the inode and what follows it.
    at = end + 6;
    for (int field = 0; field < 2 && at != nullptr; ++field) {
        at = std::strchr(at, ' ');
        if (at != nullptr)
            ++at;
    }
    if (at == nullptr)
        return false;
    const unsigned long inode = std::strtoul(at, &end, 10);
    return inode == 0 && end != at && std::strspn(end, " ") == std::strlen(end);
}

void count_maps(process_figures *figures)
{
    const std::string maps = proc_text("/proc/self/maps");
    if (maps.empty())
        return;
    figures->maps = 0;
    figures->stack_maps = 0;
    for (std::size_t at = 0; at < maps.size();) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        ++figures->maps;
        if (is_stack_map(maps.substr(at, end - at)))
            ++figures->stack_maps;
        at = end + 1;
    }
}

// A field of /proc/self/status in kB, -1 when missing.
long status_kib(const std::string &status, const char *field)
{
    const std::size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + 2 + std::strlen(field), nullptr, 10);
}

} // namespace

process_figures read_figures()
{
    process_figures figures;
    // "0 1 2 ...", less the one the listing itself held open.
    const std::string listed = open_descriptors(getpid());
    if (!listed.empty())
        figures.descriptors = static_cast<long>(std::count(listed.begin(), listed.end(), ' '));
    count_maps(&figures);
    const std::string status = "\n" + proc_text("/proc/self/status");
    figures.mapped_kib = status_kib(status, "VmSize");
    figures.rss_kib = status_kib(status, "VmRSS");
    figures.rss_anon_kib = status_kib(status, "RssAnon");
    figures.children = static_cast<long>(child_processes(getpid()).size());
    return figures;
}
