/* SPDX-License-Identifier: MIT */
/*
 * signal_setter_order PROGRAM [ARG...]: runs PROGRAM as its child under a
 * seccomp listener that hears every rt_sigaction of SIGPIPE, SIGINT, SIGHUP,
 * SIGQUIT or SIGCHLD made by PROGRAM and what it starts. It lets each call
 * go on, and once PROGRAM has ended reports on standard error the signals
 * whose action PROGRAM's own process set, in the order it set them, and how
 * PROGRAM ended: "set: 13 2 1 3 17" and "exited 0". Looks, which name no new
 * action, are left out, and so are the calls of PROGRAM's children.
 * Where the machine has no listener (before Linux 5.5, no seccomp) it says
 * "unsupported: ..." on standard output and exits 0.
 */
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

/* The listener's descriptor, or -1. */
static int install_listener(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigaction, 0, 7),
        /* The signal, the low half of the first argument. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]) +
                                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGPIPE, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGINT, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGHUP, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGQUIT, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGCHLD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                        &filter);
}

/* A message of one byte with room for one descriptor, the same for the
 * sender and the receiver. */
struct descriptor_message {
    char byte;
    struct iovec data;
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        size_t align; /* as a control message header is aligned */
    } control;
    struct msghdr header;
};

static void prepare(struct descriptor_message *m)
{
    memset(m, 0, sizeof *m);
    m->byte = 'l';
    m->data.iov_base = &m->byte;
    m->data.iov_len = 1;
    m->header.msg_iov = &m->data;
    m->header.msg_iovlen = 1;
    m->header.msg_control = m->control.buffer;
    m->header.msg_controllen = sizeof m->control.buffer;
}

static int send_descriptor(int socket, int fd)
{
    struct descriptor_message m;
    prepare(&m);
    struct cmsghdr *header = CMSG_FIRSTHDR(&m.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &m.header, 0) == 1 ? 0 : -1;
}

/* The descriptor sent, or -1 when the child sent none (it wrote why on
 * standard output instead). */
static int receive_descriptor(int socket)
{
    struct descriptor_message m;
    prepare(&m);
    ssize_t got;
    while ((got = recvmsg(socket, &m.header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    struct cmsghdr *header = got == 1 ? CMSG_FIRSTHDR(&m.header) : NULL;
    if (header == NULL || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

/* The child: the listener, handed to the parent, then PROGRAM. */
__attribute__((noreturn)) static void run_program(int socket, char **argv)
{
    const int listener = install_listener();
    if (listener < 0) {
        (void)printf("unsupported: no seccomp listener here (Linux 5.5 or later): %s\n",
                     strerror(errno));
        (void)fflush(stdout);
        _exit(0);
    }
    if (send_descriptor(socket, listener) != 0)
        _exit(1);
    (void)close(listener);
    (void)close(socket);
    execv(argv[0], argv);
    (void)fprintf(stderr, "exec %s: %s\n", argv[0], strerror(errno));
    _exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)fprintf(stderr, "usage: signal_setter_order PROGRAM [ARG...]\n");
        return 2;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return 1;
    (void)fflush(stdout);
    const pid_t program = fork();
    if (program < 0)
        return 1;
    if (program == 0) {
        (void)close(sockets[0]);
        run_program(sockets[1], argv + 1);
    }
    (void)close(sockets[1]);
    const int listener = receive_descriptor(sockets[0]);
    (void)close(sockets[0]);
    const int ended = (int)syscall(SYS_pidfd_open, program, 0);

    char order[256] = "";
    size_t length = 0;
    while (listener >= 0 && ended >= 0) {
        struct pollfd events[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(events, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (events[1].revents != 0)
            break;
        struct seccomp_notif request;
        memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
            continue;
        if ((pid_t)request.pid == program && request.data.args[1] != 0 && length + 4 < sizeof order)
            length += (size_t)snprintf(order + length, sizeof order - length, " %d",
                                       (int)request.data.args[0]);
        struct seccomp_notif_resp response;
        memset(&response, 0, sizeof response);
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    if (listener >= 0 && ended < 0)
        (void)printf("unsupported: no pidfd_open here (Linux 5.3 or later): %s\n", strerror(errno));
    /* Whatever PROGRAM's children still ask of a closed listener fails. */
    if (listener >= 0)
        (void)close(listener);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    if (listener >= 0)
        (void)fprintf(stderr, "set:%s\n", order);
    if (WIFEXITED(status))
        (void)fprintf(stderr, "exited %d\n", WEXITSTATUS(status));
    else
        (void)fprintf(stderr, "killed by %d\n", WTERMSIG(status));
    return 0;
}
