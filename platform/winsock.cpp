/*
 * Winsock 1.1 over the host's BSD sockets (platform/posix/net.cpp).
 *
 * Contents: state and error mapping; start-up; sockets; select; send and
 * receive; options; addresses and byte order; name and service lookup;
 * asynchronous lookup; host-side controls.
 *
 * The standard headers come before winsock.h: they may declare POSIX's
 * fd_set, select, timeval ..., which winsock.h then overrides (its macros)
 * or hides behind namespace winsock (its names).  The definitions below
 * sit inside namespace winsock, where its names win over the global ones.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/net.h"

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/window.h"
#include "platform/winsock.h"

/* The connection attempts a host may read (PlatWinsockLastConnect); kept
 * at the end of this file.  `addr` and `port` in network order. */
static void NoteConnect(UINT_PTR s, uint32_t addr, uint16_t port, int error, bool pending);
static void NoteConnectEnd(UINT_PTR s, int error);
static void NoteLookupFailure(const char *name, int error);
static void NoteReceived(UINT_PTR s, const char *bytes, size_t length);
static void NoteSent(UINT_PTR s, const char *bytes, size_t length);
static void NoteClosed(UINT_PTR s);

namespace winsock {
namespace {

/* ---- state ---- */

enum ConnectState {
    CONNECT_NONE,    /* never connected (or a listener) */
    CONNECT_PENDING, /* a non-blocking connect is under way */
    CONNECT_DONE,    /* connected (or accepted) */
    CONNECT_FAILED,  /* the connect failed; `connectError` says why */
};

struct Socket {
    int fd = -1;
    bool nonBlocking = false;
    bool listening = false;
    bool sendShut = false;
    bool receiveShut = false;
    ConnectState connect = CONNECT_NONE;
    int connectError = 0; /* WSA code of a failed connect */
    /* SO_LINGER as the program set it.  Until closesocket the host socket
     * lingers for 0 s whatever the program asked: a process that dies with
     * a connection open then resets it, where an orderly close would tell
     * an LPD server that a streamed data file (which ends with the
     * connection) arrived whole. */
    bool lingerOn = false;
    int lingerSeconds = 0;
};

struct Lookup {
    HWND window;
    u_int message;
    char *buffer;
    int length;
};

const DWORD kDefaultSelectGrace = 10; /* real milliseconds */

/* Never destroyed: a background lookup may still run while the process
 * exits. */
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int startups = 0;
    std::map<SOCKET, Socket> sockets;
    SOCKET nextSocket = 0x100;
    std::map<uintptr_t, Lookup> lookups; /* started and not yet answered or cancelled */
    uintptr_t nextLookup = 0x5000;
    int lookupsInFlight = 0; /* background threads not yet finished */
    bool holdLookups = false;
    DWORD selectGrace = kDefaultSelectGrace;
    bool hostNameSet = false;
    std::string hostName;
    std::map<std::string, u_long> hosts; /* lower-case name -> address */
};

State &S()
{
    static State *state = new State;
    return *state;
}

/* Winsock's code for a host errno value. */
int WsaFromErrno(int e)
{
    switch (e) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

/* Records a WSA error and gives the usual failure result. */
int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

/* Whether a fault makes `call` fail now; the error is then recorded. */
bool Faulted(const char *call)
{
    DWORD error = 0;
    if (!PlatFaultHit(call, &error))
        return false;
    WSASetLastError((int)error);
    return true;
}

bool Started()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().startups > 0;
}

/* The common entry of the socket calls: fault, start-up, handle.  Fills
 * `out` with a copy of the socket's state; false with the error recorded. */
bool Enter(const char *call, SOCKET s, Socket *out)
{
    if (Faulted(call))
        return false;
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().startups == 0) {
        WSASetLastError(WSANOTINITIALISED);
        return false;
    }
    auto it = S().sockets.find(s);
    if (it == S().sockets.end()) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    *out = it->second;
    return true;
}

/* Applies `change` to the socket's state if it is still the same socket. */
template <typename F> void Update(SOCKET s, int fd, F change)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().sockets.find(s);
    if (it != S().sockets.end() && it->second.fd == fd)
        change(it->second);
}

/* A non-blocking call that finds nothing to do takes a moment of clock
 * time, so a caller that spins on would-block sees the clock move on the
 * virtual clock as it would on a real one (no effect on the real clock). */
void WouldBlockCost() { PlatClockAdvance(1); }

/* The "send"/"recv" value fault: caps the bytes one call moves (`*len`),
 * and a cap of 0 makes the call would-block.  FALSE for a would-block. */
bool ApplyTransferCap(LPCSTR call, int *len)
{
    DWORD cap = 0;
    if (*len <= 0 || !PlatFaultValue(call, &cap))
        return true;
    if (cap == 0) {
        WouldBlockCost();
        return false;
    }
    if ((DWORD)*len > cap)
        *len = (int)cap;
    return true;
}

bool ReadAddress(const struct sockaddr *name, int namelen, uint32_t *addr, uint16_t *port,
                 int *error)
{
    if (name == nullptr || namelen < (int)sizeof(sockaddr_in)) {
        *error = WSAEFAULT;
        return false;
    }
    sockaddr_in sin;
    memcpy(&sin, name, sizeof sin);
    if (sin.sin_family != AF_INET) {
        *error = WSAEAFNOSUPPORT;
        return false;
    }
    *addr = sin.sin_addr.s_addr;
    *port = sin.sin_port;
    return true;
}

bool WriteAddress(uint32_t addr, uint16_t port, struct sockaddr *name, int *namelen, int *error)
{
    if (name == nullptr || namelen == nullptr || *namelen < (int)sizeof(sockaddr_in)) {
        *error = WSAEFAULT;
        return false;
    }
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = addr;
    memcpy(name, &sin, sizeof sin);
    *namelen = (int)sizeof sin;
    return true;
}

/* Arms the reset that a process's death gives a connection (see Socket). */
void GuardAgainstDeath(int fd)
{
    int ignored = 0;
    PlatNetSetLinger(fd, true, 0, &ignored);
}

/* The host's linger for what the program asked: its own while it asks to
 * linger, the reset guard otherwise. */
int ApplyLinger(int fd, bool on, int seconds, int *err)
{
    return PlatNetSetLinger(fd, true, on ? seconds : 0, err);
}

/* Closes every socket and forgets every lookup (the last WSACleanup: open
 * sockets are reset). */
void CloseEverythingLocked()
{
    for (auto &entry : S().sockets)
        PlatNetClose(entry.second.fd);
    S().sockets.clear();
    S().lookups.clear();
    S().changed.notify_all();
}

} // namespace

/* ---- start-up ---- */

/* Grants 1.1 for any request from 1.1 up; 0 or the error code. */
int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data)
{
    DWORD error = 0;
    if (PlatFaultHit("WSAStartup", &error))
        return (int)error;
    if (data == nullptr)
        return WSAEFAULT;
    memset(data, 0, sizeof *data);
    data->wVersion = MAKEWORD(1, 1);
    data->wHighVersion = MAKEWORD(1, 1);
    BYTE major = LOBYTE(versionRequested), minor = HIBYTE(versionRequested);
    if (major < 1 || (major == 1 && minor < 1))
        return WSAVERNOTSUPPORTED;
    strcpy(data->szDescription, "ovnbr Winsock 1.1 over BSD sockets");
    strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
    std::lock_guard<std::mutex> lock(S().mutex);
    S().startups++;
    return 0;
}

/* Ends one WSAStartup; the last one closes every socket and drops every
 * pending lookup. */
int WINAPI WSACleanup(void)
{
    if (Faulted("WSACleanup"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().startups == 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    if (--S().startups == 0)
        CloseEverythingLocked();
    return 0;
}

/* Winsock's error is the thread's last error, as on Windows. */
int WINAPI WSAGetLastError(void) { return (int)GetLastError(); }
void WINAPI WSASetLastError(int error) { SetLastError((DWORD)error); }

/* ---- sockets ---- */

/* A new blocking TCP socket, or INVALID_SOCKET. */
SOCKET WINAPI socket(int af, int type, int protocol)
{
    if (Faulted("socket"))
        return INVALID_SOCKET;
    if (!Started()) {
        WSASetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != AF_INET) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        WSASetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        WSASetLastError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    int err = 0;
    int fd = PlatNetSocketTcp(&err);
    if (fd < 0) {
        WSASetLastError(WsaFromErrno(err));
        return INVALID_SOCKET;
    }
    GuardAgainstDeath(fd);
    std::lock_guard<std::mutex> lock(S().mutex);
    SOCKET s = S().nextSocket;
    S().nextSocket += 4;
    Socket sock;
    sock.fd = fd;
    S().sockets[s] = sock;
    return s;
}

int WINAPI bind(SOCKET s, const struct sockaddr *name, int namelen)
{
    Socket sock;
    if (!Enter("bind", s, &sock))
        return SOCKET_ERROR;
    uint32_t addr;
    uint16_t port;
    int error = 0;
    if (!ReadAddress(name, namelen, &addr, &port, &error))
        return Fail(error);
    int err = 0;
    if (PlatNetBind(sock.fd, addr, port, &err) < 0)
        return Fail(WsaFromErrno(err));
    return 0;
}

/* On a non-blocking socket the connection is always pending first
 * (WSAEWOULDBLOCK): a refusal the host reports at once is kept and shows
 * in select's except set, as Winsock reports it. */
int WINAPI connect(SOCKET s, const struct sockaddr *name, int namelen)
{
    Socket sock;
    if (!Enter("connect", s, &sock))
        return SOCKET_ERROR;
    uint32_t addr;
    uint16_t port;
    int error = 0;
    if (!ReadAddress(name, namelen, &addr, &port, &error))
        return Fail(error);
    if (sock.listening)
        return Fail(WSAEINVAL);
    if (sock.connect == CONNECT_PENDING)
        return Fail(WSAEALREADY);
    if (sock.connect == CONNECT_DONE)
        return Fail(WSAEISCONN);
    int err = 0;
    if (PlatNetConnect(sock.fd, addr, port, &err) == 0) {
        Update(s, sock.fd, [](Socket &x) { x.connect = CONNECT_DONE; });
        NoteConnect(s, addr, port, 0, false);
        return 0;
    }
    NoteConnect(s, addr, port, err == EINPROGRESS ? 0 : WsaFromErrno(err), err == EINPROGRESS);
    if (sock.nonBlocking) {
        bool lateFailure = err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH ||
                           err == EHOSTUNREACH || err == ECONNRESET;
        if (err == EINPROGRESS || lateFailure) {
            int code = lateFailure ? WsaFromErrno(err) : 0;
            Update(s, sock.fd, [&](Socket &x) {
                x.connect = lateFailure ? CONNECT_FAILED : CONNECT_PENDING;
                x.connectError = code;
            });
            return Fail(WSAEWOULDBLOCK);
        }
    } else if (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH ||
               err == EHOSTUNREACH) {
        int code = WsaFromErrno(err);
        Update(s, sock.fd, [&](Socket &x) {
            x.connect = CONNECT_FAILED;
            x.connectError = code;
        });
    }
    return Fail(WsaFromErrno(err));
}

int WINAPI listen(SOCKET s, int backlog)
{
    Socket sock;
    if (!Enter("listen", s, &sock))
        return SOCKET_ERROR;
    if (sock.connect != CONNECT_NONE)
        return Fail(WSAEISCONN);
    int err = 0;
    if (PlatNetListen(sock.fd, backlog < 0 ? 0 : backlog, &err) < 0)
        return Fail(WsaFromErrno(err));
    Update(s, sock.fd, [](Socket &x) { x.listening = true; });
    return 0;
}

/* The accepted connection inherits the listener's blocking mode. */
SOCKET WINAPI accept(SOCKET s, struct sockaddr *addr, int *addrlen)
{
    Socket sock;
    if (!Enter("accept", s, &sock))
        return INVALID_SOCKET;
    if (!sock.listening) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    if (addr != nullptr && (addrlen == nullptr || *addrlen < (int)sizeof(sockaddr_in))) {
        WSASetLastError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    uint32_t peer = 0;
    uint16_t port = 0;
    int err = 0;
    int fd = PlatNetAccept(sock.fd, &peer, &port, &err);
    if (fd < 0) {
        if (err == EAGAIN)
            WouldBlockCost();
        WSASetLastError(WsaFromErrno(err));
        return INVALID_SOCKET;
    }
    if (PlatNetSetNonBlocking(fd, sock.nonBlocking, &err) < 0) {
        PlatNetClose(fd);
        WSASetLastError(WsaFromErrno(err));
        return INVALID_SOCKET;
    }
    GuardAgainstDeath(fd);
    int ignored;
    if (addr != nullptr)
        WriteAddress(peer, port, addr, addrlen, &ignored);
    std::lock_guard<std::mutex> lock(S().mutex);
    SOCKET conn = S().nextSocket;
    S().nextSocket += 4;
    Socket accepted;
    accepted.fd = fd;
    accepted.nonBlocking = sock.nonBlocking;
    accepted.connect = CONNECT_DONE;
    S().sockets[conn] = accepted;
    return conn;
}

int WINAPI ioctlsocket(SOCKET s, long cmd, u_long *argp)
{
    Socket sock;
    if (!Enter("ioctlsocket", s, &sock))
        return SOCKET_ERROR;
    if (argp == nullptr)
        return Fail(WSAEFAULT);
    int err = 0;
    /* Winsock's command codes are 32-bit values. */
    uint32_t command = (uint32_t)cmd;
    if (command == (uint32_t)FIONBIO) {
        bool on = *argp != 0;
        if (PlatNetSetNonBlocking(sock.fd, on, &err) < 0)
            return Fail(WsaFromErrno(err));
        Update(s, sock.fd, [&](Socket &x) { x.nonBlocking = on; });
        return 0;
    }
    if (command == (uint32_t)FIONREAD) {
        unsigned count = 0;
        if (PlatNetBytesReady(sock.fd, &count, &err) < 0)
            return Fail(WsaFromErrno(err));
        *argp = count;
        return 0;
    }
    return Fail(WSAEINVAL);
}

int WINAPI shutdown(SOCKET s, int how)
{
    Socket sock;
    if (!Enter("shutdown", s, &sock))
        return SOCKET_ERROR;
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH)
        return Fail(WSAEINVAL);
    if (sock.connect != CONNECT_DONE)
        return Fail(WSAENOTCONN);
    int err = 0;
    if (PlatNetShutdown(sock.fd, how, &err) < 0)
        return Fail(WsaFromErrno(err));
    Update(s, sock.fd, [&](Socket &x) {
        if (how != SD_RECEIVE)
            x.sendShut = true;
        if (how != SD_SEND)
            x.receiveShut = true;
    });
    return 0;
}

/* Releases the handle; with SO_LINGER on and a time of 0 the connection is
 * reset instead of closed in order. */
int WINAPI closesocket(SOCKET s)
{
    Socket sock;
    if (!Enter("closesocket", s, &sock))
        return SOCKET_ERROR;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().sockets.erase(s);
    }
    NoteClosed(s);
    if (!sock.lingerOn) {
        int ignored = 0;
        PlatNetSetLinger(sock.fd, false, 0, &ignored);
    }
    PlatNetClose(sock.fd);
    return 0;
}

int WINAPI getsockname(SOCKET s, struct sockaddr *name, int *namelen)
{
    Socket sock;
    if (!Enter("getsockname", s, &sock))
        return SOCKET_ERROR;
    uint32_t addr = 0;
    uint16_t port = 0;
    int err = 0, error = 0;
    if (PlatNetLocalName(sock.fd, &addr, &port, &err) < 0)
        return Fail(WsaFromErrno(err));
    if (!WriteAddress(addr, port, name, namelen, &error))
        return Fail(error);
    return 0;
}

int WINAPI getpeername(SOCKET s, struct sockaddr *name, int *namelen)
{
    Socket sock;
    if (!Enter("getpeername", s, &sock))
        return SOCKET_ERROR;
    if (sock.connect != CONNECT_DONE)
        return Fail(WSAENOTCONN);
    uint32_t addr = 0;
    uint16_t port = 0;
    int err = 0, error = 0;
    if (PlatNetPeerName(sock.fd, &addr, &port, &err) < 0)
        return Fail(WsaFromErrno(err));
    if (!WriteAddress(addr, port, name, namelen, &error))
        return Fail(error);
    return 0;
}

/* ---- select ---- */

namespace {

struct Watched {
    SOCKET s;
    bool read, write, except;      /* the sets it is in */
    bool readyR, readyW, readyE;   /* the outcome */
};

/* Looks once at the host's sockets, waiting at most `ms` real
 * milliseconds, and settles pending connects it sees end.  Returns the
 * number of ready entries over all sets. */
int Probe(std::vector<Watched> &watched, int ms, int *error)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    std::vector<PlatNetPollItem> items(watched.size());
    std::vector<Socket> socks(watched.size());
    int readyNow = 0;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        for (size_t i = 0; i < watched.size(); i++) {
            auto it = S().sockets.find(watched[i].s);
            if (it == S().sockets.end()) {
                *error = WSAENOTSOCK;
                return -1;
            }
            socks[i] = it->second;
        }
    }
    for (size_t i = 0; i < watched.size(); i++) {
        const Socket &sock = socks[i];
        Watched &w = watched[i];
        PlatNetPollItem &item = items[i];
        memset(&item, 0, sizeof item);
        item.fd = -1;
        w.readyR = w.readyW = w.readyE = false;
        switch (sock.connect) {
        case CONNECT_FAILED:
            /* Winsock shows a failed connect in the except set only. */
            if (w.except) {
                w.readyE = true;
                readyNow++;
            }
            break;
        case CONNECT_PENDING:
            item.fd = sock.fd; /* watched for its outcome, whatever the sets */
            item.wantWrite = true;
            break;
        case CONNECT_DONE:
            item.fd = sock.fd;
            item.wantRead = w.read;
            item.wantWrite = w.write;
            item.wantExcept = w.except;
            break;
        case CONNECT_NONE:
            if (sock.listening) {
                item.fd = sock.fd;
                item.wantRead = w.read;
            }
            /* An unconnected socket never becomes ready. */
            break;
        }
    }
    int err = 0;
    int rc = PlatNetPoll(items.data(), (int)items.size(), readyNow ? 0 : ms, &err);
    if (rc < 0) {
        *error = WsaFromErrno(err);
        return -1;
    }
    int ready = 0;
    bool settled = false;
    for (size_t i = 0; i < watched.size(); i++) {
        Socket &sock = socks[i];
        Watched &w = watched[i];
        const PlatNetPollItem &item = items[i];
        if (item.fd < 0) {
            ready += w.readyE ? 1 : 0;
            continue;
        }
        if (sock.connect == CONNECT_PENDING) {
            if (!(item.out || item.err || item.hup))
                continue;
            /* The host reports a failed connect as writable; its pending
             * error tells the two apart. */
            int soError = 0, e2 = 0;
            if (PlatNetTakeError(sock.fd, &soError, &e2) < 0)
                soError = e2;
            ConnectState next = soError != 0 ? CONNECT_FAILED
                                : item.out   ? CONNECT_DONE
                                             : CONNECT_PENDING;
            int code = WsaFromErrno(soError);
            Update(w.s, sock.fd, [&](Socket &x) {
                if (x.connect == CONNECT_PENDING) {
                    x.connect = next;
                    x.connectError = code;
                }
            });
            if (next != CONNECT_PENDING)
                NoteConnectEnd(w.s, code);
            settled = settled || next == CONNECT_DONE;
            if (next == CONNECT_DONE && w.write)
                w.readyW = true;
            if (next == CONNECT_FAILED && w.except)
                w.readyE = true;
        } else if (sock.listening) {
            w.readyR = w.read && item.in;
        } else {
            w.readyR = w.read && (item.in || item.hup || item.err);
            w.readyW = w.write && (item.out || item.hup || item.err);
            w.readyE = w.except && item.pri;
        }
        ready += (w.readyR ? 1 : 0) + (w.readyW ? 1 : 0) + (w.readyE ? 1 : 0);
    }
    auto spentMs = [&] {
        return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
            .count();
    };
    if (ready == 0 && settled) {
        /* A connect just completed on a socket watched for reading: look
         * again, now for what was asked. */
        int rest = ms < 0 ? ms : std::max(ms - spentMs(), 0);
        return Probe(watched, rest, error);
    }
    if (ready == 0 && rc > 0) {
        /* Something the caller does not watch woke the poll (a hang-up on a
         * socket watched for out-of-band data only): sit out the rest of
         * the time rather than spin. */
        int rest = ms < 0 ? 10 : ms - spentMs();
        if (rest > 0)
            PlatNetPoll(nullptr, 0, rest, &err);
    }
    return ready;
}

bool Gather(fd_set *set, std::vector<Watched> &watched, int which)
{
    if (set == nullptr)
        return true;
    if (set->fd_count > FD_SETSIZE)
        return false;
    for (u_int i = 0; i < set->fd_count; i++) {
        SOCKET s = set->fd_array[i];
        auto it = std::find_if(watched.begin(), watched.end(),
                               [&](const Watched &w) { return w.s == s; });
        if (it == watched.end()) {
            watched.push_back(Watched{s, false, false, false, false, false, false});
            it = watched.end() - 1;
        }
        (which == 0 ? it->read : which == 1 ? it->write : it->except) = true;
    }
    return true;
}

void Scatter(fd_set *set, const std::vector<Watched> &watched, int which)
{
    if (set == nullptr)
        return;
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count; i++) {
        SOCKET s = set->fd_array[i];
        for (const Watched &w : watched) {
            if (w.s != s)
                continue;
            if (which == 0 ? w.readyR : which == 1 ? w.readyW : w.readyE)
                set->fd_array[kept++] = s;
            break;
        }
    }
    set->fd_count = kept;
}

/* Real milliseconds between looks at the sockets while select waits on
 * the virtual clock without a time-out. */
const int kRealSlice = 10;

/* On the real clock: how long the next look at the sockets may sleep,
 * given the time-out's end (`bounded`) and the scheduled call-backs,
 * which must fire when they fall due even while every thread waits;
 * -1 for no limit. */
int RealWait(bool bounded, PLAT_MS now, PLAT_MS end)
{
    long long wait = bounded ? (long long)(end > now ? end - now : 0) : -1;
    PLAT_MS due = 0;
    if (PlatClockNextDue(&due)) {
        long long untilDue = due > now ? (long long)(due - now) : 0;
        if (wait < 0 || untilDue < wait)
            wait = untilDue;
    }
    return (int)std::min<long long>(wait, INT_MAX);
}

} // namespace

int WINAPI select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  const struct timeval *timeout)
{
    (void)nfds;
    if (Faulted("select"))
        return SOCKET_ERROR;
    if (!Started())
        return Fail(WSANOTINITIALISED);
    std::vector<Watched> watched;
    if (!Gather(readfds, watched, 0) || !Gather(writefds, watched, 1) ||
        !Gather(exceptfds, watched, 2))
        return Fail(WSAEINVAL);
    if (watched.empty())
        return Fail(WSAEINVAL); /* Winsock's select is no sleep */
    long long totalMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0)
            return Fail(WSAEINVAL);
        totalMs = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    }
    DWORD grace;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        grace = S().selectGrace;
    }
    int error = 0, ready = 0;
    if (PlatClockIsVirtual()) {
        if (totalMs >= 0) {
            /* Whatever is about to happen on loopback happens within the
             * grace; beyond it the wait is idle and costs clock time only. */
            ready = Probe(watched, (int)std::min<long long>(totalMs, grace), &error);
            if (ready == 0 && totalMs > 0)
                PlatClockAdvance((PLAT_MS)totalMs);
        } else {
            do
                ready = Probe(watched, kRealSlice, &error);
            while (ready == 0);
        }
    } else {
        /* One sleep in the host's poll until a socket is ready or the
         * time-out ends, cut short only where a scheduled call-back falls
         * due; no waking up at intervals in between. */
        PLAT_MS end = totalMs >= 0 ? PlatClockNow() + (PLAT_MS)totalMs : 0;
        for (;;) {
            PLAT_MS now = PlatClockNow(); /* fires timers that fell due */
            bool last = totalMs >= 0 && now >= end;
            ready = Probe(watched, RealWait(totalMs >= 0, now, end), &error);
            if (ready != 0 || last)
                break;
        }
    }
    if (ready < 0)
        return Fail(error);
    Scatter(readfds, watched, 0);
    Scatter(writefds, watched, 1);
    Scatter(exceptfds, watched, 2);
    return ready;
}

int WINAPI __WSAFDIsSet(SOCKET s, fd_set *set)
{
    if (set == nullptr)
        return 0;
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; i++)
        if (set->fd_array[i] == s)
            return 1;
    return 0;
}

/* ---- send and receive ---- */

/* Bytes taken (at most `len`), or SOCKET_ERROR; WSAEWOULDBLOCK when the
 * send buffer is full.  The "send" value fault caps the bytes taken. */
int WINAPI send(SOCKET s, const char *buf, int len, int flags)
{
    Socket sock;
    if (!Enter("send", s, &sock))
        return SOCKET_ERROR;
    if (len < 0 || (flags & ~MSG_OOB) != 0)
        return Fail(WSAEINVAL);
    if (buf == nullptr && len > 0)
        return Fail(WSAEFAULT);
    if (sock.connect != CONNECT_DONE)
        return Fail(WSAENOTCONN);
    if (sock.sendShut)
        return Fail(WSAESHUTDOWN);
    if (!ApplyTransferCap("send", &len))
        return Fail(WSAEWOULDBLOCK);
    int err = 0;
    long n = PlatNetSend(sock.fd, buf, (size_t)len, (flags & MSG_OOB) != 0, &err);
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK)
            WouldBlockCost();
        return Fail(WsaFromErrno(err));
    }
    NoteSent(s, buf, (size_t)n);
    return (int)n;
}

/* Bytes received, 0 when the peer closed the connection in order, or
 * SOCKET_ERROR; WSAEWOULDBLOCK when nothing has arrived.  The "recv"
 * value fault caps the bytes taken. */
int WINAPI recv(SOCKET s, char *buf, int len, int flags)
{
    Socket sock;
    if (!Enter("recv", s, &sock))
        return SOCKET_ERROR;
    if (len < 0 || (flags & ~(MSG_OOB | MSG_PEEK)) != 0)
        return Fail(WSAEINVAL);
    if (buf == nullptr && len > 0)
        return Fail(WSAEFAULT);
    if (sock.connect != CONNECT_DONE)
        return Fail(WSAENOTCONN);
    if (sock.receiveShut)
        return Fail(WSAESHUTDOWN);
    if (!ApplyTransferCap("recv", &len))
        return Fail(WSAEWOULDBLOCK);
    int err = 0;
    long n = PlatNetRecv(sock.fd, buf, (size_t)len, (flags & MSG_OOB) != 0,
                         (flags & MSG_PEEK) != 0, &err);
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK)
            WouldBlockCost();
        return Fail(WsaFromErrno(err));
    }
    if (n > 0 && !(flags & MSG_PEEK))
        NoteReceived(s, buf, (size_t)n);
    return (int)n;
}

/* ---- options ---- */

namespace {

bool IntOption(int level, int optname, PlatNetOption *option)
{
    if (level == IPPROTO_TCP) {
        *option = PLATNET_OPT_NODELAY;
        return optname == TCP_NODELAY;
    }
    switch (optname) {
    case SO_REUSEADDR: *option = PLATNET_OPT_REUSEADDR; return true;
    case SO_KEEPALIVE: *option = PLATNET_OPT_KEEPALIVE; return true;
    case SO_DONTROUTE: *option = PLATNET_OPT_DONTROUTE; return true;
    case SO_BROADCAST: *option = PLATNET_OPT_BROADCAST; return true;
    case SO_OOBINLINE: *option = PLATNET_OPT_OOBINLINE; return true;
    case SO_SNDBUF: *option = PLATNET_OPT_SNDBUF; return true;
    case SO_RCVBUF: *option = PLATNET_OPT_RCVBUF; return true;
    case SO_ACCEPTCONN: *option = PLATNET_OPT_ACCEPTCONN; return true;
    default: return false;
    }
}

} // namespace

int WINAPI setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    Socket sock;
    if (!Enter("setsockopt", s, &sock))
        return SOCKET_ERROR;
    if (level != SOL_SOCKET && level != IPPROTO_TCP)
        return Fail(WSAEINVAL);
    if (optval == nullptr)
        return Fail(WSAEFAULT);
    int err = 0;
    if (level == SOL_SOCKET && optname == SO_LINGER) {
        if (optlen < (int)sizeof(struct linger))
            return Fail(WSAEFAULT);
        struct linger lg;
        memcpy(&lg, optval, sizeof lg);
        if (ApplyLinger(sock.fd, lg.l_onoff != 0, lg.l_linger, &err) < 0)
            return Fail(WsaFromErrno(err));
        Update(s, sock.fd, [&](Socket &x) {
            x.lingerOn = lg.l_onoff != 0;
            x.lingerSeconds = lg.l_linger;
        });
        return 0;
    }
    if (optlen < (int)sizeof(int))
        return Fail(WSAEFAULT);
    int value;
    memcpy(&value, optval, sizeof value);
    if (level == SOL_SOCKET && optname == SO_DONTLINGER) {
        if (ApplyLinger(sock.fd, value == 0, sock.lingerSeconds, &err) < 0)
            return Fail(WsaFromErrno(err));
        Update(s, sock.fd, [&](Socket &x) { x.lingerOn = value == 0; });
        return 0;
    }
    PlatNetOption option;
    if (!IntOption(level, optname, &option) || option == PLATNET_OPT_ACCEPTCONN)
        return Fail(WSAENOPROTOOPT);
    if (PlatNetSetIntOption(sock.fd, option, value, &err) < 0)
        return Fail(WsaFromErrno(err));
    return 0;
}

int WINAPI getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    Socket sock;
    if (!Enter("getsockopt", s, &sock))
        return SOCKET_ERROR;
    if (level != SOL_SOCKET && level != IPPROTO_TCP)
        return Fail(WSAEINVAL);
    if (optval == nullptr || optlen == nullptr)
        return Fail(WSAEFAULT);
    int err = 0;
    if (level == SOL_SOCKET && optname == SO_LINGER) {
        if (*optlen < (int)sizeof(struct linger))
            return Fail(WSAEFAULT);
        struct linger lg;
        lg.l_onoff = sock.lingerOn ? 1 : 0;
        lg.l_linger = (u_short)sock.lingerSeconds;
        memcpy(optval, &lg, sizeof lg);
        *optlen = (int)sizeof lg;
        return 0;
    }
    if (*optlen < (int)sizeof(int))
        return Fail(WSAEFAULT);
    int value = 0;
    if (level == SOL_SOCKET && optname == SO_ERROR) {
        /* A failed connect keeps its error; otherwise the host's pending
         * error, which settles a connect still under way. */
        if (sock.connect == CONNECT_FAILED) {
            value = sock.connectError;
        } else {
            int soError = 0;
            if (PlatNetTakeError(sock.fd, &soError, &err) < 0)
                return Fail(WsaFromErrno(err));
            value = WsaFromErrno(soError);
            if (soError != 0 && sock.connect == CONNECT_PENDING) {
                Update(s, sock.fd, [&](Socket &x) {
                    x.connect = CONNECT_FAILED;
                    x.connectError = value;
                });
            }
        }
    } else if (level == SOL_SOCKET && optname == SO_TYPE) {
        value = SOCK_STREAM;
    } else if (level == SOL_SOCKET && optname == SO_DONTLINGER) {
        value = sock.lingerOn ? 0 : 1;
    } else {
        PlatNetOption option;
        if (!IntOption(level, optname, &option))
            return Fail(WSAENOPROTOOPT);
        if (PlatNetGetIntOption(sock.fd, option, &value, &err) < 0)
            return Fail(WsaFromErrno(err));
    }
    memcpy(optval, &value, sizeof value);
    *optlen = (int)sizeof value;
    return 0;
}

/* ---- addresses and byte order ---- */

namespace {

/* One part of a dotted address: decimal, octal after a leading 0, or
 * hexadecimal after 0x.  Moves *p past it; false when there is no valid
 * number or it exceeds 32 bits. */
bool ParsePart(const char **p, uint32_t *value)
{
    const char *c = *p;
    unsigned base = 10;
    if (*c == '0') {
        if (c[1] == 'x' || c[1] == 'X') {
            base = 16;
            c += 2;
        } else {
            base = 8;
        }
    }
    uint64_t v = 0;
    int digits = 0;
    for (;; c++, digits++) {
        unsigned d;
        if (*c >= '0' && *c <= '9')
            d = (unsigned)(*c - '0');
        else if (base == 16 && *c >= 'a' && *c <= 'f')
            d = (unsigned)(*c - 'a' + 10);
        else if (base == 16 && *c >= 'A' && *c <= 'F')
            d = (unsigned)(*c - 'A' + 10);
        else
            break;
        if (d >= base)
            return false; /* 8 or 9 in an octal part */
        v = v * base + d;
        if (v > 0xffffffffull)
            return false;
    }
    if (digits == 0)
        return false;
    *value = (uint32_t)v;
    *p = c;
    return true;
}

} // namespace

u_long WINAPI inet_addr(const char *cp)
{
    DWORD error = 0;
    if (PlatFaultHit("inet_addr", &error) || cp == nullptr)
        return INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char *p = cp;
    for (;;) {
        if (count == 4 || !ParsePart(&p, &parts[count]))
            return INADDR_NONE;
        count++;
        if (*p == '\0')
            break;
        if (*p != '.')
            return INADDR_NONE;
        p++;
    }
    /* The last part fills the bytes the earlier parts leave. */
    uint32_t host = 0;
    for (int i = 0; i < count - 1; i++) {
        if (parts[i] > 0xff)
            return INADDR_NONE;
        host |= parts[i] << (24 - 8 * i);
    }
    uint32_t last = parts[count - 1];
    uint32_t lastMax = count == 1 ? 0xffffffffu : (0xffffffffu >> (8 * (count - 1)));
    if (last > lastMax)
        return INADDR_NONE;
    host |= last;
    return htonl(host);
}

char *WINAPI inet_ntoa(struct in_addr in)
{
    static thread_local char text[16];
    DWORD error = 0;
    if (PlatFaultHit("inet_ntoa", &error))
        return nullptr;
    const unsigned char *b = (const unsigned char *)&in.s_addr;
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

u_short WINAPI htons(u_short hostshort)
{
    unsigned char b[2] = {(unsigned char)(hostshort >> 8), (unsigned char)hostshort};
    u_short net;
    memcpy(&net, b, 2);
    return net;
}

u_short WINAPI ntohs(u_short netshort)
{
    unsigned char b[2];
    memcpy(b, &netshort, 2);
    return (u_short)((b[0] << 8) | b[1]);
}

u_long WINAPI htonl(u_long hostlong)
{
    unsigned char b[4] = {(unsigned char)(hostlong >> 24), (unsigned char)(hostlong >> 16),
                          (unsigned char)(hostlong >> 8), (unsigned char)hostlong};
    u_long net;
    memcpy(&net, b, 4);
    return net;
}

u_long WINAPI ntohl(u_long netlong)
{
    unsigned char b[4];
    memcpy(b, &netlong, 4);
    return ((u_long)b[0] << 24) | ((u_long)b[1] << 16) | ((u_long)b[2] << 8) | b[3];
}

/* ---- name and service lookup ---- */

namespace {

std::string Lower(const char *text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

/* Resolves through the platform's own table, then the host's resolver.
 * Returns 0 or a WSA error. */
int ResolveName(const char *name, PlatNetHost *host)
{
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        auto it = S().hosts.find(Lower(name));
        if (it != S().hosts.end()) {
            host->name = name;
            host->aliases.clear();
            host->addresses.assign(1, it->second);
            return 0;
        }
    }
    int herr = 0;
    if (PlatNetResolve(name, host, &herr) == 0)
        return 0;
    switch (herr) {
    case PLATNET_HOST_TRY_AGAIN: return WSATRY_AGAIN;
    case PLATNET_HOST_NO_RECOVERY: return WSANO_RECOVERY;
    case PLATNET_HOST_NO_DATA: return WSANO_DATA;
    default: return WSAHOST_NOT_FOUND;
    }
}

/* Lays a hostent out inside `buf`: the record first, then the pointer
 * lists, the addresses and the strings.  Returns the bytes needed; writes
 * nothing unless they fit in `length`.  memcpy keeps the writes valid for
 * a caller's buffer of any alignment. */
size_t LayOutHostent(const PlatNetHost &host, char *buf, size_t length)
{
    uintptr_t base = (uintptr_t)buf;
    size_t at = sizeof(hostent);
    size_t align = alignof(char *);
    at = ((base + at + align - 1) & ~(uintptr_t)(align - 1)) - base;
    size_t aliasList = at;
    at += (host.aliases.size() + 1) * sizeof(char *);
    size_t addrList = at;
    at += (host.addresses.size() + 1) * sizeof(char *);
    size_t addrs = at;
    at += host.addresses.size() * 4;
    size_t strings = at;
    at += host.name.size() + 1;
    for (const std::string &a : host.aliases)
        at += a.size() + 1;
    if (at > length || buf == nullptr)
        return at;

    char *text = buf + strings;
    auto putString = [&](const std::string &s) {
        char *where = text;
        memcpy(text, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return where;
    };
    hostent h;
    h.h_name = putString(host.name);
    h.h_aliases = (char **)(void *)(buf + aliasList);
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = (char **)(void *)(buf + addrList);
    for (size_t i = 0; i <= host.aliases.size(); i++) {
        char *p = i < host.aliases.size() ? putString(host.aliases[i]) : nullptr;
        memcpy(buf + aliasList + i * sizeof(char *), &p, sizeof p);
    }
    for (size_t i = 0; i <= host.addresses.size(); i++) {
        char *p = nullptr;
        if (i < host.addresses.size()) {
            p = buf + addrs + i * 4;
            memcpy(p, &host.addresses[i], 4);
        }
        memcpy(buf + addrList + i * sizeof(char *), &p, sizeof p);
    }
    memcpy(buf, &h, sizeof h);
    return at;
}

} // namespace

struct hostent *WINAPI gethostbyname(const char *name)
{
    static thread_local std::vector<char> storage;
    if (Faulted("gethostbyname"))
        return nullptr;
    if (!Started()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    PlatNetHost host;
    int error = ResolveName(name, &host);
    if (error != 0) {
        NoteLookupFailure(name, error);
        WSASetLastError(error);
        return nullptr;
    }
    size_t need = LayOutHostent(host, nullptr, 0);
    storage.assign(need + alignof(hostent), 0);
    /* The record must be aligned for the caller to read it in place. */
    uintptr_t start = ((uintptr_t)storage.data() + alignof(hostent) - 1) &
                      ~(uintptr_t)(alignof(hostent) - 1);
    char *buf = (char *)start;
    LayOutHostent(host, buf, need);
    return (struct hostent *)(void *)buf;
}

int WINAPI gethostname(char *name, int namelen)
{
    if (Faulted("gethostname"))
        return SOCKET_ERROR;
    if (!Started())
        return Fail(WSANOTINITIALISED);
    if (name == nullptr || namelen <= 0)
        return Fail(WSAEFAULT);
    std::string host;
    bool overridden;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        overridden = S().hostNameSet;
        host = S().hostName;
    }
    int err = 0;
    if (!overridden && PlatNetHostName(&host, &err) < 0)
        return Fail(WsaFromErrno(err));
    if (host.size() + 1 > (size_t)namelen)
        return Fail(WSAEFAULT);
    memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}

struct servent *WINAPI getservbyport(int port, const char *proto)
{
    struct Storage {
        servent entry;
        PlatNetService service;
        std::vector<char *> aliases;
    };
    static thread_local Storage storage;
    if (Faulted("getservbyport"))
        return nullptr;
    if (!Started()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (PlatNetServiceByPort((uint16_t)port, proto, &storage.service) < 0) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    storage.aliases.clear();
    for (std::string &a : storage.service.aliases)
        storage.aliases.push_back(&a[0]);
    storage.aliases.push_back(nullptr);
    storage.entry.s_name = &storage.service.name[0];
    storage.entry.s_aliases = storage.aliases.data();
    storage.entry.s_port = (short)storage.service.port;
    storage.entry.s_proto = &storage.service.proto[0];
    return &storage.entry;
}

/* ---- asynchronous lookup ---- */

namespace {

/* The background half of WSAAsyncGetHostByName. */
void RunLookup(uintptr_t id, std::string name, int faultError)
{
    PlatNetHost host;
    int error = faultError != 0 ? faultError : ResolveName(name.c_str(), &host);
    Lookup lookup;
    bool answer = false;
    size_t used = 0;
    {
        std::unique_lock<std::mutex> lock(S().mutex);
        S().changed.wait(lock, [&] { return !S().holdLookups || !S().lookups.count(id); });
        auto it = S().lookups.find(id);
        if (it != S().lookups.end()) {
            lookup = it->second;
            S().lookups.erase(it);
            answer = true;
            if (error == 0) {
                /* Written while the lookup is still ours, so a cancel that
                 * came first leaves the caller's buffer alone. */
                used = LayOutHostent(host, lookup.buffer, (size_t)lookup.length);
                if (used > (size_t)lookup.length)
                    error = WSAENOBUFS;
            }
        }
    }
    if (answer) {
        WORD length = (WORD)std::min<size_t>(used, 0xffff);
        PostMessageA(lookup.window, lookup.message, (WPARAM)id,
                     WSAMAKEASYNCREPLY(error == 0 || error == WSAENOBUFS ? length : 0, error));
    }
    std::lock_guard<std::mutex> lock(S().mutex);
    S().lookupsInFlight--;
    S().changed.notify_all();
}

} // namespace

HANDLE WINAPI WSAAsyncGetHostByName(HWND window, u_int msg, const char *name, char *buf,
                                    int buflen)
{
    if (Faulted("WSAAsyncGetHostByName"))
        return nullptr;
    if (!Started()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (name == nullptr || buf == nullptr || buflen < 0) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    /* The reply's fault is decided now, in call order, not on the thread. */
    DWORD replyFault = 0;
    if (!PlatFaultHit("WSAAsyncGetHostByName.reply", &replyFault))
        replyFault = 0;
    uintptr_t id;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        id = S().nextLookup;
        S().nextLookup += 4;
        S().lookups[id] = Lookup{window, msg, buf, buflen};
        S().lookupsInFlight++;
    }
    try {
        std::thread(RunLookup, id, std::string(name), (int)replyFault).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().lookups.erase(id);
        S().lookupsInFlight--;
        WSASetLastError(WSAENOBUFS);
        return nullptr;
    }
    return (HANDLE)id;
}

int WINAPI WSACancelAsyncRequest(HANDLE asyncTaskHandle)
{
    if (Faulted("WSACancelAsyncRequest"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().startups == 0)
        return Fail(WSANOTINITIALISED);
    uintptr_t id = (uintptr_t)asyncTaskHandle;
    if (S().lookups.erase(id) == 0) {
        /* A handle this layer gave out has already been answered. */
        bool known = id >= 0x5000 && id < S().nextLookup && id % 4 == 0;
        return Fail(known ? WSAEALREADY : WSAEINVAL);
    }
    S().changed.notify_all();
    return 0;
}

} // namespace winsock

/* ---- host side ---- */

int PlatWinsockOpenSockets(void)
{
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    return (int)winsock::S().sockets.size();
}

int PlatWinsockPendingLookups(void)
{
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    return winsock::S().lookupsInFlight;
}

BOOL PlatWinsockWaitLookups(DWORD realMilliseconds)
{
    std::unique_lock<std::mutex> lock(winsock::S().mutex);
    return winsock::S().changed.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                                         [] { return winsock::S().lookupsInFlight == 0; })
               ? TRUE
               : FALSE;
}

void PlatWinsockHoldLookups(BOOL hold)
{
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    winsock::S().holdLookups = hold != FALSE;
    winsock::S().changed.notify_all();
}

void PlatWinsockSetSelectGrace(DWORD milliseconds)
{
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    winsock::S().selectGrace = milliseconds;
}

void PlatWinsockSetHostName(LPCSTR name)
{
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    winsock::S().hostNameSet = name != nullptr;
    winsock::S().hostName = name ? name : "";
}

void PlatWinsockReset(void)
{
    std::unique_lock<std::mutex> lock(winsock::S().mutex);
    winsock::State &s = winsock::S();
    s.startups = 0;
    winsock::CloseEverythingLocked();
    s.selectGrace = winsock::kDefaultSelectGrace;
    s.hostNameSet = false;
    s.hostName.clear();
    s.hosts.clear();
    s.holdLookups = false;
    s.changed.notify_all();
    /* A lookup still running (one that was held) must not be held again
     * by what comes next: its thread ends once it sees no hold.  Bounded,
     * like every wait for the host's resolver. */
    s.changed.wait_for(lock, std::chrono::seconds(5), [&s] { return s.lookupsInFlight == 0; });
}

void PlatWinsockAddHost(LPCSTR name, LPCSTR dotted)
{
    winsock::u_long addr = dotted ? winsock::inet_addr(dotted) : INADDR_NONE;
    std::lock_guard<std::mutex> lock(winsock::S().mutex);
    if (name == nullptr) {
        winsock::S().hosts.clear();
        return;
    }
    if (addr != INADDR_NONE)
        winsock::S().hosts[winsock::Lower(name)] = addr;
}

/* ---- the last connection attempt, for a host to show ---- */

static std::mutex g_connectMutex;
static PLAT_CONNECT_EVENT g_connect;
static UINT_PTR g_connectSocket = 0;

static void NoteConnect(UINT_PTR s, uint32_t addr, uint16_t port, int error, bool pending)
{
    const unsigned char *b = (const unsigned char *)&addr;
    std::lock_guard<std::mutex> lock(g_connectMutex);
    g_connect.sequence++;
    snprintf(g_connect.target, sizeof g_connect.target, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3],
             (unsigned)ntohs(port));
    g_connect.error = error;
    g_connect.pending = pending ? TRUE : FALSE;
    g_connect.at = PlatClockNow();
    g_connect.firstByte = -1;
    g_connect.closed = FALSE;
    g_connect.closedAt = 0;
    g_connect.sentLength = 0;
    g_connect.receivedLength = 0;
    g_connectSocket = s;
}

/* Appends what fits of `bytes` to a trace of `size` bytes. */
static void AppendTrace(BYTE *trace, DWORD size, DWORD *length, const char *bytes, size_t count)
{
    size_t room = size - *length;
    size_t take = count < room ? count : room;
    memcpy(trace + *length, bytes, take);
    *length += (DWORD)take;
}

/* What the peer answered (its first byte, the start of all of it) and when
 * this side closed: a host tells from them a server that took the
 * connection but refused the job, and what it said. */
static void NoteReceived(UINT_PTR s, const char *bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    if (s != g_connectSocket)
        return;
    if (g_connect.firstByte < 0)
        g_connect.firstByte = (unsigned char)bytes[0];
    AppendTrace(g_connect.received, sizeof g_connect.received, &g_connect.receivedLength, bytes,
                length);
}

static void NoteSent(UINT_PTR s, const char *bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    if (s == g_connectSocket)
        AppendTrace(g_connect.sent, sizeof g_connect.sent, &g_connect.sentLength, bytes, length);
}

static void NoteClosed(UINT_PTR s)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    if (s != g_connectSocket)
        return;
    g_connect.closed = TRUE;
    g_connect.closedAt = PlatClockNow();
    g_connectSocket = 0; /* the number may come again for another socket */
}

static void NoteConnectEnd(UINT_PTR s, int error)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    if (s != g_connectSocket || !g_connect.pending)
        return;
    g_connect.error = error;
    g_connect.pending = FALSE;
    g_connect.at = PlatClockNow();
}

static void NoteLookupFailure(const char *name, int error)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    g_connect.sequence++;
    snprintf(g_connect.target, sizeof g_connect.target, "%s", name);
    g_connect.error = error;
    g_connect.pending = FALSE;
    g_connect.at = PlatClockNow();
    g_connect.firstByte = -1;
    g_connect.closed = FALSE;
    g_connect.closedAt = 0;
    g_connect.sentLength = 0;
    g_connect.receivedLength = 0;
    g_connectSocket = 0;
}

BOOL PlatWinsockLastConnect(PLAT_CONNECT_EVENT *event)
{
    std::lock_guard<std::mutex> lock(g_connectMutex);
    if (event == nullptr || g_connect.sequence == 0)
        return FALSE;
    *event = g_connect;
    return TRUE;
}
