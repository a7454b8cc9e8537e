/*
 * The host's BSD sockets and resolver, for the Winsock layer
 * (platform/winsock.cpp).
 *
 * This side sees POSIX and no Windows header, so it speaks in plain
 * integers: descriptors, IPv4 addresses and ports in network byte order,
 * and errno values (returned through `err`) that the Winsock side maps to
 * its own codes.  Calls that fail return -1.
 */
#ifndef OVNBR_PLATFORM_POSIX_NET_H
#define OVNBR_PLATFORM_POSIX_NET_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* ---- sockets ---- */
int PlatNetSocketTcp(int *err); /* a new IPv4 stream socket, close-on-exec */
int PlatNetClose(int fd);
int PlatNetSetNonBlocking(int fd, bool on, int *err);
int PlatNetBind(int fd, uint32_t addr, uint16_t port, int *err);
int PlatNetConnect(int fd, uint32_t addr, uint16_t port, int *err);
int PlatNetListen(int fd, int backlog, int *err);
int PlatNetAccept(int fd, uint32_t *addr, uint16_t *port, int *err);
int PlatNetLocalName(int fd, uint32_t *addr, uint16_t *port, int *err);
int PlatNetPeerName(int fd, uint32_t *addr, uint16_t *port, int *err);
/* Never raises SIGPIPE: a closed connection is the error EPIPE. */
long PlatNetSend(int fd, const void *data, size_t length, bool oob, int *err);
long PlatNetRecv(int fd, void *buffer, size_t length, bool oob, bool peek, int *err);
int PlatNetShutdown(int fd, int how, int *err); /* 0 receive, 1 send, 2 both */
int PlatNetBytesReady(int fd, unsigned *count, int *err);

/* Socket options by meaning, so no option number crosses the boundary. */
enum PlatNetOption {
    PLATNET_OPT_REUSEADDR,
    PLATNET_OPT_KEEPALIVE,
    PLATNET_OPT_DONTROUTE,
    PLATNET_OPT_BROADCAST,
    PLATNET_OPT_OOBINLINE,
    PLATNET_OPT_SNDBUF,
    PLATNET_OPT_RCVBUF,
    PLATNET_OPT_NODELAY,
    PLATNET_OPT_ACCEPTCONN, /* read only */
};
int PlatNetSetIntOption(int fd, PlatNetOption option, int value, int *err);
int PlatNetGetIntOption(int fd, PlatNetOption option, int *value, int *err);
int PlatNetSetLinger(int fd, bool on, int seconds, int *err);
/* The socket's pending error (SO_ERROR), which the read clears. */
int PlatNetTakeError(int fd, int *soError, int *err);

/* ---- waiting ---- */
struct PlatNetPollItem {
    int fd;
    bool wantRead, wantWrite, wantExcept; /* in */
    bool in, out, pri, err, hup;          /* out: what poll reported */
};
/* Waits at most `timeoutMs` (0: a look, -1: without limit) for one of the
 * items; returns how many items reported something, or -1.  An
 * interruption by a signal counts as nothing ready. */
int PlatNetPoll(PlatNetPollItem *items, int count, int timeoutMs, int *err);

/* ---- names ---- */
struct PlatNetHost {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addresses; /* network order */
};
/* IPv4 lookup through the host's resolver (hosts file first).  Returns 0,
 * or -1 with `herr` one of the PLATNET_HOST_* values. */
enum {
    PLATNET_HOST_NOT_FOUND = 1,
    PLATNET_HOST_TRY_AGAIN = 2,
    PLATNET_HOST_NO_RECOVERY = 3,
    PLATNET_HOST_NO_DATA = 4,
};
int PlatNetResolve(const char *name, PlatNetHost *host, int *herr);
int PlatNetHostName(std::string *name, int *err);

struct PlatNetService {
    std::string name;
    std::vector<std::string> aliases;
    uint16_t port; /* network order */
    std::string proto;
};
/* The services database's entry for a port (network order); proto NULL
 * matches any protocol.  Returns 0, or -1 when there is none. */
int PlatNetServiceByPort(uint16_t port, const char *proto, PlatNetService *service);

#endif
