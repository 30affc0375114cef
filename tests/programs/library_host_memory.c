/* SPDX-License-Identifier: MIT */
/* library_host's modes that check what the calls keep of the caller's
 * memory: nothing that grows with the number of calls, and nothing once the
 * library is unloaded. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
/* kept-memory THREADS CALLS KIB */

static int calls_each;
static int burst_failures;
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;

static void *call_quietly(void *unused)
{
    (void)unused;
    for (int k = 0; k < calls_each; ++k)
        if (call(":") != 0) {
            pthread_mutex_lock(&failures_lock);
            ++burst_failures;
            pthread_mutex_unlock(&failures_lock);
        }
    return NULL;
}

/* THREADS threads at once, CALLS calls each. The threads' stacks are small
 * and all of one size, so that the C library's cache of thread stacks holds
 * them all and every burst reuses the same ones. */
static int burst(int threads, int calls)
{
    pthread_t ids[64];
    pthread_attr_t attributes;
    int started = 0;
    if (threads > 64)
        threads = 64;
    calls_each = calls;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, (size_t)256 * 1024);
    for (; started < threads; ++started)
        if (pthread_create(&ids[started], &attributes, call_quietly, NULL) != 0)
            break;
    pthread_attr_destroy(&attributes);
    for (int t = 0; t < started; ++t)
        pthread_join(ids[t], NULL);
    return started == threads && burst_failures == 0;
}

/* A burst without calls settles the C library's cache of thread stacks;
 * then six bursts of calls may grow the address space by KIB at most, what
 * the runner may keep between calls, however many calls were made. How many
 * stacks end up kept depends on how many calls overlapped, so the bound is
 * checked, not an exact figure. */
static int kept_memory(int threads, int calls, long most)
{
    if (!burst(threads, 0))
        return fail("the threads did not start");
    const long before = vm_size();
    if (before < 0)
        return skip("no VmSize in /proc/self/status");
    for (int round = 0; round < 6; ++round)
        if (!burst(threads, calls))
            return fail("a burst of calls did not start or a call failed");
    const long after = vm_size();
    if (after - before > most) {
        report("VmSize %ld kB before the calls, %ld kB after", before, after);
        return fail("the calls kept more of the address space than they may");
    }
    return passed;
}

struct outcome kept_memory_mode(char **args)
{
    return checked(kept_memory(number(args[0]), number(args[1]), number(args[2])));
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
