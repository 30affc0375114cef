/* SPDX-License-Identifier: MIT */
/* library_host's modes that check what the calls keep of the caller's
 * memory: nothing that grows with the number of calls, and nothing once the
 * library is unloaded. */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../support/proc_calls.h"
#include "library_host.h"

/* The caller's address space, in KiB; -1 when unreadable. */
static long vm_size(void)
{
    char line[256];
    long kib = -1;
    FILE *status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "VmSize:", 7) == 0) {
            kib = strtol(line + 7, NULL, 10);
            break;
        }
    (void)fclose(status);
    return kib;
}

/* ------------------------------------------------------------------------ */
/* kept-memory THREADS KIB */

/* Where the burst's commands read until the host lets them end. */
enum { release_fd = 9 };
static const char waiting_command[] = "read -r _ <&9";
static int burst_failures;
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;

static void *call_until_released(void *unused)
{
    (void)unused;
    if (call(waiting_command) != 0) {
        pthread_mutex_lock(&failures_lock);
        ++burst_failures;
        pthread_mutex_unlock(&failures_lock);
    }
    return NULL;
}

static void *do_nothing(void *unused)
{
    return unused;
}

/* How many children of this process's threads have become the shell. */
static int shells_running(void)
{
    int running = 0;
    DIR *tasks = opendir("/proc/self/task");
    const struct dirent *task;
    while (tasks != NULL && (task = readdir(tasks)) != NULL) {
        char path[300];
        char children[4096];
        if (task->d_name[0] == '.')
            continue;
        (void)snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        if (proc_text(path, children, sizeof children) <= 0)
            continue;
        for (char *next = children, *end = NULL;; next = end) {
            const long child = strtol(next, &end, 10);
            char command_line[16];
            if (end == next)
                break;
            (void)snprintf(path, sizeof path, "/proc/%ld/cmdline", child);
            running += proc_text(path, command_line, sizeof command_line) > 0 &&
                       strcmp(command_line, "/bin/sh") == 0;
        }
    }
    if (tasks != NULL)
        (void)closedir(tasks);
    return running;
}

static int burst_size;

static int every_command_runs(void *unused)
{
    (void)unused;
    return shells_running() == burst_size;
}

/* THREADS threads at once, each making one call, or none. The calls'
 * commands wait until every one of them runs, so that THREADS calls hold a
 * child's stack at once, and end together once the host closes the write
 * end of their pipe. The threads' stacks are small and all of one size, so
 * that the C library's cache of thread stacks holds them all and every
 * burst reuses the same ones. */
static int burst(int threads, void *(*each)(void *))
{
    pthread_t ids[64];
    pthread_attr_t attributes;
    int ends[2];
    int started = 0;
    int all_ran = 1;
    if (threads > 64)
        threads = 64;
    if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[0], release_fd) != release_fd)
        return 0;
    (void)close(ends[0]);
    burst_size = threads;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, (size_t)256 * 1024);
    for (; started < threads; ++started)
        if (pthread_create(&ids[started], &attributes, each, NULL) != 0)
            break;
    pthread_attr_destroy(&attributes);
    if (each == call_until_released && started == threads)
        all_ran = eventually(every_command_runs, NULL);
    (void)close(ends[1]);
    for (int t = 0; t < started; ++t)
        pthread_join(ids[t], NULL);
    (void)close(release_fd);
    if (!all_ran)
        report("%d of %d commands ran at once", shells_running(), threads);
    return started == threads && all_ran && burst_failures == 0;
}

/* A burst without calls settles the C library's cache of thread stacks;
 * then each of two bursts of THREADS calls at once, more than the runner
 * keeps, may grow the address space by KIB at most: what the runner may keep
 * between calls, whatever number of calls were made. */
static int kept_memory(int threads, long most)
{
    if (!burst(threads, do_nothing))
        return fail("the threads did not start");
    const long before = vm_size();
    if (before < 0)
        return skip("no VmSize in /proc/self/status");
    for (int round = 0; round < 2; ++round) {
        if (!burst(threads, call_until_released))
            return fail("a burst's calls did not all run at once, or a call failed");
        const long after = vm_size();
        if (after - before > most) {
            report("VmSize %ld kB before the calls, %ld kB after burst %d", before, after,
                   round + 1);
            return fail("the calls kept more of the address space than they may");
        }
    }
    return passed;
}

struct outcome kept_memory_mode(char **args)
{
    return checked(kept_memory(number(args[0]), number(args[1])));
}

/* ------------------------------------------------------------------------ */
/* unload PLUGIN CYCLES */

/* Loads PLUGIN, makes two calls through its run_shell_command and unloads it,
 * CYCLES times after two that settle the loader's own state: the address
 * space must be as it was. */
static int unload(const char *plugin, int cycles)
{
    long settled = -1;
    for (int k = 0; k < cycles + 2; ++k) {
        void *handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            report("%s", dlerror());
            return fail("the plugin did not load");
        }
        int (*plugin_run)(const char *) = NULL;
        void *symbol = dlsym(handle, "plugin_run");
        memcpy(&plugin_run, &symbol, sizeof plugin_run); /* as POSIX has it */
        /* Two calls: a process's first call keeps no stack. */
        const int rc = plugin_run != NULL && plugin_run(":") == 0 ? plugin_run(":") : -1;
        (void)dlclose(handle);
        if (rc != 0)
            return fail("a call through the plugin failed");
        if (k == 1)
            settled = vm_size();
    }
    if (settled < 0)
        return skip("no VmSize in /proc/self/status");
    const long after = vm_size();
    if (after != settled) {
        report("VmSize %ld kB after two loads, %ld kB after %d more", settled, after, cycles);
        return fail("unloading the library did not give back what its calls kept");
    }
    return passed;
}

struct outcome unload_mode(char **args)
{
    return checked(unload(args[0], number(args[1])));
}
