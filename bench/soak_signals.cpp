// SPDX-License-Identifier: MIT
#include "soak_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace {

// Added to by the handler on whichever thread it runs, hence the atomic access; only the total
// matters, so relaxed order is enough.
long handled;

void count_signal(int)
{
    __atomic_fetch_add(&handled, 1, __ATOMIC_RELAXED);
}

// The signals a set can hold here, up to the 64 the bits hold.
int last_signal()
{
    return SIGRTMAX < 64 ? SIGRTMAX : 64;
}

} // namespace

// The dispositions hold for the whole process, but the mask only for the calling thread and the
// threads it creates afterwards.
void set_signals()
{
    struct sigaction caught = {};
    caught.sa_handler = count_signal;
    caught.sa_flags = SA_RESTART;
    (void)sigemptyset(&caught.sa_mask);
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    (void)sigemptyset(&by_default.sa_mask);
    for (const int sig : {SIGCHLD, SIGUSR1})
        (void)sigaction(sig, &caught, nullptr);
    // Ignored signals and a blocked mask both survive exec, so neither can be assumed to be at its
    // default here.
    for (const int sig : {SIGTERM, SIGPIPE, SIGUSR2, SIGWINCH, SIGXFSZ})
        (void)sigaction(sig, &by_default, nullptr);
    sigset_t none;
    (void)sigemptyset(&none);
    (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

long signals_handled()
{
    return __atomic_load_n(&handled, __ATOMIC_RELAXED);
}

std::uint64_t signal_bits(const sigset_t &set)
{
    std::uint64_t bits = 0;
    for (int sig = 1; sig <= last_signal(); ++sig)
        if (sigismember(&set, sig) == 1)
            bits |= bit_of(sig);
    return bits;
}

// Thread 7 has SIGUSR2 and SIGPIPE pending and blocks SIGWINCH besides.
thread_signals signals_of_thread(int t)
{
    thread_signals s;
    if (t % 2 == 1)
        s.pending |= bit_of(SIGUSR2);
    if (t % 4 == 3)
        s.pending |= bit_of(SIGPIPE);
    // A pending signal must also be blocked, or it would be delivered, and SIGUSR2 and SIGPIPE end
    // the process by default.
    s.blocked = s.pending;
    if (t % 3 == 1)
        s.blocked |= bit_of(SIGWINCH);
    return s;
}

bool set_thread_signals(const thread_signals &wanted)
{
    sigset_t blocked;
    (void)sigemptyset(&blocked);
    for (int sig = 1; sig <= last_signal(); ++sig)
        if ((wanted.blocked & bit_of(sig)) != 0)
            (void)sigaddset(&blocked, sig);
    // The mask comes first, so that the signals raised below stay pending on this thread.
    if (pthread_sigmask(SIG_SETMASK, &blocked, nullptr) != 0)
        return false;
    for (int sig = 1; sig <= last_signal(); ++sig)
        if ((wanted.pending & bit_of(sig)) != 0 && pthread_kill(pthread_self(), sig) != 0)
            return false;
    const thread_signals now = current_thread_signals();
    return now.blocked == wanted.blocked && now.pending == wanted.pending;
}

thread_signals current_thread_signals()
{
    thread_signals now;
    sigset_t set;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &set) == 0)
        now.blocked = signal_bits(set);
    // sigpending also reports what is pending for the whole process, so those signals are left out
    // of the thread's own.
    if (sigpending(&set) == 0)
        now.pending = signal_bits(set) & ~sent_to_the_process;
    return now;
}

void read_dispositions(signal_dispositions *d)
{
    // The C library refuses sigaction for signals it reserves; a zeroed entry makes them compare
    // equal in both snapshots.
    for (int sig = 1; sig <= last_signal(); ++sig)
        if (sigaction(sig, nullptr, &d->of[sig]) != 0)
            d->of[sig] = {};
}

int changed_disposition(const signal_dispositions &before, const signal_dispositions &after)
{
    for (int sig = 1; sig <= last_signal(); ++sig)
        if (before.of[sig].sa_handler != after.of[sig].sa_handler ||
            before.of[sig].sa_flags != after.of[sig].sa_flags)
            return sig;
    // No signal has the number 0, so it can mean that nothing changed.
    return 0;
}
