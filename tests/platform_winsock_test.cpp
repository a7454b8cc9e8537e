/*
 * Winsock 1.1 over BSD sockets: address parsing, start-up, connects as
 * Winsock reports them, select on the virtual and the real clock, send and
 * receive, resets, name and service lookup, the asynchronous lookup, and
 * fault injection.  The printers are ScriptedPeer on loopback.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_peer.h"

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/window.h"
#include "platform/winsock.h" /* last: it overrides the system's socket macros */

namespace {

// Gives each test a started Winsock and a record of its sockets. NewSocket enters a handle in
// open_ and Close takes it out again, so whatever is still listed at the end belongs to TearDown.
// A test that calls winsock::socket itself must close that handle itself, or the leak count in
// TearDown fails.
class WinsockTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    }
    void TearDown() override
    {
        // The order matters: sockets are closed first, then counted, and WSACleanup comes last.
        // The last WSACleanup closes whatever is open, so a count taken after it would be 0 even
        // with a leak. Lookups are waited for while Winsock is still started.
        for (SOCKET s : open_)
            winsock::closesocket(s);
        EXPECT_EQ(PlatWinsockOpenSockets(), 0) << "a socket leaked";
        PlatWinsockWaitLookups(5000);
        WSACleanup();
        MachineTest::TearDown();
    }

    /* A new socket, closed at the end of the test. */
    SOCKET NewSocket(bool nonBlocking)
    {
        SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(s, INVALID_SOCKET);
        if (s == INVALID_SOCKET)
            return s;
        // FIONBIO reads its flag through a pointer: 1 makes the socket non-blocking, 0 blocking.
        // The call is made in both cases, so the mode never depends on the default.
        winsock::u_long on = nonBlocking ? 1 : 0;
        EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
        open_.push_back(s);
        return s;
    }

    // Closes a socket before the end of the test and requires that to succeed. The handle also
    // leaves open_, so TearDown does not close it a second time. The loop ends right after erase,
    // which has invalidated the iterator.
    void Close(SOCKET s)
    {
        EXPECT_EQ(winsock::closesocket(s), 0);
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == s) {
                open_.erase(it);
                break;
            }
    }

    /* connect to 127.0.0.1:port; the result and the error it left. */
    int Connect(SOCKET s, uint16_t port, int *error)
    {
        winsock::sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = winsock::htons(port);
        to.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
        // Clears the error first, so that a connect that succeeds leaves 0 in *error and not the
        // remains of an earlier call.
        WSASetLastError(0);
        int rc = winsock::connect(s, (winsock::sockaddr *)&to, sizeof to);
        *error = WSAGetLastError();
        return rc;
    }

    /* A connected non-blocking socket to the peer. */
    SOCKET Connected(const ScriptedPeer &peer)
    {
        // A non-blocking connect reports SOCKET_ERROR with WSAEWOULDBLOCK, and success shows later
        // as the socket turning writable; hence the wait on set 1. The checks are not fatal, so
        // after a failure the caller still gets the handle, which open_ holds for TearDown.
        SOCKET s = NewSocket(true);
        int error = 0;
        EXPECT_EQ(Connect(s, peer.Port(), &error), SOCKET_ERROR);
        EXPECT_EQ(error, WSAEWOULDBLOCK);
        EXPECT_EQ(Wait(s, 1, 1), 1) << "the connect completes";
        return s;
    }

    /* select on one socket: set 0 read, 1 write, 2 except; whole seconds. */
    int Wait(SOCKET s, int set, long seconds)
    {
        // Three sets are passed to select but the socket goes into one of them, so the result is 1
        // when that condition holds, 0 on a time-out and SOCKET_ERROR on failure. On the virtual
        // clock a time-out moves the clock by the given seconds without a real wait.
        winsock::fd_set sets[3];
        for (auto &fs : sets)
            FD_ZERO(&fs);
        FD_SET(s, &sets[set]);
        winsock::timeval tv = {seconds, 0};
        int rc = winsock::select(0, &sets[0], &sets[1], &sets[2], &tv);
        // select rewrites the sets to hold the ready handles, so the socket must still be in the
        // one it was put in.
        if (rc > 0) {
            EXPECT_TRUE(FD_ISSET(s, &sets[set]));
        }
        return rc;
    }

    std::vector<SOCKET> open_;
};

// Sends the whole string, going on after short sends and trying again after WSAEWOULDBLOCK.
// Returns -1 on another error. The round limit keeps a peer that never reads from hanging the
// test; the count is then smaller than the string, so callers compare it with the full length.
int SendAll(SOCKET s, const std::string &bytes)
{
    size_t done = 0;
    for (int round = 0; done < bytes.size() && round < 100000; round++) {
        int n = winsock::send(s, bytes.data() + done, (int)(bytes.size() - done), 0);
        if (n > 0)
            done += (size_t)n;
        else if (WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
    }
    return (int)done;
}

/* Receives up to `want` bytes, waiting in select rounds; stops at the close. */
std::string ReceiveUpTo(SOCKET s, size_t want, int *lastResult)
{
    // Bytes that came before a close or an error are still returned, and *lastResult tells how the
    // last recv ended: 0 for an orderly close, negative for an error. With want 0 no recv is made
    // and *lastResult stays as it was.
    std::string got;
    for (int round = 0; got.size() < want && round < 200; round++) {
        char buf[512];
        // Never asks for more than is still wanted. With want 10 and "ok" received, the next call
        // asks for 8 bytes; if the peer has closed, it gives 0 and the loop ends with "ok".
        int n = winsock::recv(s, buf, (int)std::min(sizeof buf, want - got.size()), 0);
        *lastResult = n;
        if (n > 0) {
            got.append(buf, (size_t)n);
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            break;
        // The set is built anew in each round, because select removes handles that are not ready.
        // The result of select is not needed: after a time-out the next recv simply would block
        // again.
        winsock::fd_set rs;
        FD_ZERO(&rs);
        FD_SET(s, &rs);
        winsock::timeval tv = {1, 0};
        winsock::select(0, &rs, nullptr, nullptr, &tv);
    }
    return got;
}

} // namespace

/* ---- addresses ---- */

TEST(WinsockAddress, InetAddrFollowsWinsockRules)
{
    // INADDR_NONE has all bits set, so it looks the same in host and network order. That also
    // makes the broadcast address look like a failed parse.
    const uint32_t NONE = 0xffffffffu;
    struct Case {
        const char *text;
        uint32_t host; /* host order; NONE for INADDR_NONE */
    } cases[] = {
        {"10.0.0.1", 0x0a000001},
        {"192.168.1.10", 0xc0a8010a},
        {"192.168.001.010", 0xc0a80108}, /* a leading 0 is octal */
        {"0x0A.0.0.1", 0x0a000001},      /* 0x is hexadecimal */
        {"0X7f.0XfF.0.1", 0x7fff0001},
        {"127.1", 0x7f000001},           /* two parts: the last fills three bytes */
        {"10.1.2", 0x0a010002},          /* three parts: the last fills two bytes */
        {"1.2.65535", 0x0102ffff},
        {"3232235777", 0xc0a80101},      /* one part: the whole address */
        {"0xC0A80101", 0xc0a80101},
        {"0.0.0.0", 0},
        {"255.255.255.254", 0xfffffffe},
        {"255.255.255.255", NONE},       /* indistinguishable from INADDR_NONE */
        {"0xffffffff", NONE},
        {"256.1.1.1", NONE},             /* a part too large for its byte */
        {"1.2.65536", NONE},
        {"4294967296", NONE},
        {"1.2.3.4.5", NONE},             /* five parts */
        {"1..2.3", NONE},                /* an empty part */
        {"1.2.3.", NONE},
        {".1.2.3", NONE},
        {"08.1.1.1", NONE},              /* 8 is no octal digit */
        {"0x.1.1.1", NONE},              /* 0x without digits */
        {"1.2.3.4 ", NONE},              /* trailing blank */
        {"1.2.3.4x", NONE},
        {"-1.2.3.4", NONE},
        {"printer", NONE},
        {"", NONE},
    };
    for (const Case &c : cases) {
        winsock::u_long net = winsock::inet_addr(c.text);
        if (c.host == NONE)
            EXPECT_EQ(net, INADDR_NONE) << "'" << c.text << "'";
        else
            EXPECT_EQ(winsock::ntohl(net), c.host) << "'" << c.text << "'";
    }
    EXPECT_EQ(winsock::inet_addr(nullptr), INADDR_NONE);
}

TEST(WinsockAddress, ByteOrderAndDottedText)
{
    // Network order puts the high byte first in memory whatever the machine's own order is, so the
    // bytes are examined one by one. A round trip through ntohs alone would also pass if neither
    // function swapped where it should.
    winsock::u_short port = winsock::htons(0x0203);
    const unsigned char *b = (const unsigned char *)&port;
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_EQ(winsock::ntohs(port), 0x0203);
    winsock::u_long addr = winsock::htonl(0xc0a8010a);
    EXPECT_EQ(((const unsigned char *)&addr)[0], 0xc0);
    winsock::in_addr in;
    // The parts are octal: 0300 is 192, 0250 is 168 and 012 is 10. The text that comes back is
    // decimal.
    in.s_addr = winsock::inet_addr("0300.0250.1.012");
    EXPECT_STREQ(winsock::inet_ntoa(in), "192.168.1.10");
}

// A Winsock fd_set is a counted list of handles and not a bit mask, so adding 100 twice must leave
// the count at 2, and removing one handle must keep the other.
TEST(WinsockAddress, FdSetMacrosKeepEachHandleOnce)
{
    winsock::fd_set set;
    FD_ZERO(&set);
    FD_SET(100, &set);
    FD_SET(104, &set);
    FD_SET(100, &set);
    EXPECT_EQ(set.fd_count, 2u);
    EXPECT_TRUE(FD_ISSET(104, &set));
    FD_CLR(100, &set);
    EXPECT_EQ(set.fd_count, 1u);
    EXPECT_FALSE(FD_ISSET(100, &set));
    EXPECT_TRUE(FD_ISSET(104, &set));
    // Offers the handles 8, 16 and so on up to 800. The set already holds 104, which comes round
    // again at s = 13, so there are 100 different handles in all; the check needs FD_SETSIZE to be
    // no larger than that.
    for (SOCKET s = 1; s <= 100; s++)
        FD_SET(s * 8, &set);
    EXPECT_EQ(set.fd_count, (winsock::u_int)FD_SETSIZE) << "a full set takes no more";
}

/* ---- start-up ---- */

TEST(WinsockStartup, GrantsOnePointOneAndGuardsEveryCall)
{
    PlatFaultClear(nullptr);
    WSADATA data;
    // This test does without the fixture, so nothing has started Winsock yet. A request below 1.1
    // is refused and must not count as a start-up: the calls that follow still fail with
    // WSANOTINITIALISED.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    char name[256];
    EXPECT_EQ(winsock::gethostname(name, (int)sizeof name), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    // A caller asking for 2.2 is not refused but given 1.1, which reads 0x0101 in both version
    // fields.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(PlatWinsockOpenSockets(), 1);
    // The socket is left open on purpose, so that the cleanup has something to close. The one
    // successful WSAStartup is then used up, and a second WSACleanup fails.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(PlatWinsockOpenSockets(), 0) << "the last WSACleanup closes every socket";
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

/* ---- connects ---- */

TEST_F(WinsockTest, PendingConnectCompletesWritableFromReservedSourcePort)
{
    ScriptedPeer peer;
    // The peer waits for the five bytes of "hello" before it answers and closes, so neither the
    // reply nor the close can come before the send.
    peer.Next().Expect(5).Send("ok").Close();
    ASSERT_TRUE(peer.Start());
    SOCKET s = NewSocket(true);
    // Ports below 1024 normally need root to bind. Without it the bind and the later check of the
    // source port are both left out, and the rest of the test runs from whatever port the system
    // picks.
    if (IsRoot()) {
        winsock::sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = winsock::htons(1023);
        local.sin_addr.s_addr = INADDR_ANY;
        ASSERT_EQ(winsock::bind(s, (winsock::sockaddr *)&local, sizeof local), 0);
    }
    int error = 0;
    ASSERT_EQ(Connect(s, peer.Port(), &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEWOULDBLOCK) << "a non-blocking connect is always pending first";
    PLAT_MS before = PlatClockNow();
    EXPECT_EQ(Wait(s, 1, 1), 1);
    EXPECT_EQ(PlatClockNow(), before) << "a socket ready at once costs no clock time";

    EXPECT_EQ(SendAll(s, "hello"), 5);
    int last = 0;
    // Ten bytes are asked for though two will come, so that ReceiveUpTo reads on to the close and
    // leaves 0 in last.
    EXPECT_EQ(ReceiveUpTo(s, 10, &last), "ok");
    EXPECT_EQ(last, 0) << "recv gives 0 when the peer closes";
    ASSERT_TRUE(peer.WaitConnections(1, 2000));
    if (IsRoot()) {
        EXPECT_EQ(peer.SourcePort(0), 1023);
    }
    EXPECT_EQ(peer.Received(0), "hello");
}

// Winsock shows a failed connect in the except set and not in the write set, whereas BSD select
// reports it as writable. Both rows look alike to a wait for writing; the except set and SO_ERROR
// tell a refusal from a connect still pending.
TEST_F(WinsockTest, RefusedOrSilentConnectIsNeverWritable)
{
    SilentListener silent;
    std::string why;
    ASSERT_TRUE(silent.Start(&why)) << why;
    struct Case {
        const char *name;
        uint16_t port;
        bool refused;
    } cases[] = {
        {"refused: no listener", ScriptedPeer::RefusingPort(), true},
        {"silent: the SYN is dropped", silent.Port(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET s = NewSocket(true);
        int error = 0;
        ASSERT_EQ(Connect(s, c.port, &error), SOCKET_ERROR);
        EXPECT_EQ(error, WSAEWOULDBLOCK);
        // The wait for writing runs on the virtual clock and must cost exactly its one second,
        // even when the refusal is already known.
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(Wait(s, 1, 1), 0) << "not writable: the one round times out";
        EXPECT_EQ(PlatClockNow() - before, 1000u);
        EXPECT_EQ(Wait(s, 2, 1), c.refused ? 1 : 0) << "a failed connect shows as an exception";
        // Starts at -1, a value neither row expects, so a getsockopt that succeeds without storing
        // anything is noticed.
        int soError = -1, len = (int)sizeof soError;
        ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&soError, &len), 0);
        EXPECT_EQ(soError, c.refused ? WSAECONNREFUSED : 0);
        char byte;
        EXPECT_EQ(winsock::recv(s, &byte, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
        Close(s);
    }
}

TEST_F(WinsockTest, BlockingConnectReportsTheRefusal)
{
    // On a blocking socket connect itself waits for the outcome, so the refusal is the error of
    // the call and no select is needed.
    SOCKET s = NewSocket(false);
    int error = 0;
    EXPECT_EQ(Connect(s, ScriptedPeer::RefusingPort(), &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAECONNREFUSED);
}

TEST_F(WinsockTest, BindToAPortInUseFails)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start());
    SOCKET s = NewSocket(true);
    winsock::sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    // The peer's listener already holds this port on loopback, so binding the same address and
    // port must collide.
    local.sin_port = winsock::htons(peer.Port());
    local.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
    EXPECT_EQ(winsock::bind(s, (winsock::sockaddr *)&local, sizeof local), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

/* ---- select and the clock ---- */

TEST_F(WinsockTest, VirtualSelectRoundsCostExactlyTheirTimeOut)
{
    ScriptedPeer peer;
    // The connection stays up but brings no data, so each wait for reading runs into its time-out.
    peer.Next().Stall();
    ASSERT_TRUE(peer.Start());
    SOCKET s = Connected(peer);
    PLAT_MS before = PlatClockNow();
    int rounds = 0;
    // Each round that ends in a time-out adds 1 to the count and 1000 ms to the virtual clock, so
    // 120 rounds must come to exactly 120000 ms. An error or a false ready would lower the count.
    for (int i = 0; i < 120; i++)
        rounds += Wait(s, 0, 1) == 0 ? 1 : 0;
    EXPECT_EQ(rounds, 120);
    EXPECT_EQ(PlatClockNow() - before, 120000u);

    winsock::fd_set rs;
    FD_ZERO(&rs);
    FD_SET(s, &rs);
    winsock::timeval tv = {0, 1500}; /* 1.5 ms counts as 2 ms */
    before = PlatClockNow();
    EXPECT_EQ(winsock::select(0, &rs, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rs.fd_count, 0u) << "select leaves only ready handles";
    EXPECT_EQ(PlatClockNow() - before, 2u);
}

namespace {
// Atomic, so that the test can read the count whichever thread runs the call-back.
std::atomic<int> g_timerFired{0};
void MarkFired(void *) { g_timerFired++; }
} // namespace

TEST_F(WinsockTest, RealSelectWaitsAndLetsTimersFire)
{
    ScriptedPeer peer;
    peer.Next().Stall();
    ASSERT_TRUE(peer.Start());
    SOCKET s = Connected(peer);
    // The connection is made on the virtual clock, and the switch comes before start is read, so
    // that both readings in the difference are from the real clock. The timer is due 20 ms into a
    // wait of 100 ms and therefore has to fire inside select.
    PlatClockSetVirtual(FALSE);
    g_timerFired = 0;
    PLAT_MS start = PlatClockNow();
    PlatClockSchedule(start + 20, MarkFired, nullptr);
    winsock::fd_set rs;
    FD_ZERO(&rs);
    FD_SET(s, &rs);
    winsock::timeval tv = {0, 100000};
    EXPECT_EQ(winsock::select(0, &rs, nullptr, nullptr, &tv), 0);
    EXPECT_GE(PlatClockNow() - start, 100u) << "a real select waits its time-out";
    EXPECT_EQ(g_timerFired.load(), 1) << "the timer fell due during the select";
    PlatClockSetVirtual(TRUE);
}

namespace {
SOCKET g_pokeSocket = INVALID_SOCKET;
// Runs as a clock call-back and finds its socket in g_pokeSocket, which has to be set before the
// call-back is scheduled. The one byte satisfies the peer's Expect(1), and the peer then sends
// "y".
void Poke(void *) { winsock::send(g_pokeSocket, "a", 1, 0); }
} // namespace

/* On the real clock a select with a long time-out returns as soon as the
 * socket is ready: when the peer sends later, and when a scheduled
 * call-back that falls due during the wait makes the peer send.  Both
 * come within milliseconds; a select that slept through to its time-out
 * would end after it. */
TEST_F(WinsockTest, RealSelectReturnsWhenReadyNotAtItsTimeOut)
{
    struct Row {
        const char *why;
        std::function<void(ScriptedPeer::Script &)> script;
        bool poke; /* a call-back 50 ms into the wait sends the peer a byte */
    };
    const std::vector<Row> rows = {
        {"the peer sends 100 ms into the wait",
         [](ScriptedPeer::Script &x) { x.Pause(100).Send("x").Stall(); }, false},
        {"a call-back due during the wait makes the peer answer",
         [](ScriptedPeer::Script &x) { x.Expect(1).Send("y").Stall(); }, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ScriptedPeer peer;
        row.script(peer.Next());
        ASSERT_TRUE(peer.Start());
        SOCKET s = Connected(peer);
        PlatClockSetVirtual(FALSE);
        PLAT_MS start = PlatClockNow();
        if (row.poke) {
            g_pokeSocket = s;
            // Scheduled before the wait, since this thread sits in select from then on. If select
            // did not run due call-backs, the peer would get no byte and never answer.
            PlatClockSchedule(start + 50, Poke, nullptr);
        }
        // Twenty seconds against events at 50 and 100 ms leaves room for a slow machine, while a
        // select that sleeps to its end still fails the comparison with 20000 ms.
        const long kTimeOut = 20;
        EXPECT_EQ(Wait(s, 0, kTimeOut), 1);
        EXPECT_LT(PlatClockNow() - start, (PLAT_MS)kTimeOut * 1000) << "ended before its time-out";
        // Call-backs are dropped before the socket is closed, so that Poke cannot run later on a
        // handle that has ended.
        PlatClockCancelAll();
        PlatClockSetVirtual(TRUE);
        Close(s);
    }
}

TEST_F(WinsockTest, SelectRefusesEmptySetsAndUnknownHandles)
{
    winsock::timeval tv = {1, 0};
    winsock::fd_set rs;
    FD_ZERO(&rs);
    EXPECT_EQ(winsock::select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "Winsock's select is no sleep";
    // socket never returned 12345 here. The set is no longer empty, so the error must now be about
    // the handle and not about the arguments.
    FD_SET(12345, &rs);
    EXPECT_EQ(winsock::select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(winsock::closesocket(12345), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

/* ---- send and receive ---- */

TEST_F(WinsockTest, WouldBlockOnBothSidesCostsAMillisecond)
{
    ScriptedPeer peer;
    peer.Next().Hold(); /* reads nothing, so the send buffers fill */
    ASSERT_TRUE(peer.Start());
    SOCKET s = Connected(peer);
    char byte;
    // On the virtual clock a recv that would block has to cost something, or a loop that polls
    // without select would never reach its own time limit.
    PLAT_MS before = PlatClockNow();
    EXPECT_EQ(winsock::recv(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(PlatClockNow() - before, 1u);

    // Sends until the buffers on both ends are full. Short sends need no counting here, since the
    // loop is after the first error; its limit stops it if no send ever fails.
    std::string block(65536, 'x');
    int error = 0;
    for (int i = 0; i < 2000 && error == 0; i++) /* at most 128 MiB */
        if (winsock::send(s, block.data(), (int)block.size(), 0) == SOCKET_ERROR)
            error = WSAGetLastError();
    EXPECT_EQ(error, WSAEWOULDBLOCK) << "a full send buffer would block";
    EXPECT_EQ(Wait(s, 1, 1), 0) << "and the socket is not writable";
}

TEST_F(WinsockTest, PeerCloseAndResetAsRecvSeesThem)
{
    struct Case {
        const char *name;
        bool reset;
        int result;
        int error;
    } cases[] = {
        {"orderly close: 0", false, 0, 0},
        {"reset: WSAECONNRESET", true, SOCKET_ERROR, WSAECONNRESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        // The peer ends the connection after it has received one byte, so the end cannot overtake
        // the connect or the send.
        if (c.reset)
            peer.Next().Expect(1).Reset();
        else
            peer.Next().Expect(1).Close();
        ASSERT_TRUE(peer.Start());
        SOCKET s = Connected(peer);
        EXPECT_EQ(SendAll(s, "x"), 1);
        ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
        EXPECT_EQ(Wait(s, 0, 1), 1) << "the end is readable";
        char byte;
        // The row for the orderly close expects error 0, and a recv that succeeds need not clear
        // an older error.
        WSASetLastError(0);
        EXPECT_EQ(winsock::recv(s, &byte, 1, 0), c.result);
        EXPECT_EQ(WSAGetLastError(), c.error);
        Close(s);
    }
}

TEST_F(WinsockTest, LingerZeroCloseResetsAndPlainCloseDoesNot)
{
    struct Case {
        const char *name;
        bool lingerZero;
        ScriptedPeer::End end;
    } cases[] = {
        {"success: closed in order", false, ScriptedPeer::End::Eof},
        {"failure: SO_LINGER 1/0 resets", true, ScriptedPeer::End::Reset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Start());
        SOCKET s = Connected(peer);
        // After SD_SEND the peer has the three bytes and the end of the stream, and a further send
        // must fail here with WSAESHUTDOWN.
        EXPECT_EQ(SendAll(s, "job"), 3);
        /* the transport's close: half-close, full shutdown, blocking again */
        EXPECT_EQ(winsock::shutdown(s, SD_SEND), 0);
        EXPECT_EQ(winsock::send(s, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
        EXPECT_EQ(winsock::shutdown(s, SD_BOTH), 0);
        winsock::u_long off = 0;
        EXPECT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
        if (c.lingerZero) {
            // Linger on with a time of 0 makes closesocket drop the connection with a reset
            // instead of closing it in order.
            winsock::linger lg = {1, 0};
            EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg), 0);
            // Filled with the opposite of what was set, so that a getsockopt that stores nothing
            // fails both checks.
            winsock::linger back = {0, 9};
            int len = (int)sizeof back;
            EXPECT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_LINGER, (char *)&back, &len), 0);
            EXPECT_EQ(back.l_onoff, 1);
            EXPECT_EQ(back.l_linger, 0);
        }
        // The peer finishes before the close, because a reset can discard bytes it has not read
        // yet, and both rows expect the whole "job" to have arrived.
        ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
        Close(s);
        EXPECT_EQ(peer.EndOf(0, c.lingerZero ? 2000 : 100), c.end);
        EXPECT_EQ(peer.Received(0), "job");
    }
}

/* A connection that a dying process leaves open is reset, not closed in
 * order: an orderly end would tell the peer that what came was all. */
TEST_F(WinsockTest, AProcessKilledWithAConnectionOpenResetsIt)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits the Winsock start-up of SetUp through fork and needs none of its own.
        // The socket is left blocking, so connect returns 0 once the connection stands.
        SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
        winsock::sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = winsock::htons(peer.Port());
        to.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
        bool sent = winsock::connect(s, (winsock::sockaddr *)&to, sizeof to) == 0 &&
                    winsock::send(s, "job", 3, 0) == 3;
        char byte = sent ? 'y' : 'n';
        // The byte tells the parent that the connection is up and "job" is sent. The child leaves
        // through _exit, so that it neither runs the rest of the test nor the parent's clean-up.
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        // Keeps the connection open until SIGKILL ends the process, which gives it no chance to
        // close anything itself.
        pause();
        _exit(0);
    }
    // The parent gives up its own write end, so that read returns 0 if the child dies before
    // writing. With that end open, read would wait for ever.
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y') << "the child could not connect and send";
    // Waits up to 200 times 10 ms of real time for the data to arrive, as killing the child sooner
    // could let the reset discard it.
    for (int i = 0; i < 200 && peer.Received(0) != "job"; i++)
        usleep(10000);
    EXPECT_EQ(peer.Received(0), "job");
    kill(child, SIGKILL);
    // Reaps the child, and returns once it has ended, so the peer's view is examined after the
    // process is gone.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(peer.EndOf(0, 2000), ScriptedPeer::End::Reset);
}

/* ---- names and services ---- */

TEST_F(WinsockTest, GetHostByNameResolvesLocalNames)
{
    char own[256];
    ASSERT_EQ(winsock::gethostname(own, (int)sizeof own), 0);
    ASSERT_STRNE(own, "");
    PlatWinsockAddHost("printer.example", "127.0.0.5");
    struct Case {
        const char *name;
        const char *address; /* NULL: any IPv4 address */
    } cases[] = {
        {"localhost", "127.0.0.1"},
        {own, nullptr},
        {"PRINTER.example", "127.0.0.5"}, /* the platform's own table, any case */
        {"10.1.2.3", "10.1.2.3"},         /* a dotted name is its own address */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsock::hostent *h = winsock::gethostbyname(c.name);
        ASSERT_NE(h, nullptr) << WSAGetLastError();
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        ASSERT_NE(h->h_addr_list[0], nullptr);
        winsock::in_addr first;
        // The entries of h_addr_list are raw addresses of four bytes in network order, not text.
        // Copying them avoids relying on their alignment.
        memcpy(&first, h->h_addr_list[0], 4);
        if (c.address) {
            EXPECT_STREQ(winsock::inet_ntoa(first), c.address);
        }
    }
}

TEST_F(WinsockTest, GetHostNameChecksItsBuffer)
{
    PlatWinsockSetHostName("vm.example.com");
    char name[256];
    ASSERT_EQ(winsock::gethostname(name, (int)sizeof name), 0);
    EXPECT_STREQ(name, "vm.example.com");
    // "vm.example.com" has 14 characters and needs 15 bytes with its terminator. The call must
    // fail rather than hand back text without an end.
    char small[14]; /* one byte short of the terminator */
    EXPECT_EQ(winsock::gethostname(small, (int)sizeof small), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    PlatWinsockSetHostName("");
    ASSERT_EQ(winsock::gethostname(name, (int)sizeof name), 0);
    EXPECT_STREQ(name, "");
}

TEST_F(WinsockTest, GetServByPortNamesTheServicesDatabasePorts)
{
    // The names come from the system's services database, so a machine without it skips the test
    // instead of failing.
    if (winsock::getservbyport(winsock::htons(515), "tcp") == nullptr)
        GTEST_SKIP() << "no services database entry for 515 (package netbase)";
    struct Case {
        int port;
        const char *proto;
        const char *name; /* NULL: no entry */
    } cases[] = {
        {515, "tcp", "printer"},
        {631, "tcp", "ipp"},
        {22, "tcp", "ssh"},
        {1023, "tcp", nullptr},
        {600, "tcp", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        winsock::servent *s = winsock::getservbyport(winsock::htons((winsock::u_short)c.port), c.proto);
        if (c.name == nullptr) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->s_name, c.name);
        // s_port holds the port in network order: for 515 it must turn back into 515 through
        // ntohs.
        EXPECT_EQ(winsock::ntohs((winsock::u_short)s->s_port), c.port);
        EXPECT_STREQ(s->s_proto, "tcp");
    }
}

/* ---- asynchronous lookup ---- */

class WinsockAsyncTest : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        window_ = PlatCreateWindow("Test", "lookup owner");
        ASSERT_NE(window_, nullptr);
        // A known fill lets the tests tell whether a lookup has written to the buffer.
        memset(buffer_, 0xAA, sizeof buffer_);
    }
    std::vector<PLAT_POSTED> Posted()
    {
        // Room for eight messages. The count is limited to that, so a larger result cannot make
        // the vector read past the array.
        PLAT_POSTED out[8];
        int n = PlatWindowPosted(window_, out, 8);
        return std::vector<PLAT_POSTED>(out, out + std::min(n, 8));
    }
    static constexpr UINT kDone = WM_USER + 2;
    HWND window_ = nullptr;
    // The reply is read through a hostent pointer laid over this buffer, so it needs the alignment
    // of the pointers in that structure.
    alignas(8) char buffer_[MAXGETHOSTSTRUCT];
};

TEST_F(WinsockAsyncTest, LookupOfLocalhostPostsTheHostEntryInTheBuffer)
{
    HANDLE h = WSAAsyncGetHostByName(window_, kDone, "localhost", buffer_, sizeof buffer_);
    ASSERT_NE(h, nullptr);
    // The lookup ends on its own time and reports through a posted message, so the queue is
    // examined after the wait.
    ASSERT_TRUE(PlatWinsockWaitLookups(5000));
    std::vector<PLAT_POSTED> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, kDone);
    // The reply carries the request's handle in wParam, which is how a window tells several
    // lookups apart. lParam packs the error and the buffer length together.
    EXPECT_EQ((HANDLE)posted[0].wParam, h);
    EXPECT_EQ(WSAGETASYNCERROR(posted[0].lParam), 0);
    size_t used = WSAGETASYNCBUFLEN(posted[0].lParam);
    EXPECT_GT(used, sizeof(winsock::hostent));
    EXPECT_LE(used, sizeof buffer_);

    winsock::hostent *entry = (winsock::hostent *)(void *)buffer_;
    // The name, the address list and the addresses must lie within the first `used` bytes of the
    // caller's buffer. A pointer elsewhere would refer to memory the caller does not own.
    auto inside = [&](const void *p) {
        return (const char *)p >= buffer_ && (const char *)p < buffer_ + used;
    };
    EXPECT_TRUE(inside(entry->h_name));
    EXPECT_TRUE(inside(entry->h_addr_list));
    ASSERT_TRUE(inside(entry->h_addr_list[0]));
    winsock::in_addr first;
    memcpy(&first, entry->h_addr_list[0], 4);
    EXPECT_STREQ(winsock::inet_ntoa(first), "127.0.0.1");
}

TEST_F(WinsockAsyncTest, FailuresReachTheReplyOrTheCall)
{
    /* an unresolvable name, as the reply carries it */
    PlatFaultSet("WSAAsyncGetHostByName.reply", WSAHOST_NOT_FOUND, 1, 0);
    HANDLE h = WSAAsyncGetHostByName(window_, kDone, "localhost", buffer_, sizeof buffer_);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(PlatWinsockWaitLookups(5000));
    std::vector<PLAT_POSTED> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(WSAGETASYNCERROR(posted[0].lParam), WSAHOST_NOT_FOUND);
    EXPECT_EQ((unsigned char)buffer_[0], 0xAA) << "a failed lookup leaves the buffer alone";
    // Empties the queue, so that the next part can again expect exactly one message.
    PlatWindowClearPosted(window_);

    /* a buffer too small: WSAENOBUFS with the length needed */
    h = WSAAsyncGetHostByName(window_, kDone, "localhost", buffer_, 16);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(PlatWinsockWaitLookups(5000));
    posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(WSAGETASYNCERROR(posted[0].lParam), WSAENOBUFS);
    EXPECT_GT(WSAGETASYNCBUFLEN(posted[0].lParam), 16);
    PlatWindowClearPosted(window_);

    /* a lookup that cannot be started */
    PlatFaultSet("WSAAsyncGetHostByName", WSAENOBUFS, 1, 0);
    // A lookup that fails to start gives a null handle and its error at once through
    // WSAGetLastError, and posts nothing. The earlier failures did get a handle and came by
    // message.
    EXPECT_EQ(WSAAsyncGetHostByName(window_, kDone, "localhost", buffer_, sizeof buffer_), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    ASSERT_TRUE(PlatWinsockWaitLookups(5000));
    EXPECT_TRUE(Posted().empty());
}

TEST_F(WinsockAsyncTest, CancelledLookupPostsNothingAndLeavesTheBuffer)
{
    // Holding the lookups keeps this one from ending before the cancel, which a quick name like
    // localhost otherwise could. The hold is lifted before the wait so that the cancelled lookup
    // can run out.
    PlatWinsockHoldLookups(TRUE);
    HANDLE h = WSAAsyncGetHostByName(window_, kDone, "localhost", buffer_, sizeof buffer_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WSACancelAsyncRequest(h), 0);
    PlatWinsockHoldLookups(FALSE);
    ASSERT_TRUE(PlatWinsockWaitLookups(5000));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ((unsigned char)buffer_[0], 0xAA);
    // The first and last bytes are both examined, since a reply could be laid out from either end
    // of the buffer.
    EXPECT_EQ((unsigned char)buffer_[sizeof buffer_ - 1], 0xAA);
    EXPECT_EQ(WSACancelAsyncRequest(h), SOCKET_ERROR) << "a second cancel finds it ended";
    EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
}

/* ---- fault injection ---- */

TEST_F(WinsockTest, FaultsFailTheChosenCallWithTheChosenError)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start());

    /* the 3rd connect fails with WSAECONNREFUSED */
    PlatFaultSet("connect", WSAECONNREFUSED, 1, 2);
    // The last two arguments of the fault are how many calls fail and how many pass first: with 1
    // and 2, connects 0 and 1 go through and connect 2 fails.
    int results[3], errors[3];
    for (int i = 0; i < 3; i++)
        results[i] = Connect(NewSocket(true), peer.Port(), &errors[i]);
    EXPECT_EQ(errors[0], WSAEWOULDBLOCK);
    EXPECT_EQ(errors[1], WSAEWOULDBLOCK);
    EXPECT_EQ(results[2], SOCKET_ERROR);
    EXPECT_EQ(errors[2], WSAECONNREFUSED);
    EXPECT_EQ(PlatFaultInjected("connect"), 1);

    struct Case {
        const char *call;
        int error;
        std::function<bool()> fails; /* runs the call; true when it failed */
    } cases[] = {
        {"socket", WSAEMFILE,
         [] {
             // On success the socket is closed at once, because it is not in open_ and would
             // otherwise count as a leak in TearDown.
             SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
             return s == INVALID_SOCKET || winsock::closesocket(s) != 0;
         }},
        {"gethostbyname", WSAHOST_NOT_FOUND, [] { return winsock::gethostbyname("localhost") == nullptr; }},
        {"gethostname", WSAENETDOWN,
         [] {
             char name[256];
             return winsock::gethostname(name, (int)sizeof name) == SOCKET_ERROR;
         }},
        {"getservbyport", WSANO_DATA, [] { return winsock::getservbyport(winsock::htons(515), "tcp") == nullptr; }},
        {"select", WSAENETDOWN,
         [this] {
             winsock::fd_set ws;
             FD_ZERO(&ws);
             // Uses the first of the three sockets made for the connects above. The time-out is
             // zero, so the second run returns at once whether or not the socket is writable.
             FD_SET(open_[0], &ws);
             winsock::timeval tv = {0, 0};
             return winsock::select(0, nullptr, &ws, nullptr, &tv) == SOCKET_ERROR;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        PlatFaultSet(c.call, (DWORD)c.error, 1, 0);
        // The first run takes the fault, and its error is read before the second run can change
        // it. The second must succeed, which shows that the fault was used up.
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(WSAGetLastError(), c.error);
        EXPECT_FALSE(c.fails()) << "only the one call fails";
    }
}

TEST_F(WinsockTest, SendValueFaultMakesShortSendsAndWouldBlocks)
{
    ScriptedPeer peer;
    peer.Next().Expect(10).Close();
    ASSERT_TRUE(peer.Start());
    SOCKET s = Connected(peer);
    // A value fault sets how much send takes instead of naming an error: 3 makes a short send of
    // "012", and 0 is reported as WSAEWOULDBLOCK.
    PlatFaultSetValue("send", 3, 1, 0);
    EXPECT_EQ(winsock::send(s, "0123456789", 10, 0), 3) << "a short send";
    PlatFaultSetValue("send", 0, 1, 0);
    EXPECT_EQ(winsock::send(s, "3456789", 7, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // The refused send took nothing, so the same seven bytes are offered again. With the first
    // three they make the ten the peer waits for, and a lost or doubled byte would show in
    // Received.
    EXPECT_EQ(winsock::send(s, "3456789", 7, 0), 7);
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    EXPECT_EQ(peer.Received(0), "0123456789");
}
