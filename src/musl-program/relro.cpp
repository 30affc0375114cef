// SPDX-License-Identifier: MIT
// The static program's relocated data made read-only, as its GNU_RELRO
// program header says it is. A static PIE relocates itself at start
// (musl's rcrt1.o), but musl's start-up, unlike a dynamic linker, never
// protects that range afterwards. This constructor does, once the
// relocations are done and before main or any other constructor runs.

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>

// The linker's name for the program's own ELF header, wherever it was
// loaded.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace {

__attribute__((constructor(101))) void protect_relocated_data()
{
    const auto *const image = reinterpret_cast<const unsigned char *>(&__ehdr_start);
    const auto *const headers = reinterpret_cast<const ElfW(Phdr) *>(image + __ehdr_start.e_phoff);
    // Where the image was loaded: the segment that holds the ELF header
    // starts at the header.
    uintptr_t bias = 0;
    for (ElfW(Half) i = 0; i < __ehdr_start.e_phnum; ++i)
        if (headers[i].p_type == PT_LOAD && headers[i].p_offset == 0)
            bias = reinterpret_cast<uintptr_t>(image) - headers[i].p_vaddr;
    // The whole pages of the range, as a dynamic linker protects them: the
    // linker ends the range on a page boundary where it can.
    const uintptr_t page = getauxval(AT_PAGESZ);
    for (ElfW(Half) i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (headers[i].p_type != PT_GNU_RELRO || page == 0)
            continue;
        const uintptr_t start = (bias + headers[i].p_vaddr) & ~(page - 1);
        const uintptr_t end = (bias + headers[i].p_vaddr + headers[i].p_memsz) & ~(page - 1);
        // A refusal leaves the data writable, as it was: no reason not to
        // run.
        if (end > start)
            // NOLINTNEXTLINE(performance-no-int-to-ptr): an address of this image
            (void)mprotect(reinterpret_cast<void *>(start), end - start, PROT_READ);
    }
}

} // namespace
