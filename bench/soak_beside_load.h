// SPDX-License-Identifier: MIT
// What other code of a process does while the library's calls run: threads
// that fork and reap, set their user and group ids to the ones they have
// (which the C library does by signalling every thread), start and join
// threads, and send the process SIGCHLD and SIGUSR1 as fast as they can.
#pragma once

#include <pthread.h>

#include <vector>

#include "soak_findings.h"

struct beside_load {
    findings *found = nullptr;
    int stop = 0; // set to end the threads
    std::vector<pthread_t> threads;
    long forks = 0;
    long id_changes = 0;
    long threads_started = 0;
    long signals_sent = 0;
};

// Starts the threads; false, with a finding, when one cannot be started
// (those started are stopped).
bool start_beside_load(beside_load *load);
// Ends them and waits for them.
void stop_beside_load(beside_load *load);
