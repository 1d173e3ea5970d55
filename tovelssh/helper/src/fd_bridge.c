/*
 * Descriptor bridge (Linux): instead of relaying bytes in frames, connect the
 * allowlisted socket on request and hand the connected descriptor to the
 * process at the other end of standard output, which must be a Unix socket.
 * A privileged helper can so give an unprivileged process one connection
 * that only the privileged one may open, after the same checks as a bridge.
 *
 *   helper -> peer, once      "R"          the socket passed its checks
 *   peer -> helper            "O"          open one connection
 *   helper -> peer, per "O"   byte 0 + fd  connected
 *                             byte 1       not connected (reason on stderr)
 */
#include "helper.h"

#if defined(__linux__)

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CONNECT_ALARM_SECONDS 10

/* Sends the status byte, with the descriptor attached when there is one. */
static bool send_reply(int fd)
{
    uint8_t status = fd >= 0 ? 0 : 1;
    struct iovec part = {&status, 1};
    union {
        struct cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do
        sent = sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

int fd_bridge_command(const char *path)
{
    char message[HELPER_MESSAGE_SIZE];
    memset(message, 0, sizeof message);
    if (validate_socket(path, message) != 0) {
        fprintf(stderr, "%s\n", message);
        return HELPER_EXIT_USAGE;
    }
    if (write_all(STDOUT_FILENO, "R", 1) != 0)
        return HELPER_EXIT_FAILURE;
    for (;;) {
        uint8_t request;
        ssize_t got;
        do
            got = read(STDIN_FILENO, &request, 1);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return HELPER_EXIT_OK;
        if (request != 'O')
            return HELPER_EXIT_USAGE;
        bool nothing_listens = false;
        memset(message, 0, sizeof message);
        /* A connect that hangs ends the helper (the alarm keeps its default action). */
        alarm(CONNECT_ALARM_SECONDS);
        const int fd = connect_socket_attempt(path, message, true, &nothing_listens);
        alarm(0);
        const bool sent = send_reply(fd);
        if (fd < 0)
            fprintf(stderr, "%s\n", message);
        else
            close(fd);
        if (!sent)
            return HELPER_EXIT_FAILURE;
    }
}

#endif
