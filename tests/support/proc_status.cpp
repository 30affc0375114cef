#include "proc_status.h"

#include <signal.h>
#include <string.h>

#include <cstdlib>

std::uint64_t status_mask(const std::string &status_text, const std::string &field,
                          std::size_t occurrence)
{
    const std::string key = field + ":\t";
    std::size_t at = 0;
    for (std::size_t seen = 0;; ++seen) {
        at = status_text.find(key, at);
        if (at == std::string::npos)
            return UINT64_MAX;
        if (seen == occurrence)
            break;
        at += key.size();
    }
    return std::strtoull(status_text.c_str() + at + key.size(), nullptr, 16);
}

std::uint64_t signal_bits(std::initializer_list<int> signals)
{
    std::uint64_t bits = 0;
    for (int sig : signals)
        bits |= std::uint64_t{1} << (sig - 1);
    return bits;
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
