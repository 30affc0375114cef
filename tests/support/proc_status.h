// Reading signal sets as /proc/<pid>/status prints them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// The hexadecimal mask of a line such as "SigIgn:\t0000000000001000"; a text
// without that field yields UINT64_MAX so that a comparison fails loudly.
std::uint64_t status_mask(const std::string &status_text, const std::string &field,
                          std::size_t occurrence = 0);

std::uint64_t signal_bits(std::initializer_list<int> signals);
std::string signal_names(std::uint64_t mask);
