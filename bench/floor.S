# SPDX-License-Identifier: MIT
# floor COMMAND-LINE: the launcher's system calls and nothing else, for
# x86-64 Linux, as a reference row of the benchmark. It resets the same five
# signals and creates the child as the runner does, with clone3(CLONE_VM |
# CLONE_CHILD_CLEARTID) on a stack of its own, here a static one. The child
# echoes the command line, yields its CPU and execs "/bin/sh -c --
# COMMAND-LINE"; the parent sleeps on the word the kernel clears at that
# exec (or at the child's exit) and then reaps the child. No C library, no
# start-up, no 64-signal reset, no SIGPIPE guard around the echo: whatever
# the launcher costs above this is its own code and its C library.
# Exits 0 once the child is reaped, 255 when anything fails; the child exits
# 127 when the exec fails. floor_vfork.S is the older, vfork shape.

        .set    child_stack_size, 4080  # bytes; the child uses about a hundred

        .text
        .globl  _start
_start:
        mov     (%rsp), %r12            # argc
        lea     8(%rsp), %r13           # argv
        lea     16(%rsp,%r12,8), %r14   # envp, after argv's null
        cmp     $2, %r12
        jl      fail

        # rt_sigaction(sig, &default_action, NULL, 8) for PIPE INT HUP QUIT CHLD
        lea     reset_signals(%rip), %rbx
1:      movzbl  (%rbx), %edi
        test    %edi, %edi
        jz      2f
        lea     default_action(%rip), %rsi
        xor     %edx, %edx
        mov     $8, %r10d
        mov     $13, %eax               # rt_sigaction
        syscall
        inc     %rbx
        jmp     1b

        # struct clone_args on the parent's stack, built here rather than in
        # .data so that no absolute address needs relocating.
2:      movl    $1, exec_word(%rip)     # nonzero until the kernel clears it
        sub     $64, %rsp
        movq    $0x200100, (%rsp)       # flags: CLONE_VM | CLONE_CHILD_CLEARTID
        movq    $0, 8(%rsp)             # pidfd
        lea     exec_word(%rip), %rax
        mov     %rax, 16(%rsp)          # child_tid: the word cleared at exec or exit
        movq    $0, 24(%rsp)            # parent_tid
        movq    $17, 32(%rsp)           # exit_signal: SIGCHLD, so plain wait4 reaps it
        lea     child_stack(%rip), %rax
        mov     %rax, 40(%rsp)          # stack: its lowest address
        movq    $child_stack_size, 48(%rsp)
        movq    $0, 56(%rsp)            # tls
        mov     %rsp, %rdi
        mov     $64, %esi               # the first version's size of the structure
        mov     $435, %eax              # clone3
        syscall
        test    %rax, %rax
        js      fail
        jz      child
        mov     %rax, %rbx              # the child's pid

        # futex(&exec_word, FUTEX_WAIT, 1, NULL) until the word is 0. The
        # kernel's wake at exec is not a private one, so neither is the wait.
        # EAGAIN (the word has changed) and EINTR only mean: look again.
3:      mov     exec_word(%rip), %edx
        test    %edx, %edx
        jz      4f
        lea     exec_word(%rip), %rdi
        xor     %esi, %esi              # FUTEX_WAIT
        xor     %r10d, %r10d            # no timeout
        mov     $202, %eax              # futex
        syscall
        test    %rax, %rax
        jz      3b
        cmp     $-11, %rax              # EAGAIN
        je      3b
        cmp     $-4, %rax               # EINTR
        je      3b
        jmp     fail

4:      mov     %rbx, %rdi              # wait4(pid, NULL, 0, NULL)
        xor     %esi, %esi
        xor     %edx, %edx
        xor     %r10d, %r10d
        mov     $61, %eax
        syscall
        cmp     %rbx, %rax
        jne     fail
        xor     %edi, %edi
        mov     $231, %eax              # exit_group(0)
        syscall

child:  # On the static stack from here: the parent's stack is its own again.
        mov     8(%r13), %r15           # the command line
        mov     %r15, %rcx
5:      cmpb    $0, (%rcx)
        je      6f
        inc     %rcx
        jmp     5b
6:      sub     %r15, %rcx
        sub     $80, %rsp
        mov     %r15, (%rsp)            # iovec {line, length}, {"\n", 1}
        mov     %rcx, 8(%rsp)
        lea     newline(%rip), %rax
        mov     %rax, 16(%rsp)
        movq    $1, 24(%rsp)
        mov     $1, %edi
        mov     %rsp, %rsi
        mov     $2, %edx
        mov     $20, %eax               # writev(1, iov, 2)
        syscall

        mov     $24, %eax               # sched_yield
        syscall

        lea     shell(%rip), %rdi       # execve("/bin/sh", {sh, -c, --, line}, envp)
        mov     %rdi, 32(%rsp)
        lea     dash_c(%rip), %rax
        mov     %rax, 40(%rsp)
        lea     dash_dash(%rip), %rax
        mov     %rax, 48(%rsp)
        mov     %r15, 56(%rsp)
        movq    $0, 64(%rsp)
        lea     32(%rsp), %rsi
        mov     %r14, %rdx
        mov     $59, %eax
        syscall
        mov     $127, %edi              # exit_group(127): the exec failed
        mov     $231, %eax
        syscall

fail:   mov     $255, %edi
        mov     $231, %eax
        syscall

        .section .rodata
reset_signals:  .byte 13, 2, 1, 3, 17, 0
shell:          .asciz "/bin/sh"
dash_c:         .asciz "-c"
dash_dash:      .asciz "--"
newline:        .ascii "\n"
        .balign 8
default_action: .quad 0, 0, 0, 0    # handler SIG_DFL, flags, restorer, mask

        # One page holds all the floor writes besides its own stack: the word
        # at its start, the child's stack above it up to the page's end.
        .bss
        .balign 4096
exec_word:      .skip 16
child_stack:    .skip child_stack_size

        .section .note.GNU-stack,"",@progbits
