#ifdef _WIN32
#include "platform/win32/winsock.h"
#else
/*
 * Winsock 1.1: start-up, name resolution (also the asynchronous, window-
 * message form), services, non-blocking TCP sockets, select and socket
 * options, over the host's BSD sockets.
 *
 * Contents: basic types and constants; address records; error codes;
 * fd_set and its macros; the calls; host-side controls.
 *
 * POSIX already declares socket, select, fd_set, timeval, hostent,
 * gethostname and friends in the global namespace of any translation unit
 * that includes a standard header.  Everything Winsock therefore lives in
 * namespace winsock and is made visible by the using-directive at the end,
 * so monitor code (which sees no POSIX header) writes plain Winsock.  A
 * translation unit that also sees POSIX (a test) must include this header
 * after every standard or system header, and qualifies the names that
 * both declare (winsock::fd_set, winsock::socket, ...).
 *
 * Behaviour that differs from the host's sockets, as Winsock has it:
 *   - a non-blocking connect never fails at once: it reports WSAEWOULDBLOCK
 *     and a refused connection is then never reported writable by select,
 *     only in the except set;
 *   - select ignores its first argument and refuses three empty sets;
 *   - SOCKET values are handles of this layer, not file descriptors.
 *
 * Time: select reads the platform clock (clock.h).  On the virtual clock a
 * select that finds nothing ready within a few real milliseconds advances
 * the clock by its whole time-out and returns 0, and a send or recv that
 * would block costs one millisecond of clock time, so that a caller that
 * spins on would-block sees time pass.
 *
 * Faults (fault.h): each call counts under its own name ("socket",
 * "connect", "select", "send", "recv", "gethostbyname", ...).  Besides:
 *   "send", "recv" value faults: the most bytes one call moves; 0 makes the
 *       call fail with WSAEWOULDBLOCK;
 *   "WSAAsyncGetHostByName" fails the call itself (null handle);
 *   "WSAAsyncGetHostByName.reply" lets the lookup start and makes its
 *       reply carry the fault's error (for example WSAHOST_NOT_FOUND).
 */
#ifndef OVNBR_PLATFORM_WINSOCK_H
#define OVNBR_PLATFORM_WINSOCK_H

#include "platform/types.h"

/* glibc's descriptor-set macros and constants may already be defined in a
 * translation unit that included system headers; Winsock's replace them. */
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ZERO
#undef FD_ISSET
#undef INADDR_ANY
#undef INADDR_NONE
#undef INADDR_LOOPBACK
#undef AF_UNSPEC
#undef AF_INET
#undef PF_INET
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef IPPROTO_IP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef FIONBIO
#undef FIONREAD
#undef MSG_OOB
#undef MSG_PEEK
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
#undef h_addr
#undef s_addr

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)((DWORD_PTR)(low) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(high) & 0xff))) << 8))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#endif

namespace winsock {

/* Winsock's integer types have Windows widths: u_long is 32 bits. */
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef uint32_t u_long;

/* ---- start-up ---- */

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
} WSADATA, *LPWSADATA;

/* ---- addresses ---- */

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY ((uint32_t)0x00000000)
#define INADDR_LOOPBACK ((uint32_t)0x7f000001)
#define INADDR_NONE ((uint32_t)0xffffffff)

struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            u_short s_w1, s_w2;
        } S_un_w;
        u_long S_addr;
    } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port; /* network byte order */
    struct in_addr sin_addr;
    char sin_zero[8];
};

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

struct hostent {
    char *h_name;
    char **h_aliases;
    short h_addrtype;
    short h_length;
    char **h_addr_list;
};
#define h_addr h_addr_list[0]
typedef struct hostent HOSTENT, *PHOSTENT, *LPHOSTENT;

struct servent {
    char *s_name;
    char **s_aliases;
    short s_port; /* network byte order */
    char *s_proto;
};
typedef struct servent SERVENT, *PSERVENT, *LPSERVENT;

struct timeval {
    long tv_sec;
    long tv_usec;
};
typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

struct linger {
    u_short l_onoff;
    u_short l_linger;
};
typedef struct linger LINGER, *PLINGER, *LPLINGER;

/* ---- socket options and controls ---- */

#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

#define FIONBIO ((long)0x8004667eL)  /* u_long: nonzero makes the socket non-blocking */
#define FIONREAD ((long)0x4004667fL) /* u_long out: bytes ready to be received */

#define MSG_OOB 0x1
#define MSG_PEEK 0x2

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define MAXGETHOSTSTRUCT 1024

/* ---- error codes (WSAGetLastError) ---- */

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSANO_ADDRESS WSANO_DATA

/* The second parameter of the message that ends an asynchronous lookup:
 * the buffer length in the low 16 bits, the error (0: success) in the high
 * 16 bits. */
#define WSAMAKEASYNCREPLY(buflen, error) ((LPARAM)(DWORD)MAKELONG(buflen, error))
#define WSAGETASYNCBUFLEN(lParam) LOWORD(lParam)
#define WSAGETASYNCERROR(lParam) HIWORD(lParam)

/* ---- descriptor sets: an array of handles, as Winsock has them ---- */

#define FD_SETSIZE 64

typedef struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
} fd_set;

int WINAPI __WSAFDIsSet(SOCKET s, fd_set *set);

#define FD_ZERO(set) (((winsock::fd_set *)(set))->fd_count = 0)
#define FD_ISSET(fd, set) winsock::__WSAFDIsSet((SOCKET)(fd), (winsock::fd_set *)(set))
/* Adds a handle once; a full set is left as it is. */
#define FD_SET(fd, set)                                                              \
    do {                                                                             \
        winsock::fd_set *fdSet_ = (winsock::fd_set *)(set);                          \
        winsock::u_int fdI_;                                                         \
        for (fdI_ = 0; fdI_ < fdSet_->fd_count; fdI_++)                              \
            if (fdSet_->fd_array[fdI_] == (SOCKET)(fd))                              \
                break;                                                               \
        if (fdI_ == fdSet_->fd_count && fdSet_->fd_count < FD_SETSIZE)               \
            fdSet_->fd_array[fdSet_->fd_count++] = (SOCKET)(fd);                     \
    } while (0)
#define FD_CLR(fd, set)                                                              \
    do {                                                                             \
        winsock::fd_set *fdSet_ = (winsock::fd_set *)(set);                          \
        winsock::u_int fdI_;                                                         \
        for (fdI_ = 0; fdI_ < fdSet_->fd_count; fdI_++) {                            \
            if (fdSet_->fd_array[fdI_] == (SOCKET)(fd)) {                            \
                for (; fdI_ + 1 < fdSet_->fd_count; fdI_++)                          \
                    fdSet_->fd_array[fdI_] = fdSet_->fd_array[fdI_ + 1];             \
                fdSet_->fd_count--;                                                  \
                break;                                                               \
            }                                                                        \
        }                                                                            \
    } while (0)

/* ---- the calls ---- */

/* 0 on success, else the error code itself (not through WSAGetLastError).
 * Versions from 1.1 up are granted as 1.1. */
int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data);
int WINAPI WSACleanup(void);
int WINAPI WSAGetLastError(void);
void WINAPI WSASetLastError(int error);

SOCKET WINAPI socket(int af, int type, int protocol);
int WINAPI bind(SOCKET s, const struct sockaddr *name, int namelen);
int WINAPI connect(SOCKET s, const struct sockaddr *name, int namelen);
int WINAPI listen(SOCKET s, int backlog);
SOCKET WINAPI accept(SOCKET s, struct sockaddr *addr, int *addrlen);
int WINAPI ioctlsocket(SOCKET s, long cmd, u_long *argp);
/* Number of ready handles over the three sets (each set is cut to its
 * ready handles), 0 when the time-out passed, SOCKET_ERROR on failure.
 * `nfds` is ignored; a null time-out waits without limit. */
int WINAPI select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  const struct timeval *timeout);
int WINAPI send(SOCKET s, const char *buf, int len, int flags);
int WINAPI recv(SOCKET s, char *buf, int len, int flags);
int WINAPI shutdown(SOCKET s, int how);
int WINAPI setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int WINAPI getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
int WINAPI getsockname(SOCKET s, struct sockaddr *name, int *namelen);
int WINAPI getpeername(SOCKET s, struct sockaddr *name, int *namelen);
int WINAPI closesocket(SOCKET s);

/* Dotted text to an address in network order: one to four parts, each
 * decimal, octal (leading 0) or hexadecimal (0x); the last part fills the
 * remaining bytes.  INADDR_NONE for anything else, and for
 * "255.255.255.255", which cannot be told from it. */
u_long WINAPI inet_addr(const char *cp);
/* Dotted decimal text in a buffer of the calling thread. */
char *WINAPI inet_ntoa(struct in_addr in);

u_short WINAPI htons(u_short hostshort);
u_short WINAPI ntohs(u_short netshort);
u_long WINAPI htonl(u_long hostlong);
u_long WINAPI ntohl(u_long netlong);

/* IPv4 host entry in a buffer of the calling thread, valid until its next
 * Winsock lookup; NULL with WSAHOST_NOT_FOUND, WSANO_DATA, ... */
struct hostent *WINAPI gethostbyname(const char *name);
/* This computer's host name; WSAEFAULT when it does not fit. */
int WINAPI gethostname(char *name, int namelen);
/* The services database's entry for a port (network order) and protocol
 * ("tcp", "udp" or NULL for any), in a buffer of the calling thread. */
struct servent *WINAPI getservbyport(int port, const char *proto);

/* Resolves `name` on a background thread, then posts `msg` to `window`
 * with the returned handle as first parameter and WSAMAKEASYNCREPLY as
 * second; on success `buf` holds a hostent whose pointers all point into
 * `buf`.  Null handle when the lookup cannot be started. */
HANDLE WINAPI WSAAsyncGetHostByName(HWND window, u_int msg, const char *name, char *buf,
                                    int buflen);
/* Stops a pending lookup: afterwards nothing is posted for it and its
 * buffer is not touched.  SOCKET_ERROR with WSAEINVAL when the lookup has
 * already ended. */
int WINAPI WSACancelAsyncRequest(HANDLE asyncTaskHandle);

} // namespace winsock

/* ---- host side ---- */

/* Sockets created and not yet closed (closesocket, or the last WSACleanup). */
int PlatWinsockOpenSockets(void);
/* Background lookups of WSAAsyncGetHostByName still running (their
 * message, if any, not yet posted). */
int PlatWinsockPendingLookups(void);
/* Waits up to `realMilliseconds` of real time for every background lookup
 * to finish; TRUE when none is left. */
BOOL PlatWinsockWaitLookups(DWORD realMilliseconds);
/* While held, background lookups resolve but do not answer, so a test can
 * cancel one that is certain to be pending. */
void PlatWinsockHoldLookups(BOOL hold);
/* Real milliseconds a select on the virtual clock waits for a handle to
 * become ready before it treats the wait as a time-out (default 10). */
void PlatWinsockSetSelectGrace(DWORD milliseconds);
/* The name gethostname reports instead of the host's (NULL: the host's;
 * "" makes it report an empty name). */
void PlatWinsockSetHostName(LPCSTR name);
/* Winsock as a new process has it: not started (whatever WSAStartup calls
 * were not matched), no socket (those left open are closed), no lookup
 * (those running are released and waited for, 5 s at most, and answer
 * no one), the default grace, the host's own name, no added hosts. */
void PlatWinsockReset(void);
/* A name that gethostbyname and WSAAsyncGetHostByName resolve to `dotted`
 * before asking the host's resolver, as a hosts file would; NULL clears
 * the table. */
void PlatWinsockAddHost(LPCSTR name, LPCSTR dotted);

/* The last connection this process tried (connect, or the name lookup
 * before it), so that a host can show why a job waits to retry. */
typedef struct _PLAT_CONNECT_EVENT {
    DWORD sequence;  /* counts attempts; a new one shows as a new number */
    CHAR target[256]; /* "127.0.0.1:515", or the name that did not resolve */
    int error;       /* 0 connected (or pending), else the WSA error (a lookup: WSAHOST_NOT_FOUND ...) */
    BOOL pending;    /* not answered yet */
    unsigned long long at; /* platform clock (PlatClockNow) when tried or answered */
    int firstByte;   /* the first byte the peer sent on the connection; -1 none yet */
    BOOL closed;     /* this side has closed the connection... */
    unsigned long long closedAt; /* ...at this platform clock */
    /* The first bytes of each direction, as a trace would show them: a
     * host reads from them which step of an exchange the peer refused and
     * the words it sent with the refusal. */
    BYTE sent[4096];
    DWORD sentLength;
    BYTE received[1024]; /* what this side has read, in order (peeks not counted) */
    DWORD receivedLength;
} PLAT_CONNECT_EVENT;
/* FALSE before the first attempt. */
BOOL PlatWinsockLastConnect(PLAT_CONNECT_EVENT *event);

using namespace winsock;

#endif
#endif /* _WIN32 */
