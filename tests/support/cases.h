// SPDX-License-Identifier: MIT
// Tables of cases: every row is a struct whose first member is its name, and
// that name is how the row prints and how it appears in the test's name. A
// test file brings the printer into its own namespace with
//     using cases::operator<<;
// and passes cases::named() to INSTANTIATE_TEST_SUITE_P.
//
// Suite and test names are lower_snake like the rest of the code. GoogleTest
// asks for no underscores, since "a_b" + "c" and "a" + "b_c" make the same
// class name; here such a clash is a compile error, never a silent one.
#pragma once

#include <signal.h>
#include <string.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "faults.h"
#include "launch.h"

namespace cases {

template <typename Case>
auto operator<<(std::ostream &os, const Case &row) -> decltype(os << row.name)
{
    return os << row.name;
}

inline std::string name_of(system_shell shell)
{
    return shell_name(shell);
}

inline std::string name_of(stdout_kind kind)
{
    return stdout_name(kind);
}

inline std::string name_of(fault which)
{
    return fault_name(which);
}

// A signal number, by its abbreviation ("INT"), or its number past those.
inline std::string name_of(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? abbrev : "signal" + std::to_string(sig);
}

// A word such as "--help", spelled out: "dashdashhelp".
inline std::string name_of(const char *word)
{
    std::string name;
    for (const char *p = word; *p; ++p)
        name += *p == '-' ? "dash" : *p == '+' ? "plus" : std::string(1, *p);
    return name;
}

template <typename Case> auto name_of(const Case &row) -> decltype(std::string(row.name))
{
    return row.name;
}

// The parts of a combined parameter, joined by '_'.
template <typename... Parts> std::string name_of(const std::tuple<Parts...> &parts)
{
    std::string name;
    std::apply(
        [&](const auto &...part) { ((name += (name.empty() ? "" : "_") + name_of(part)), ...); },
        parts);
    return name;
}

// The name generator of every parameterised suite.
struct named {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &info) const
    {
        return name_of(info.param);
    }
};

} // namespace cases
