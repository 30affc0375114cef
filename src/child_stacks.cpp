// SPDX-License-Identifier: MIT
// Mapping a stack for each child and unmapping it afterwards costs two
// write-locked changes of the caller's address space per call, and the unmap
// interrupts every CPU the caller runs on to flush its TLB: callers on every
// core queue on both. So a few stacks are kept between calls, each in a slot
// that one thread empties or fills with one atomic operation; no lock, and a
// thread that finds no stack kept maps one of its own.
//
// What that keeps is bounded: at most `kept_stacks` mappings of 64 KiB, and
// of each only the page or two a child touched. They are unmapped when the
// program exits or the library is unloaded. A process's first call keeps
// nothing, so that a program that makes one call, as the launcher does,
// holds no stack while it waits and has none to unmap at exit.

#include "child_stacks.h"

#include <sys/mman.h>

namespace launcher_runner_internal {
namespace {

unsigned char *kept[kept_stacks]; // each null or a stack no child is using
unsigned long stacks_taken;       // calls begun in this process, so far

bool second_call_begun()
{
    return __atomic_load_n(&stacks_taken, __ATOMIC_RELAXED) > 1;
}

// A kept stack, now this thread's alone, or null when none is kept.
unsigned char *take_kept()
{
    for (unsigned char *&slot : kept) {
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == nullptr)
            continue;
        unsigned char *base = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE);
        if (base != nullptr)
            return base;
    }
    return nullptr;
}

// false when every slot is full.
bool keep(const child_stack &stack)
{
    for (unsigned char *&slot : kept) {
        unsigned char *empty = nullptr;
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == nullptr &&
            __atomic_compare_exchange_n(&slot, &empty, stack.base, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

} // namespace

bool take_child_stack(child_stack *stack)
{
    stack->size = child_stack_size;
    const bool first = __atomic_fetch_add(&stacks_taken, 1, __ATOMIC_RELAXED) == 0;
    stack->base = first ? nullptr : take_kept();
    if (stack->base != nullptr)
        return true;
    // Only the pages the child touches are ever backed. The child's frames
    // are fixed and shallow (no recursion, no arrays of a caller's size), a
    // few hundred bytes against 64 KiB, so no guard page is split off.
    void *mapping = mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    stack->base = static_cast<unsigned char *>(mapping);
    return mapping != MAP_FAILED;
}

void give_back_child_stack(const child_stack &stack)
{
    if (!second_call_begun() || !keep(stack))
        (void)munmap(stack.base, stack.size);
}

namespace {

// At exit or unload. A call still running in another thread keeps its stack
// out of the slots, so nothing in use is unmapped here.
__attribute__((destructor)) void unmap_kept_stacks()
{
    if (!second_call_begun())
        return;
    for (unsigned char *&slot : kept) {
        unsigned char *base = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE);
        if (base != nullptr)
            (void)munmap(base, child_stack_size);
    }
}

} // namespace
} // namespace launcher_runner_internal
