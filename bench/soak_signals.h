// SPDX-License-Identifier: MIT
// The soak's signal state: what it sets up whatever it was started with,
// what each calling thread blocks and keeps pending, and how both are
// compared after the calls.
#pragma once

#include <signal.h>

#include <cstdint>

// SIGCHLD and SIGUSR1 caught by a handler that counts them (SA_RESTART, so
// that a wait is restarted and the calls never see EINTR); SIGTERM and what
// the callers block at their defaults; nothing blocked in this thread, and
// so in the threads it starts.
void set_signals();
long signals_handled();

// Signals 1 to 64 as bits, the lowest first, as /proc shows a set.
std::uint64_t signal_bits(const sigset_t &set);
constexpr std::uint64_t bit_of(int sig)
{
    return std::uint64_t{1} << (sig - 1);
}

// Signals others send to the whole process and the handler takes: either
// may be pending for the process for a moment whatever a caller does, and
// is left out where the pending signals are compared.
constexpr std::uint64_t sent_to_the_process = bit_of(SIGCHLD) | bit_of(SIGUSR1);

// What a calling thread blocks, and of that what it keeps pending, raised
// in itself.
struct thread_signals {
    std::uint64_t blocked = 0;
    std::uint64_t pending = 0;
};

// Odd threads keep SIGUSR2 pending, every fourth SIGPIPE as well (so that
// the library leaves the echo to its child), every third blocks SIGWINCH.
thread_signals signals_of_thread(int t);
// Sets them in the calling thread; false when that cannot be done.
bool set_thread_signals(const thread_signals &wanted);
// What the calling thread has now.
thread_signals current_thread_signals();

// Every signal's handler and flags, to compare before and after.
struct signal_dispositions {
    struct sigaction of[65];
};
void read_dispositions(signal_dispositions *d);
// The first signal whose handler or flags differ, or 0.
int changed_disposition(const signal_dispositions &before, const signal_dispositions &after);
