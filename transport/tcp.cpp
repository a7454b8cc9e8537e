/*
 * The TCP transport.
 *
 *   PollJob               one look at the job: paused, deleted, unreadable?
 *   WaitWritable/Readable select rounds of one second, each after a poll
 *   SleepAndPoll          whole-second pauses, each after a poll
 *   TakeSourcePort        the walk's start, taken from PortNum
 *   TcpConnect            the source-port walk and the connect
 *   TcpSend, TcpReceive   whole buffers over the non-blocking socket
 *   TcpSendAll, TcpReceiveAll, TcpWrite   their callers' forms
 *   TcpReceiveWithin      what the peer sends within a given time
 *   TcpClose              orderly close after success, reset after failure
 *
 * Polling the job is a spooler round trip under MonitorLock, so it happens
 * about once a second: in every select round, and in a send or receive
 * only on a "poll round", when pollInterval has passed since lastTick.
 * Between poll rounds a send or receive that would block waits for the
 * socket, but never past the next poll round, so a printer that stops
 * taking data costs no processor time and a pause or deletion of the job
 * is still seen within about a second.
 */
#include "transport/tcp.h"

#include "config/config.h"
#include "job/joblink.h"
#include "monitor/monitor.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/winsock.h"

#define POLL_GO_ON 1             /* PollJob: neither paused, deleted nor unreadable */
#define POLL_TRIES 5             /* job status passes of one poll inside a wait */
#define WALK_PAUSE_SECONDS 1     /* pause before the walk tries the next port */
#define DRAIN_BLOCK 128          /* what the raw close reads at a time */
#define PORTNUM_VALUE "PortNum"
#define SOURCE_PORT_COUNT (SOURCE_PORT_HIGHEST - SOURCE_PORT_LOWEST + 1)
/* How far ahead of a walk PortNum may be for the walk to jump to it: far
 * enough for every connection of a busy machine, short of the range's
 * other half, where a stored value is a hand-set start, not a neighbour. */
#define PORTNUM_JUMP_LIMIT 64

/* Sets the record's error pair. */
static void SetPair(PortRecord *record, LONG errClass, LONG errCode)
{
    record->errClass = errClass;
    record->errCode = errCode;
}

/* The pair a wait's result leaves: deleted, paused and unreadable job keep
 * their own pairs, any other failed wait gets `otherCode` (errClass 1). */
static void SetWaitPair(PortRecord *record, LONG waitResult, LONG otherCode)
{
    switch (waitResult) {
    case WAIT_JOB_DELETED: SetPair(record, ERR_CLASS_DELETED, ERR_CODE_DELETED); break;
    case WAIT_JOB_PAUSED: SetPair(record, ERR_CLASS_PAUSED, ERR_CODE_PAUSED); break;
    case WAIT_STATUS_UNREADABLE: SetPair(record, ERR_CLASS_FAILED, ERR_CODE_JOB_STATUS); break;
    default: SetPair(record, ERR_CLASS_FAILED, otherCode); break;
    }
}

/* Asks the spooler about the job once (with `tries` passes): POLL_GO_ON,
 * or the wait result that ends the wait (deleted, paused, unreadable). */
static LONG PollJob(PortRecord *record, DWORD tries)
{
    DWORD mask = JOB_STATUS_PAUSED | JOB_STATUS_DELETING;
    BOOL hit = FALSE;
    if (!TestJobStatusRetry(record, &mask, &hit, tries))
        return WAIT_STATUS_UNREADABLE;
    if (hit)
        return (mask & JOB_STATUS_DELETING) ? WAIT_JOB_DELETED : WAIT_JOB_PAUSED;
    return POLL_GO_ON;
}

/* One select on the record's socket in the read or the write set:
 * 1 ready, 0 time-out, SOCKET_ERROR failed. */
static int SelectSocket(PortRecord *record, BOOL forWrite, LONG seconds, LONG microseconds)
{
    fd_set set;
    struct timeval timeout;
    FD_ZERO(&set);
    FD_SET(record->socket, &set);
    /* Set afresh for each call: a select may change its time-out. */
    timeout.tv_sec = seconds;
    timeout.tv_usec = microseconds;
    int ready = select(0, forWrite ? NULL : &set, forWrite ? &set : NULL, NULL, &timeout);
    if (ready == SOCKET_ERROR)
        return SOCKET_ERROR;
    return (ready != 0 && FD_ISSET(record->socket, &set)) ? 1 : 0;
}

/* Rounds of: poll the job, then one select of waitSeconds/waitMicroseconds.
 * Result WAIT_READY, WAIT_SELECT_FAILED, WAIT_ROUNDS_USED (after `rounds`
 * selects; 0 means no limit) or the poll's result. */
static LONG WaitSocket(PortRecord *record, LONG rounds, BOOL forWrite)
{
    LONG count = 0;
    for (;;) {
        LONG polled = PollJob(record, POLL_TRIES);
        if (polled != POLL_GO_ON)
            return polled;
        int ready = SelectSocket(record, forWrite, record->waitSeconds, record->waitMicroseconds);
        if (ready == SOCKET_ERROR)
            return WAIT_SELECT_FAILED;
        if (ready == 1)
            return WAIT_READY;
        if (rounds != 0 && ++count >= rounds)
            return WAIT_ROUNDS_USED;
    }
}

/* Waits until the socket can take data; a wait result. */
LONG WaitWritable(PortRecord *record, LONG rounds) { return WaitSocket(record, rounds, TRUE); }

/* Waits until the socket has data (or the peer's close); a wait result. */
LONG WaitReadable(PortRecord *record, LONG rounds) { return WaitSocket(record, rounds, FALSE); }

/* Pauses `seconds` whole seconds, polling the job before each: WAIT_DONE,
 * or the poll's result (deleted, paused, unreadable). */
LONG SleepAndPoll(PortRecord *record, LONG seconds, DWORD tries)
{
    for (LONG second = 0; second < seconds; second++) {
        LONG polled = PollJob(record, tries);
        if (polled != POLL_GO_ON)
            return polled;
        Sleep(1000);
    }
    return WAIT_DONE;
}

/* The port after `port` in the walk: one lower, 1023 again below 600. */
static LONG WalkNext(LONG port)
{
    return port - 1 < SOURCE_PORT_LOWEST ? SOURCE_PORT_HIGHEST : port - 1;
}

/*
 * PortNum is the next port nobody has taken: every connection of every
 * process on the machine takes its start from it and stores the one after
 * in the same step under MonitorLock (which spans the machine), before it
 * binds anything.  Connections that start together so start on successive
 * ports instead of walking into each other, one pause a collision.
 */
void TakeSourcePort(PortRecord *record)
{
    DWORD stored = 0;
    EnterCriticalSection(&MonitorLock);
    /* A stored value is taken as it is, even outside the range. */
    LONG start = GetMonitorDword(CONFIG_SUBKEY, PORTNUM_VALUE, &stored) == 0 ? (LONG)stored
                                                                            : SOURCE_PORT_HIGHEST;
    /* A failed write is not a failure: the walk still has its start. */
    SetMonitorDword(CONFIG_SUBKEY, PORTNUM_VALUE, (DWORD)WalkNext(start));
    LeaveCriticalSection(&MonitorLock);
    record->sourcePort = start;
}

/* The walk's next port after `port` was given up, taken the same way: one
 * lower, unless other connections took the ports below meanwhile; then
 * the first port none of them took, so that walks started together
 * through a run of ports still in TIME_WAIT share it out instead of each
 * passing all of it. */
static LONG TakeWalkPort(LONG port)
{
    LONG next = WalkNext(port);
    DWORD stored = 0;
    EnterCriticalSection(&MonitorLock);
    if (next <= SOURCE_PORT_HIGHEST &&
        GetMonitorDword(CONFIG_SUBKEY, PORTNUM_VALUE, &stored) == 0 &&
        stored >= SOURCE_PORT_LOWEST && stored <= SOURCE_PORT_HIGHEST) {
        LONG ahead = (next - (LONG)stored + SOURCE_PORT_COUNT) % SOURCE_PORT_COUNT;
        if (ahead < PORTNUM_JUMP_LIMIT)
            next = (LONG)stored;
    }
    SetMonitorDword(CONFIG_SUBKEY, PORTNUM_VALUE, (DWORD)WalkNext(next));
    LeaveCriticalSection(&MonitorLock);
    return next;
}

/* Connects to address:serverPort from a reserved local port, walking down
 * from sourcePort (600 wraps to 1023) past ports with a service name and
 * ports whose bind or connect fails at once, one second apart; each
 * further port is taken from PortNum (TakeWalkPort).  Returns
 * the connected non-blocking socket, or INVALID_SOCKET with the pair set;
 * then `socket` may still hold the last attempt's socket. */
SOCKET TcpConnect(PortRecord *record)
{
    struct sockaddr_in destination;
    struct sockaddr_in local;

    ZeroMemory(&destination, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = htons((u_short)record->serverPort);
    destination.sin_addr.s_addr = inet_addr(record->address);
    if (destination.sin_addr.s_addr == INADDR_NONE) {
        struct hostent *host = gethostbyname(record->address);
        if (host == NULL || host->h_addr_list == NULL || host->h_addr_list[0] == NULL ||
            host->h_length != (short)sizeof destination.sin_addr) {
            SetPair(record, ERR_CLASS_FAILED, ERR_CODE_RESOLVE);
            return INVALID_SOCKET;
        }
        CopyMemory(&destination.sin_addr, host->h_addr_list[0], sizeof destination.sin_addr);
    }

    ZeroMemory(&local, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;

    record->waitSeconds = 1;
    record->waitMicroseconds = 0;

    for (;;) {
        LONG port = record->sourcePort;
        /* An LPD server trusts any reserved port, but a port the services
         * database names belongs to some other service: leave it alone. */
        if (getservbyport((int)htons((u_short)port), "tcp") == NULL) {
            record->socket = INVALID_SOCKET;
            SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
            if (s == INVALID_SOCKET) {
                SetPair(record, ERR_CLASS_FAILED, ERR_CODE_SOCKET);
                return INVALID_SOCKET;
            }
            record->socket = s;
            u_long nonBlocking = 1;
            ioctlsocket(s, FIONBIO, &nonBlocking);
            local.sin_port = htons((u_short)port);
            if (bind(s, (struct sockaddr *)&local, sizeof local) != SOCKET_ERROR) {
                if (connect(s, (struct sockaddr *)&destination, sizeof destination) == 0) {
                    SetPair(record, ERR_CLASS_NONE, ERR_CODE_NONE);
                    return s;
                }
                if (WSAGetLastError() == WSAEWOULDBLOCK) {
                    /* One round only: a connect that is refused while pending
                     * is never reported writable, so it ends here like a slow
                     * one, and the socket is left for the caller's close. */
                    LONG waited = WaitWritable(record, 1);
                    if (waited == WAIT_READY) {
                        SetPair(record, ERR_CLASS_NONE, ERR_CODE_NONE);
                        return s;
                    }
                    SetWaitPair(record, waited, ERR_CODE_CONNECT);
                    return INVALID_SOCKET;
                }
            }
            /* Another job holds the port, or the connect failed at once:
             * not a failure, the walk moves on. */
            TcpClose(record);
        }
        LONG paused = SleepAndPoll(record, WALK_PAUSE_SECONDS, POLL_TRIES);
        if (paused != WAIT_DONE) {
            SetWaitPair(record, paused, ERR_CODE_JOB_STATUS);
            return INVALID_SOCKET;
        }
        port = TakeWalkPort(port);
        record->sourcePort = port;
    }
}

/* Whether this moment is a poll round (pollInterval has passed since
 * lastTick, or the tick counter wrapped); a poll round moves lastTick. */
static BOOL TakePollRound(PortRecord *record, DWORD tick)
{
    if (tick < record->lastTick || tick - record->lastTick >= record->pollInterval) {
        record->lastTick = tick;
        return TRUE;
    }
    return FALSE;
}

/* Between poll rounds: waits for the socket, but at most until the next
 * poll round is due and never longer than one select round, so that the
 * job is still polled on time.  The time-out is taken from the tick read
 * after the call that would have blocked: on the platform's virtual clock
 * a select that finds nothing advances the clock by its whole time-out, so
 * a longer one would move the next poll round late, and it ends exactly
 * where the next poll round is due.  1 ready or time-out, SOCKET_ERROR
 * failed. */
static int WaitUntilPollRound(PortRecord *record, DWORD tick, BOOL forWrite)
{
    DWORD left = record->pollInterval - (tick - record->lastTick); /* > 0: no poll round */
    DWORD oneRound = (DWORD)record->waitSeconds * 1000u + (DWORD)record->waitMicroseconds / 1000u;
    if (left > oneRound)
        left = oneRound;
    return SelectSocket(record, forWrite, (LONG)(left / 1000u), (LONG)(left % 1000u) * 1000);
}

/* The loop shared by TcpSend and TcpReceive: the whole length, or 0 (the
 * call moved nothing or the peer closed), or -1, with the pair set. */
static LONG MoveAll(PortRecord *record, BYTE *data, LONG length, BOOL sending)
{
    LONG rounds = record->waitRounds;
    LONG failCode = sending ? ERR_CODE_SEND : ERR_CODE_RECEIVE;
    LONG total = 0;

    record->waitMicroseconds = 0;
    record->waitSeconds = 1;
    if (length == 0)
        return 0;
    for (;;) {
        int moved = sending ? send(record->socket, (const char *)data + total, length - total, 0)
                            : recv(record->socket, (char *)data + total, length - total, 0);
        int error = moved == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (moved > 0) {
            total += moved;
            if (total < length)
                continue;
            return total;
        }
        /* Only a call that moved nothing takes the poll round.  Between
         * poll rounds this loop waits for the socket instead of calling
         * again and again, so most of its calls succeed; a poll round
         * taken by a success would skip the job's poll, and a printer
         * that keeps taking a little would never let a pause or deletion
         * be seen. */
        DWORD tick = GetTickCount();
        BOOL pollRound = TakePollRound(record, tick);
        if (moved == 0) {
            SetPair(record, ERR_CLASS_FAILED, failCode);
            return 0;
        }
        if (moved != SOCKET_ERROR || error != WSAEWOULDBLOCK) {
            SetPair(record, ERR_CLASS_FAILED, failCode);
            return -1;
        }
        if (!pollRound) {
            if (WaitUntilPollRound(record, tick, sending) == SOCKET_ERROR) {
                SetPair(record, ERR_CLASS_FAILED, failCode);
                return -1;
            }
            continue;
        }
        LONG waited = sending ? WaitWritable(record, rounds) : WaitReadable(record, rounds);
        if (waited == WAIT_READY)
            continue;
        if (waited == WAIT_ROUNDS_USED)
            SetPair(record, ERR_CLASS_WAIT_LIMIT, ERR_CODE_WAIT_LIMIT);
        else
            SetWaitPair(record, waited, failCode);
        return -1;
    }
}

/* Sends all `length` bytes: length, 0 (length 0, or send took nothing),
 * or -1 with the pair set. */
LONG TcpSend(PortRecord *record, const BYTE *data, LONG length)
{
    return MoveAll(record, (BYTE *)data, length, TRUE);
}

/* Receives exactly `length` bytes: length, 0 (length 0, or the peer
 * closed), or -1 with the pair set. */
LONG TcpReceive(PortRecord *record, BYTE *buffer, LONG length)
{
    return MoveAll(record, buffer, length, FALSE);
}

/* 0 when all bytes were sent, else -1. */
LONG TcpSendAll(PortRecord *record, const BYTE *data, LONG length)
{
    LONG sent = TcpSend(record, data, length);
    return (sent != 0 && sent != -1) ? 0 : -1;
}

/* 0 when all bytes were received, else -1. */
LONG TcpReceiveAll(PortRecord *record, BYTE *buffer, LONG length)
{
    LONG received = TcpReceive(record, buffer, length);
    return (received != 0 && received != -1) ? 0 : -1;
}

/* WritePort's send: 0 with *written = length, or -1 with *written = 0. */
LONG TcpWrite(PortRecord *record, const BYTE *data, LONG length, LPDWORD written)
{
    LONG sent = TcpSend(record, data, length);
    BOOL ok = sent != 0 && sent != -1;
    if (written != NULL)
        *written = ok ? (DWORD)sent : 0;
    return ok ? 0 : -1;
}

LONG TcpReceiveWithin(PortRecord *record, BYTE *buffer, LONG length, DWORD milliseconds)
{
    if (length <= 0)
        return 0;
    if (PollJob(record, POLL_TRIES) != POLL_GO_ON)
        return -1;
    int ready = SelectSocket(record, FALSE, (LONG)(milliseconds / 1000u),
                             (LONG)(milliseconds % 1000u) * 1000);
    if (ready == SOCKET_ERROR)
        return -1;
    if (ready == 0)
        return 0;
    int got = recv(record->socket, (char *)buffer, length, 0);
    if (got == SOCKET_ERROR)
        return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return got;
}

/* Closes the connection: half-close, for raw printers a drain until they
 * close their side, then a reset when the pair records a failure (so the
 * server drops a half-sent job) or an orderly close otherwise; an LPD
 * connection with a failure is reset at once, without the half-close.
 * Always 0;
 * `socket` is INVALID_SOCKET afterwards. */
LONG TcpClose(PortRecord *record)
{
    SOCKET s = record->socket;
    if (s == INVALID_SOCKET)
        return 0;
    /* An LPD server reading a streamed data file until the close takes a
     * FIN as the job's end, and prints what it got before the reset
     * arrives: a failed LPD connection gets the reset alone. */
    BOOL resetOnly = record->errClass != ERR_CLASS_NONE && record->protocol != PROTOCOL_RAW;
    if (!resetOnly)
        shutdown(s, SD_SEND);
    if (record->protocol == PROTOCOL_RAW) {
        /* A raw printer may still be sending (status, PJL answers); read it
         * away until it closes, without letting the drain's own end
         * change the outcome already recorded. */
        LONG keptClass = record->errClass;
        LONG keptCode = record->errCode;
        BYTE drain[DRAIN_BLOCK];
        while (TcpReceiveAll(record, drain, sizeof drain) == 0) {
        }
        SetPair(record, keptClass, keptCode);
    }
    if (!resetOnly)
        shutdown(s, SD_BOTH);
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    if (record->errClass != ERR_CLASS_NONE) {
        struct linger reset;
        reset.l_onoff = 1;
        reset.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *)&reset, sizeof reset);
    }
    closesocket(s);
    record->socket = INVALID_SOCKET;
    return 0;
}
