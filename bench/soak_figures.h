// SPDX-License-Identifier: MIT
// What the soak holds of the system, from /proc, before and after the
// launches: what would grow if calls leaked descriptors, stacks, memory or
// children.
#pragma once

struct process_figures {
    long descriptors = -1;  // open, /proc/self/fd
    long maps = -1;         // lines of /proc/self/maps
    long stack_maps = -1;   // of those, anonymous read-write mappings of 64 KiB
    long mapped_kib = -1;   // VmSize
    long rss_kib = -1;      // VmRSS
    long rss_anon_kib = -1; // RssAnon
    long children = -1;     // of every thread, zombies included
};

process_figures read_figures();
