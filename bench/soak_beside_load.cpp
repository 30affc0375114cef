// SPDX-License-Identifier: MIT
#include "soak_beside_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace {

bool stopping(const beside_load *load)
{
    return __atomic_load_n(&load->stop, __ATOMIC_RELAXED) != 0;
}

void count(long &counter)
{
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}

// A child that ends at once, reaped by its own pid: the soak's SIGCHLD
// handler reaps nothing, so every child is its creator's to wait for.
bool fork_once(beside_load *load)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0) {
        load->found->add("beside-load: fork: %s", std::strerror(errno));
        return false;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        load->found->add("beside-load: a forked child was not reaped as it ended");
        return false;
    }
    count(load->forks);
    return true;
}

bool set_ids_once(beside_load *load)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
        setresuid(ruid, euid, suid) != 0 || setresgid(rgid, egid, sgid) != 0) {
        load->found->add("beside-load: setting the ids it has: %s", std::strerror(errno));
        return false;
    }
    count(load->id_changes);
    return true;
}

void *doing_nothing(void *)
{
    return nullptr;
}

bool start_thread_once(beside_load *load)
{
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, doing_nothing, nullptr);
    if (error != 0) {
        load->found->add("beside-load: pthread_create: %s", std::strerror(error));
        return false;
    }
    (void)pthread_join(thread, nullptr);
    count(load->threads_started);
    return true;
}

// To the process, not a thread: the kernel hands each to whichever thread
// does not block it, the callers among them.
bool send_signals_once(beside_load *load)
{
    const pid_t self = getpid();
    for (const int sig : {SIGCHLD, SIGUSR1}) {
        if (kill(self, sig) != 0) {
            load->found->add("beside-load: kill: %s", std::strerror(errno));
            return false;
        }
        count(load->signals_sent);
    }
    return true;
}

// Each thread does its one thing over and over, at least once (so that
// what doing it first leaves behind, such as the C library's memory arena
// of a thread that allocates, is there from the warm-up on) and until it is
// stopped or fails.
template <bool (*once)(beside_load *)> void *over_and_over(void *argument)
{
    auto *load = static_cast<beside_load *>(argument);
    while (once(load) && !stopping(load)) {
    }
    return nullptr;
}

using thread_body = void *(*)(void *);

} // namespace

bool start_beside_load(beside_load *load)
{
    __atomic_store_n(&load->stop, 0, __ATOMIC_RELAXED);
    for (const thread_body body :
         {over_and_over<fork_once>, over_and_over<set_ids_once>, over_and_over<start_thread_once>,
          over_and_over<send_signals_once>}) {
        pthread_t thread;
        const int error = pthread_create(&thread, nullptr, body, load);
        if (error != 0) {
            load->found->add("beside-load: pthread_create: %s", std::strerror(error));
            stop_beside_load(load);
            return false;
        }
        load->threads.push_back(thread);
    }
    return true;
}

void stop_beside_load(beside_load *load)
{
    __atomic_store_n(&load->stop, 1, __ATOMIC_RELAXED);
    for (const pthread_t thread : load->threads)
        (void)pthread_join(thread, nullptr);
    load->threads.clear();
}
