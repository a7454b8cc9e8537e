/*
 * The host's BSD sockets and resolver (see net.h).
 *
 * Contents: sockets; options; poll; host and service lookup.
 */
#include "platform/posix/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Stores errno in *err and returns -1, the failure result of every call. */
int Fail(int *err)
{
    // A null err is allowed, for a caller that needs only the -1. The call must come straight
    // after the failing system call, since a later library call may overwrite errno.
    if (err)
        *err = errno;
    return -1;
}

// Both values are already in network byte order, so they are stored without htonl or htons. Port
// 80 arrives as the bytes 0x00 0x50, which a little-endian host sees as the number 0x5000.
sockaddr_in MakeAddress(uint32_t addr, uint16_t port)
{
    sockaddr_in sa;
    // Clears the padding field sin_zero too, so no leftover stack bytes are passed to the kernel.
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}

/* Level and name of an option; false for one this host lacks. */
bool OptionName(PlatNetOption option, int *level, int *name)
{
    *level = SOL_SOCKET;
    switch (option) {
    case PLATNET_OPT_REUSEADDR: *name = SO_REUSEADDR; return true;
    case PLATNET_OPT_KEEPALIVE: *name = SO_KEEPALIVE; return true;
    case PLATNET_OPT_DONTROUTE: *name = SO_DONTROUTE; return true;
    case PLATNET_OPT_BROADCAST: *name = SO_BROADCAST; return true;
    case PLATNET_OPT_OOBINLINE: *name = SO_OOBINLINE; return true;
    case PLATNET_OPT_SNDBUF: *name = SO_SNDBUF; return true;
    case PLATNET_OPT_RCVBUF: *name = SO_RCVBUF; return true;
    case PLATNET_OPT_ACCEPTCONN: *name = SO_ACCEPTCONN; return true;
    // The one option that does not live at socket level, so it replaces the SOL_SOCKET set at the
    // top.
    case PLATNET_OPT_NODELAY:
        *level = IPPROTO_TCP;
        *name = TCP_NODELAY;
        return true;
    }
    return false;
}

} // namespace

/* ---- sockets ---- */

int PlatNetSocketTcp(int *err)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail(err) : fd;
}

// Has no err argument: a failure is -1 with the reason left in errno.
int PlatNetClose(int fd) { return ::close(fd); }

int PlatNetSetNonBlocking(int fd, bool on, int *err)
{
    // The flags are read first and one bit changed, because F_SETFL replaces the whole set and
    // would otherwise drop other status flags.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return Fail(err);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) < 0 ? Fail(err) : 0;
}

int PlatNetBind(int fd, uint32_t addr, uint16_t port, int *err)
{
    sockaddr_in sa = MakeAddress(addr, port);
    return ::bind(fd, (const sockaddr *)&sa, sizeof sa) < 0 ? Fail(err) : 0;
}

int PlatNetConnect(int fd, uint32_t addr, uint16_t port, int *err)
{
    sockaddr_in sa = MakeAddress(addr, port);
    // On a non-blocking socket a connection that is still under way also comes back as -1, with
    // EINPROGRESS in *err. Its end shows as `out` from PlatNetPoll, and PlatNetTakeError then
    // tells success from failure.
    return ::connect(fd, (const sockaddr *)&sa, sizeof sa) < 0 ? Fail(err) : 0;
}

int PlatNetListen(int fd, int backlog, int *err)
{
    return ::listen(fd, backlog) < 0 ? Fail(err) : 0;
}

int PlatNetAccept(int fd, uint32_t *addr, uint16_t *port, int *err)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    // Setting close-on-exec in the call itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor. On Linux the new socket does not take over the listener's
    // O_NONBLOCK.
    int conn = ::accept4(fd, (sockaddr *)&sa, &len, SOCK_CLOEXEC);
    if (conn < 0)
        return Fail(err);
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return conn;
}

int PlatNetLocalName(int fd, uint32_t *addr, uint16_t *port, int *err)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getsockname(fd, (sockaddr *)&sa, &len) < 0)
        return Fail(err);
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}

int PlatNetPeerName(int fd, uint32_t *addr, uint16_t *port, int *err)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getpeername(fd, (sockaddr *)&sa, &len) < 0)
        return Fail(err);
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}

long PlatNetSend(int fd, const void *data, size_t length, bool oob, int *err)
{
    ssize_t n;
    // Restarted only when a signal came before any byte was sent. The result may be less than
    // length, and the caller then has to send the rest.
    do
        n = ::send(fd, data, length, MSG_NOSIGNAL | (oob ? MSG_OOB : 0));
    while (n < 0 && errno == EINTR);
    return n < 0 ? Fail(err) : (long)n;
}

long PlatNetRecv(int fd, void *buffer, size_t length, bool oob, bool peek, int *err)
{
    ssize_t n;
    // A result of 0 for a nonzero length means the peer ended its sending side; it is not an
    // error.
    do
        n = ::recv(fd, buffer, length, (oob ? MSG_OOB : 0) | (peek ? MSG_PEEK : 0));
    while (n < 0 && errno == EINTR);
    return n < 0 ? Fail(err) : (long)n;
}

int PlatNetShutdown(int fd, int how, int *err)
{
    // Every value other than 0 and 1 shuts down both directions.
    int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd, mode) < 0 ? Fail(err) : 0;
}

int PlatNetBytesReady(int fd, unsigned *count, int *err)
{
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) < 0)
        return Fail(err);
    *count = n < 0 ? 0u : (unsigned)n;
    return 0;
}

/* ---- options ---- */

int PlatNetSetIntOption(int fd, PlatNetOption option, int value, int *err)
{
    int level, name;
    if (!OptionName(option, &level, &name)) {
        // No system call was made here, so errno holds nothing useful and Fail cannot be used.
        if (err)
            *err = ENOPROTOOPT;
        return -1;
    }
    return ::setsockopt(fd, level, name, &value, sizeof value) < 0 ? Fail(err) : 0;
}

int PlatNetGetIntOption(int fd, PlatNetOption option, int *value, int *err)
{
    int level, name;
    if (!OptionName(option, &level, &name)) {
        if (err)
            *err = ENOPROTOOPT;
        return -1;
    }
    socklen_t len = sizeof *value;
    // The value read need not equal the one set: Linux doubles buffer sizes, so a SNDBUF of 8192
    // normally reads back as 16384.
    return ::getsockopt(fd, level, name, value, &len) < 0 ? Fail(err) : 0;
}

int PlatNetSetLinger(int fd, bool on, int seconds, int *err)
{
    struct linger lg;
    lg.l_onoff = on ? 1 : 0;
    // With `on` and 0 seconds, closing the socket resets the connection and discards unsent data.
    lg.l_linger = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0 ? Fail(err) : 0;
}

int PlatNetTakeError(int fd, int *soError, int *err)
{
    socklen_t len = sizeof *soError;
    // Two separate results: the return value says whether the query worked, *soError what had
    // happened to the socket.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, soError, &len) < 0 ? Fail(err) : 0;
}

/* ---- waiting ---- */

int PlatNetPoll(PlatNetPollItem *items, int count, int timeoutMs, int *err)
{
    // count must not be negative. With 0 items the call is a plain wait for the timeout.
    std::vector<pollfd> fds((size_t)count);
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].fd;
        // Errors and hang-ups are reported even for an item that wants nothing.
        fds[i].events = (short)((items[i].wantRead ? POLLIN : 0) |
                                (items[i].wantWrite ? POLLOUT : 0) |
                                (items[i].wantExcept ? POLLPRI : 0));
        fds[i].revents = 0;
    }
    int rc = ::poll(fds.data(), (nfds_t)count, timeoutMs);
    if (rc < 0) {
        // The wait is not resumed, so an interrupted call can return before timeoutMs has passed.
        if (errno == EINTR)
            rc = 0;
        else
            return Fail(err);
    }
    for (int i = 0; i < count; i++) {
        // When nothing is ready every result flag is still written, as false, so none survives
        // from an earlier call.
        short r = rc > 0 ? fds[i].revents : 0;
        items[i].in = (r & POLLIN) != 0;
        items[i].out = (r & POLLOUT) != 0;
        items[i].pri = (r & POLLPRI) != 0;
        // A descriptor that is not open is reported on its own item and does not fail the whole
        // call.
        items[i].err = (r & (POLLERR | POLLNVAL)) != 0;
        items[i].hup = (r & POLLHUP) != 0;
    }
    return rc;
}

/* ---- names ---- */

int PlatNetResolve(const char *name, PlatNetHost *host, int *herr)
{
    hostent entry;
    hostent *result = nullptr;
    int h = 0;
    std::vector<char> work(4096);
    for (;;) {
        int rc = ::gethostbyname_r(name, &entry, work.data(), work.size(), &result, &h);
        // ERANGE means the work buffer was too small. It doubles from 4096 bytes up to 1 MiB, at
        // most eight times. The strings and addresses of the result lie inside it, so it has to
        // outlive the copying below.
        if (rc == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        break;
    }
    if (!result || result->h_addrtype != AF_INET || result->h_length != 4) {
        // An entry that was found but is not IPv4 counts as NO_DATA; otherwise the resolver's own
        // code decides.
        switch (result ? NO_DATA : h) {
        case TRY_AGAIN: *herr = PLATNET_HOST_TRY_AGAIN; break;
        case NO_RECOVERY: *herr = PLATNET_HOST_NO_RECOVERY; break;
        case NO_DATA: *herr = PLATNET_HOST_NO_DATA; break;
        default: *herr = PLATNET_HOST_NOT_FOUND; break;
        }
        return -1;
    }
    host->name = result->h_name ? result->h_name : name;
    host->aliases.clear();
    for (char **a = result->h_aliases; a && *a; a++)
        host->aliases.push_back(*a);
    host->addresses.clear();
    for (char **p = result->h_addr_list; p && *p; p++) {
        uint32_t addr;
        // Copied bytewise, as the resolver's buffer is only a char pointer; the order stays
        // network order.
        memcpy(&addr, *p, 4);
        host->addresses.push_back(addr);
    }
    if (host->addresses.empty()) {
        *herr = PLATNET_HOST_NO_DATA;
        return -1;
    }
    return 0;
}

int PlatNetHostName(std::string *name, int *err)
{
    char buffer[1024];
    if (::gethostname(buffer, sizeof buffer) < 0)
        return Fail(err);
    // A name that was cut to fit may come without its terminator.
    buffer[sizeof buffer - 1] = '\0';
    *name = buffer;
    return 0;
}

int PlatNetServiceByPort(uint16_t port, const char *proto, PlatNetService *service)
{
    servent entry;
    servent *result = nullptr;
    std::vector<char> work(4096);
    for (;;) {
        // The port is passed on unswapped, since this lookup expects network order.
        int rc = ::getservbyport_r((int)port, proto, &entry, work.data(), work.size(), &result);
        if (rc == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        break;
    }
    // An unknown port and a failed lookup look the same to the caller, and *service is left
    // untouched.
    if (!result)
        return -1;
    service->name = result->s_name ? result->s_name : "";
    service->aliases.clear();
    for (char **a = result->s_aliases; a && *a; a++)
        service->aliases.push_back(*a);
    service->port = (uint16_t)result->s_port;
    service->proto = result->s_proto ? result->s_proto : "";
    return 0;
}
