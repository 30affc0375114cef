// SPDX-License-Identifier: MIT
// What the runner knows of the process and the thread that call it, and how
// it knows it. Every guess about the caller is made here, with its reason;
// nothing is taken from an id that a pid namespace or a thread's own
// descriptor table could make mean something else.
#pragma once

#include <sys/types.h>

#include "child_plan.h"

namespace launcher_runner_internal {

// Whether no other thread of the process can write to stdout, or move
// descriptor 1, between the flush and the child's exec.
bool caller_is_alone();

// The calling thread's id, as the caller's own pid namespace tells it: kcmp
// is given this, so that a thread with a descriptor table of its own
// (unshare(CLONE_FILES)) has its own table compared.
pid_t calling_thread();

// The calling thread's clear-child-tid word, where the kernel shows one that
// holds the thread's id: the kernel sets it to 0, and wakes it, when the
// thread ends, whatever ends it (its own exit, the process's, a signal,
// another thread's exec), and when it execs, as long as the child still
// shares the memory. The C libraries that keep a thread's id there (glibc)
// get one; others, and kernels without PR_GET_TID_ADDRESS, get none.
creator_watch watch_calling_thread();

// Whether a held child can sleep on its hand-off and its creator's word at
// once (futex_waitv, Linux 5.16); probed once per process.
bool can_wait_on_both_words();

// Facts a call learns for every later call of the process: that clone3 is
// not to be had here, and that the caller's descriptors cannot be compared
// with a child's.
bool clone3_unavailable();
void learn_clone3_unavailable();
bool stdout_not_comparable();
void learn_stdout_not_comparable();

} // namespace launcher_runner_internal
