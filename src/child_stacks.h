// SPDX-License-Identifier: MIT
// The stacks the children run on, mapped for them and kept for reuse.
#pragma once

#include <stddef.h>

namespace launcher_runner_internal {

// 64 KiB, of which a child touches a page or two.
const size_t child_stack_size = size_t{64} * 1024;
// How many stacks whose children are gone are kept for later calls, at most.
const int kept_stacks = 16;
struct child_stack {
    unsigned char *base; // lowest address; the child starts at base + size
    size_t size;
};

// A stack no child is using: one kept from an earlier call, or a new
// mapping. false, with errno set, when none can be mapped.
bool take_child_stack(child_stack *stack);

// For a stack whose child has left it (exec or exit) or was never created:
// kept for a later call, or unmapped on a process's first call and when
// enough are kept already.
void give_back_child_stack(const child_stack &stack);

} // namespace launcher_runner_internal
