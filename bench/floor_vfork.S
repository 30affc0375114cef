# SPDX-License-Identifier: MIT
# floor_vfork COMMAND-LINE: the launcher's system calls and nothing else, for
# x86-64 Linux, as a reference row of the benchmark, in the shape the
# instruction, shell-loop and pinned tables have always used. It resets the
# same five signals, creates the child with vfork, echoes the command line
# from the child, execs "/bin/sh -c -- COMMAND-LINE" and waits. No C library,
# no start-up, no 64-signal reset, no SIGPIPE guard around the echo: whatever
# the launcher costs above this is its own code and its C library; what this
# costs above `sh -c true` is the design itself (one more exec and process).
# floor.S is the same with clone3 on a stack of its own, as the runner does.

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

2:      mov     $58, %eax               # vfork
        syscall
        test    %rax, %rax
        js      fail
        jz      child

        mov     %rax, %rdi              # wait4(pid, NULL, 0, NULL)
        xor     %esi, %esi
        xor     %edx, %edx
        xor     %r10d, %r10d
        mov     $61, %eax
        syscall
        test    %rax, %rax
        js      fail
        xor     %edi, %edi
        mov     $231, %eax              # exit_group(0)
        syscall

child:  # Only this child's stack below the parent's is written while it waits.
        mov     8(%r13), %r15           # the command line
        mov     %r15, %rcx
3:      cmpb    $0, (%rcx)
        je      4f
        inc     %rcx
        jmp     3b
4:      sub     %r15, %rcx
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
        mov     $127, %edi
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

        .section .note.GNU-stack,"",@progbits
