/*
 * The TCP transport against the scripted loopback printer, on the virtual
 * clock: the source-port walk, every error pair of connect, send and
 * receive, the poll rounds (the tick wrap, and no spinning between them),
 * the job-aware pauses, and the close (reset, orderly, raw drain).
 *
 * Needs root: the test process's private network (tests/main.cpp) and
 * the reserved source ports 600-1023.  Without it every test skips.
 */
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_peer.h"

/* Host-side helpers that need POSIX sockets, before winsock.h. */
namespace host {

/* Whether the services database names TCP port `port`. */
bool Named(int port)
{
    return ::getservbyport((int)htons((uint16_t)port), "tcp") != nullptr;
}

/* A listening socket on INADDR_ANY:port, so that every other bind to the
 * port fails; -1 when it cannot be made. */
int HoldPort(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct ::sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, (struct ::sockaddr *)&addr, sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Release(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace host

#include "job/joblink.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "transport/tcp.h"
#include "platform/winsock.h"

namespace {

const char *const kPrinter = "Laser";
const int kSlackMs = 50; /* virtual time the loopback steps themselves may take */

class TransportTest : public MachineTest {
public: /* the tables' set-up functions reach into the fixture */
    void SetUp() override {
        MachineTest::SetUp();
        if (!HasPrivateNetwork())
            GTEST_SKIP() << "needs root: a private network namespace and the reserved "
                            "source ports 600-1023";
        if (MonitorLock.impl == nullptr)
            InitializeCriticalSection(&MonitorLock);
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        started_ = true;
        ASSERT_TRUE(PlatSpoolerAddPrinter(kPrinter, "NIMBREL1:"));
        memset(&rec_, 0, sizeof rec_);
        ASSERT_TRUE(OpenPrinterA((LPSTR)kPrinter, &rec_.printer, nullptr));
        rec_.printerName = (LPSTR)kPrinter;
        job_ = rec_.jobId = PlatSpoolerSubmitJob(kPrinter, "doc", "alice");
        ASSERT_NE(job_, 0u);
        rec_.socket = INVALID_SOCKET;
        rec_.protocol = PROTOCOL_LPR_COUNTED;
        strcpy(rec_.address, "127.0.0.1");
        rec_.sourcePort = SOURCE_PORT_HIGHEST;
        rec_.pollInterval = 1000;
        rec_.lastTick = GetTickCount();
    }
    void TearDown() override {
        if (rec_.socket != INVALID_SOCKET)
            TcpClose(&rec_);
        for (int fd : held_)
            host::Release(fd);
        if (rec_.printer != nullptr)
            ClosePrinter(rec_.printer);
        if (started_)
            WSACleanup();
        MachineTest::TearDown();
    }

    /* Starts the peer and connects the record to it. */
    bool ConnectTo(ScriptedPeer &peer) {
        std::string error;
        if (!peer.Start(&error)) {
            ADD_FAILURE() << error;
            return false;
        }
        rec_.serverPort = peer.Port();
        return TcpConnect(&rec_) != INVALID_SOCKET;
    }

    void Hold(int port) {
        int fd = host::HoldPort(port);
        ASSERT_GE(fd, 0) << "port " << port;
        held_.push_back(fd);
    }

    /* A fresh job state and no faults, between rows of a table. */
    void ResetRow() {
        PlatFaultClear(nullptr);
        PlatClockCancelAll();
        PlatSpoolerSetJobStatus(job_, 0);
        if (rec_.socket != INVALID_SOCKET)
            TcpClose(&rec_);
        for (int fd : held_)
            host::Release(fd);
        held_.clear();
        rec_.errClass = rec_.errCode = 0;
        rec_.waitRounds = 0;
        rec_.lastTick = GetTickCount();
    }

    /* Makes the next send or receive start with a poll round. */
    void PollRoundDue() { rec_.lastTick = GetTickCount() - rec_.pollInterval; }

    void ScheduleIn(PLAT_MS ms, int change) {
        ASSERT_NE(PlatSpoolerSchedule(PlatClockNow() + ms, job_, change), 0);
    }

    /* Fills the connection to a printer that reads nothing until sends
     * find no room at all, also after a few real milliseconds in which
     * acknowledgements could free some; so the next send would block at
     * once.  Leaves no poll round due. */
    /* What a send to a filled connection offers: more than the kernel can
     * ever free in it.  A connection that would-blocks is not settled yet
     * on a busy machine: segments still queued for delivery on loopback
     * can go through later and leave room behind them, so a send of a few
     * bytes could still succeed; this one never completes. */
    static const std::vector<BYTE> &BeyondTheRoomLeft() {
        static const std::vector<BYTE> block(16u << 20, 'x');
        return block;
    }

    void FillConnection() {
        static char chunk[65536];
        int quiet = 0;
        for (int i = 0; i < 5000 && quiet < 5; i++) {
            if (winsock::send(rec_.socket, chunk, sizeof chunk, 0) > 0) {
                quiet = 0;
                continue;
            }
            ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
            quiet++;
            usleep(2000);
        }
        ASSERT_EQ(5, quiet) << "the connection never filled";
        rec_.lastTick = GetTickCount();
    }

    /* Closes with a reset, so that no port is left in TIME_WAIT for the
     * next row. */
    void Abort() {
        if (rec_.socket == INVALID_SOCKET)
            return;
        rec_.errClass = ERR_CLASS_FAILED;
        TcpClose(&rec_);
    }

    PortRecord rec_;
    DWORD job_ = 0;
    bool started_ = false;
    std::vector<int> held_;
};

#define EXPECT_PAIR(cls, code)                                                          \
    do {                                                                                \
        EXPECT_EQ((LONG)(cls), rec_.errClass) << "errClass";                            \
        EXPECT_EQ((LONG)(code), rec_.errCode) << "errCode";                             \
    } while (0)

/* ---- the source-port walk ---- */

TEST_F(TransportTest, WalkMovesDownPastHeldAndNamedPorts) {
    /* The first run of ports below 1023 that the services database names. */
    int named = -1, runEnd = -1;
    for (int p = 1022; p >= SOURCE_PORT_LOWEST && named < 0; p--)
        if (host::Named(p))
            named = p;
    if (named >= 0)
        for (runEnd = named; runEnd > SOURCE_PORT_LOWEST && host::Named(runEnd - 1); runEnd--) {
        }
    ASSERT_FALSE(host::Named(600) || host::Named(1023) || host::Named(1024) ||
                 host::Named(1025) || host::Named(1019) || host::Named(1020))
        << "this machine names a port the table relies on";

    struct Row {
        const char *why;
        LONG start;
        std::vector<int> held;
        bool failFirstConnect;
        LONG expectPort;
        int seconds;
    };
    std::vector<Row> rows = {
        {"a failed bind on 600 wraps to 1023, not 599", 600, {600}, false, 1023, 1},
        {"a start above 1023 goes down from there", 1025, {1025}, false, 1024, 1},
        {"a connect refused at once moves on to the next port", 1020, {}, true, 1019, 1},
    };
    if (named >= 0)
        rows.push_back({"ports with a service name are skipped, one second each", named, {},
                        false, runEnd - 1, named - runEnd + 1});
    else
        ADD_FAILURE() << "no port in 600-1022 has a service name here";

    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        for (int p : row.held)
            Hold(p);
        if (row.failFirstConnect)
            PlatFaultSet("connect", WSAECONNREFUSED, 1, 0);
        ScriptedPeer peer;
        rec_.sourcePort = row.start;
        PLAT_MS before = PlatClockNow();
        ASSERT_TRUE(ConnectTo(peer));
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_PAIR(0, 0);
        EXPECT_EQ(row.expectPort, rec_.sourcePort) << "the connected port stays in the record";
        ASSERT_TRUE(peer.WaitConnections(1, 2000));
        EXPECT_EQ(row.expectPort, (LONG)peer.SourcePort(0));
        EXPECT_GE(took, (PLAT_MS)row.seconds * 1000);
        EXPECT_LE(took, (PLAT_MS)row.seconds * 1000 + kSlackMs);
        EXPECT_EQ(1, PlatWinsockOpenSockets()) << "sockets of skipped attempts are closed";
        Abort();
    }
}

/* ---- connect failures ---- */

TEST_F(TransportTest, ConnectFailuresLeaveTheirPairs) {
    struct Row {
        const char *why;
        std::function<void(TransportTest &, ScriptedPeer &, SilentListener &)> setup;
        LONG errClass, errCode;
        bool socketLeftOpen;
        int ms; /* virtual time the failure takes; -1: not checked */
    };
    const std::vector<Row> rows = {
        {"a connect refused while pending ends after its one round",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) {
             t.rec_.serverPort = ScriptedPeer::RefusingPort();
         },
         1, 5, true, 1000},
        {"a connect that never completes ends after its one round",
         [](TransportTest &t, ScriptedPeer &, SilentListener &s) {
             ASSERT_TRUE(s.Start());
             t.rec_.serverPort = s.Port();
         },
         1, 5, true, 1000},
        {"a failed select during the pending connect",
         [](TransportTest &, ScriptedPeer &, SilentListener &) {
             PlatFaultSet("select", WSAENETDOWN, 1, 0);
         },
         1, 5, true, 0},
        {"a printer name that does not resolve",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) {
             strcpy(t.rec_.address, "localhost");
             PlatFaultSet("gethostbyname", WSAHOST_NOT_FOUND, 1, 0);
         },
         1, 6, false, 0},
        {"no socket can be created",
         [](TransportTest &, ScriptedPeer &, SilentListener &) {
             PlatFaultSet("socket", WSAEMFILE, 1, 0);
         },
         1, 4, false, 0},
        {"the job is paused: seen by the pending connect's wait",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) { PlatSpoolerPauseJob(t.job_); },
         6, 130, true, 0},
        {"the job is paused: seen in the walk's pause after a failed bind",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) {
             t.Hold(1023);
             PlatSpoolerPauseJob(t.job_);
         },
         6, 130, false, 0},
        {"the job is deleted: seen in the walk's pause after a failed bind",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) {
             t.Hold(1023);
             t.Hold(1022);
             t.ScheduleIn(500, PLAT_SPOOL_DELETE);
         },
         3, 120, false, 1000},
        {"the job's status cannot be read",
         [](TransportTest &t, ScriptedPeer &, SilentListener &) {
             t.Hold(1023);
             PlatFaultSet("GetJobA", ERROR_INVALID_HANDLE, PLAT_FAULT_ALWAYS, 0);
         },
         1, 250, false, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        SilentListener silent;
        ASSERT_TRUE(peer.Start());
        rec_.serverPort = peer.Port();
        rec_.sourcePort = 1023;
        row.setup(*this, peer, silent);
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(INVALID_SOCKET, TcpConnect(&rec_));
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_PAIR(row.errClass, row.errCode);
        EXPECT_EQ(row.socketLeftOpen, rec_.socket != INVALID_SOCKET);
        EXPECT_EQ(row.socketLeftOpen ? 1 : 0, PlatWinsockOpenSockets());
        if (row.socketLeftOpen) {
            EXPECT_EQ(1023, rec_.sourcePort) << "no other port is tried";
        }
        if (row.ms >= 0) {
            EXPECT_GE(took, (PLAT_MS)row.ms);
            EXPECT_LE(took, (PLAT_MS)row.ms + kSlackMs);
        }
        PlatFaultClear(nullptr);
        TcpClose(&rec_);
        EXPECT_EQ(INVALID_SOCKET, rec_.socket);
        EXPECT_EQ(0, PlatWinsockOpenSockets()) << "the close releases the kept socket";
    }
}

/* ---- send and receive ---- */

TEST_F(TransportTest, SendAndReceiveFailuresLeaveTheirPairs) {
    enum Op { RECEIVE, SEND_SMALL, SEND_FULL /* a send to a full connection */ };
    struct Row {
        const char *why;
        std::function<void(ScriptedPeer::Script &)> script;
        std::function<void(TransportTest &)> after; /* once connected */
        Op op;
        LONG result, errClass, errCode;
        int minMs, maxMs; /* bounds of the call's virtual time; -1: not checked */
    };
    const std::vector<Row> rows = {
        {"the peer closes while a byte is awaited",
         [](ScriptedPeer::Script &s) { s.Close(); }, nullptr, RECEIVE, 0, 1, 11, -1, -1},
        {"recv fails with a socket error",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &) { PlatFaultSet("recv", WSAECONNRESET, 1, 0); }, RECEIVE, -1, 1,
         11, -1, -1},
        {"send fails with a socket error",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &) { PlatFaultSet("send", WSAECONNRESET, 1, 0); }, SEND_SMALL, -1,
         1, 10, -1, -1},
        {"select fails while a receive waits",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) {
             t.PollRoundDue();
             PlatFaultSet("select", WSAENETDOWN, 1, 0);
         },
         RECEIVE, -1, 1, 11, -1, -1},
        {"select fails while a send waits",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) {
             t.PollRoundDue();
             PlatFaultSetValue("send", 0, PLAT_FAULT_ALWAYS, 0);
             PlatFaultSet("select", WSAENETDOWN, 1, 0);
         },
         SEND_SMALL, -1, 1, 10, -1, -1},
        {"no answer within 120 rounds: wait limit after 120 seconds",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) {
             t.rec_.waitRounds = 120;
             t.PollRoundDue();
         },
         RECEIVE, -1, 5, 140, 120000, 120000 + kSlackMs},
        {"a printer that takes nothing: wait limit",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) { t.rec_.waitRounds = 3; }, SEND_FULL, -1, 5, 140, 4000, -1},
        {"the job is paused while a receive waits: seen within a second",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) { t.ScheduleIn(5000, PLAT_SPOOL_PAUSE); }, RECEIVE, -1, 6, 130,
         5000, 6000 + kSlackMs},
        {"the job is deleted while a send waits: seen at the next poll round",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) { t.ScheduleIn(5000, PLAT_SPOOL_DELETE); }, SEND_FULL, -1, 3, 120,
         5000, 7000 + kSlackMs},
        {"the job's status cannot be read while a receive waits",
         [](ScriptedPeer::Script &s) { s.Hold(); },
         [](TransportTest &t) {
             t.PollRoundDue();
             PlatFaultSet("GetJobA", ERROR_INVALID_HANDLE, PLAT_FAULT_ALWAYS, 0);
         },
         RECEIVE, -1, 1, 250, -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        row.script(peer.Next());
        ASSERT_TRUE(ConnectTo(peer));
        if (row.op == SEND_FULL)
            FillConnection();
        if (row.after)
            row.after(*this);
        BYTE byte = 0;
        const BYTE small[4] = {1, 2, 3, 4};
        const std::vector<BYTE> &large = BeyondTheRoomLeft();
        PLAT_MS before = PlatClockNow();
        LONG result = row.op == RECEIVE      ? TcpReceive(&rec_, &byte, 1)
                      : row.op == SEND_FULL ? TcpSend(&rec_, large.data(), (LONG)large.size())
                                            : TcpSend(&rec_, small, sizeof small);
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_EQ(row.result, result);
        EXPECT_PAIR(row.errClass, row.errCode);
        if (row.minMs >= 0) {
            EXPECT_GE(took, (PLAT_MS)row.minMs);
        }
        if (row.maxMs >= 0) {
            EXPECT_LE(took, (PLAT_MS)row.maxMs);
        }
        PlatFaultClear(nullptr);
        TcpClose(&rec_);
        peer.Stop();
        EXPECT_EQ(0, PlatWinsockOpenSockets());
    }
}

TEST_F(TransportTest, LengthZeroMovesNothingAndKeepsThePair) {
    ScriptedPeer peer;
    ASSERT_TRUE(ConnectTo(peer));
    rec_.errClass = 6;
    rec_.errCode = 130;
    BYTE b = 0;
    DWORD written = 99;
    EXPECT_EQ(0, TcpSend(&rec_, &b, 0));
    EXPECT_EQ(0, TcpReceive(&rec_, &b, 0));
    EXPECT_EQ(-1, TcpSendAll(&rec_, &b, 0));
    EXPECT_EQ(-1, TcpReceiveAll(&rec_, &b, 0));
    EXPECT_EQ(-1, TcpWrite(&rec_, &b, 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_PAIR(6, 130);
}

TEST_F(TransportTest, WholeBuffersArriveThroughShortSendsAndReceives) {
    ScriptedPeer peer;
    peer.Next().Expect(5).Send("hello world");
    ASSERT_TRUE(ConnectTo(peer));
    PlatFaultSetValue("send", 2, PLAT_FAULT_ALWAYS, 0); /* two bytes a call */
    PlatFaultSetValue("recv", 3, PLAT_FAULT_ALWAYS, 0);
    DWORD written = 0;
    EXPECT_EQ(0, TcpWrite(&rec_, (const BYTE *)"abcde", 5, &written));
    EXPECT_EQ(5u, written);
    char buffer[12] = {0};
    EXPECT_EQ(11, TcpReceive(&rec_, (BYTE *)buffer, 11));
    EXPECT_STREQ("hello world", buffer);
    EXPECT_PAIR(0, 0);
    TcpClose(&rec_);
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    EXPECT_EQ("abcde", peer.Received(0));
}

/* ---- poll rounds ---- */

/* Between poll rounds a receive or send that would block waits for the
 * socket, not in a loop of calls, and only until the next poll round is
 * due: a wait of a full second there would put every later poll late.  A
 * silent printer makes the receive exact; the kernel may still free a
 * little room in a full connection now and then, which moves the send's
 * poll rounds. */
TEST_F(TransportTest, WouldBlockWaitsUntilTheNextPollRoundWithoutSpinning) {
    struct Row {
        const char *why;
        bool sending;
        PLAT_MS minMs, maxMs;
        int maxCalls;
    };
    const Row rows[] = {
        {"a receive: 400 ms to the poll round, then three rounds", false, 3400, 3420, 2},
        {"a send to a full connection: no loop of sends", true, 3400, 5450, 100},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        peer.Next().Hold();
        ASSERT_TRUE(ConnectTo(peer));
        if (row.sending)
            FillConnection();
        rec_.waitRounds = 3;
        rec_.lastTick = GetTickCount() - 600; /* the next poll round is 400 ms away */
        PlatFaultClear(nullptr);
        BYTE buffer[4] = {'m', 'o', 'r', 'e'};
        const std::vector<BYTE> &large = BeyondTheRoomLeft();
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(-1, row.sending ? TcpSend(&rec_, large.data(), (LONG)large.size())
                                  : TcpReceive(&rec_, buffer, 4));
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_PAIR(5, 140);
        EXPECT_GE(took, row.minMs);
        EXPECT_LE(took, row.maxMs);
        EXPECT_LE(PlatFaultCalls(row.sending ? "send" : "recv"), row.maxCalls)
            << "a would-block is not retried in a loop";
        Abort();
    }
}

/* A call that moves bytes does not use up the poll round: the job is
 * polled at the next would-block, not an interval later, so a printer
 * that keeps taking a little cannot hide a pause. */
TEST_F(TransportTest, BytesMovedOnAPollRoundDoNotPostponeThePoll) {
    ScriptedPeer peer;
    peer.Next().Send("ab").Hold();
    ASSERT_TRUE(ConnectTo(peer));
    for (int i = 0; i < 200 && peer.Events().size() < 2; i++)
        usleep(1000);
    ASSERT_EQ("send 0 2", peer.Events().back()) << "the two bytes are on their way";
    usleep(5000);
    PlatSpoolerPauseJob(job_);
    PollRoundDue();
    BYTE buffer[4];
    PLAT_MS before = PlatClockNow();
    EXPECT_EQ(-1, TcpReceive(&rec_, buffer, 4));
    EXPECT_PAIR(6, 130);
    EXPECT_LE(PlatClockNow() - before, 20u) << "the pause is seen at once";
    Abort();
}

TEST_F(TransportTest, WrappedTickCounterMakesAPollRound) {
    struct Row {
        const char *why;
        DWORD lastTickBack; /* how far before the current tick lastTick lies */
        bool wrap;
        PLAT_MS ms; /* the receive's time with one select round */
    };
    const Row rows[] = {
        {"100 ms after the last poll: the rest of the interval first", 100, false, 1900},
        {"the counter wrapped 100 ms after the last poll: a poll round at once", 100, true,
         1000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        peer.Next().Hold();
        ASSERT_TRUE(ConnectTo(peer));
        if (row.wrap)
            PlatClockSetTick(0xFFFFFFFFu - 49u); /* wraps 50 ms from now */
        rec_.lastTick = GetTickCount();
        PlatClockAdvance(row.lastTickBack);
        if (row.wrap) {
            ASSERT_LT(GetTickCount(), rec_.lastTick) << "the counter has wrapped";
        }
        rec_.waitRounds = 1;
        DWORD tickAfterStart = GetTickCount();
        BYTE b;
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(-1, TcpReceive(&rec_, &b, 1));
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_PAIR(5, 140);
        EXPECT_GE(took, row.ms);
        EXPECT_LE(took, row.ms + 20);
        if (row.wrap) {
            EXPECT_LE(rec_.lastTick - tickAfterStart, 5u) << "the poll round took the new tick";
        }
        Abort();
    }
}

TEST_F(TransportTest, SleepAndPollPausesInPolledSeconds) {
    struct Row {
        const char *why;
        LONG seconds;
        DWORD status; /* the job's status during the pause */
        bool unreadable;
        LONG result;
        PLAT_MS ms;
    };
    const Row rows[] = {
        {"no seconds: no pause and no poll", 0, JOB_STATUS_PAUSED, false, WAIT_DONE, 0},
        {"three seconds pass", 3, 0, false, WAIT_DONE, 3000},
        {"a paused job ends the pause at once", 3, JOB_STATUS_PAUSED, false, WAIT_JOB_PAUSED, 0},
        {"a job being deleted ends it at once", 3, JOB_STATUS_DELETING | JOB_STATUS_PAUSED,
         false, WAIT_JOB_DELETED, 0},
        {"an unreadable status: 5 passes, 4 pauses of 200 ms", 3, 0, true,
         WAIT_STATUS_UNREADABLE, 800},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        PlatSpoolerSetJobStatus(job_, row.status);
        if (row.unreadable)
            PlatFaultSet("GetJobA", ERROR_INVALID_HANDLE, PLAT_FAULT_ALWAYS, 0);
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(row.result, SleepAndPoll(&rec_, row.seconds, 5));
        EXPECT_EQ(row.ms, PlatClockNow() - before);
        if (row.seconds == 0) {
            EXPECT_EQ(0, PlatFaultCalls("GetJobA"));
        }
    }
}

/* ---- close ---- */

TEST_F(TransportTest, CloseResetsAfterAFailureAndClosesInOrderOtherwise) {
    struct Row {
        const char *why;
        LONG errClass;
        ScriptedPeer::End end;
    };
    const Row rows[] = {
        {"no failure: an orderly close", 0, ScriptedPeer::End::Eof},
        {"a recorded failure: a reset", 1, ScriptedPeer::End::Reset},
        {"a paused job: a reset", 6, ScriptedPeer::End::Reset},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        ASSERT_TRUE(ConnectTo(peer));
        ASSERT_TRUE(peer.WaitConnections(1, 2000));
        rec_.errClass = row.errClass;
        EXPECT_EQ(0, TcpClose(&rec_));
        EXPECT_EQ(INVALID_SOCKET, rec_.socket);
        EXPECT_EQ(row.end, peer.EndOf(0, 500));
        /* A streamed LPD data file ends at the close: an orderly end
         * before the reset would let the server print half a job. */
        bool finFirst = false;
        for (const std::string &event : peer.Events())
            finFirst = finFirst || event == "eof 0";
        EXPECT_EQ(row.end == ScriptedPeer::End::Eof, finFirst);
        EXPECT_EQ(0, PlatWinsockOpenSockets());
        EXPECT_EQ(0, TcpClose(&rec_)) << "closing again changes nothing";
        rec_.sourcePort--; /* a fresh port: the orderly close leaves TIME_WAIT */
    }
}

TEST_F(TransportTest, RawCloseDrainsUntilThePrinterClosesAndKeepsThePair) {
    struct Row {
        const char *why;
        LONG errClass, errCode;
    };
    const Row rows[] = {
        {"after a success the drain's own end is not recorded", 0, 0},
        {"after a failure its pair stays", 6, 130},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        ResetRow();
        ScriptedPeer peer;
        peer.Next().Send(std::string(300, 'p')).Drain().Pause(50).Close();
        rec_.protocol = PROTOCOL_RAW;
        ASSERT_TRUE(ConnectTo(peer));
        rec_.errClass = row.errClass;
        rec_.errCode = row.errCode;
        PlatFaultClear("recv");
        EXPECT_EQ(0, TcpClose(&rec_));
        EXPECT_PAIR(row.errClass, row.errCode);
        EXPECT_EQ(INVALID_SOCKET, rec_.socket);
        /* 128 + 128 + 44, then the printer's close. */
        EXPECT_GE(PlatFaultCalls("recv"), 4);
        EXPECT_EQ(ScriptedPeer::End::Eof, peer.EndOf(0, 200)) << "the drain began with a half-close";
        EXPECT_EQ(0, PlatWinsockOpenSockets());
        rec_.sourcePort--;
    }
}

} // namespace
