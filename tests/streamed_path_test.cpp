/*
 * The streamed path (protocols 2 and 3) through the monitor's table,
 * against scripted peers and the stand-in spooler: raw and streamed LPD
 * delivery, what a raw job leaves alone, the refusals, WritePort's
 * failures, and on the virtual clock the connect loop's waits (without
 * status texts), its hold and its end by deletion.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "job/joblink.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/spooler.h"
#include "tests/job_paths.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

const char kPort[] = "NIM2:";
const std::string DEL = JOB_TEXT_DELETING;
const long long kFixedCount = 125899906843000LL;

class StreamedPath : public JobPathTest {
protected:
    void SetUp() override {
        JobPathTest::SetUp();
        PlatMachineSetComputerName("PCNAME");
        PlatMachineSetUserName("alice");
    }

    void ReadyPort(unsigned protocol, unsigned serverPort = 0) {
        ConfigurePort(kPort, "127.0.0.1", protocol, "lp", serverPort);
        Ready();
        printer_ = PrinterOf(kPort);
        job_ = SubmitJob(kPort);
        port_ = OpenPort(kPort);
        ASSERT_NE(nullptr, port_);
    }

    static void StartPeer(ScriptedPeer &peer) {
        std::string error;
        ASSERT_TRUE(peer.Start(&error)) << error;
    }

    /* Prints one small streamed LPD job on `port` while a server answering as
     * `server` listens on 515; the counts of its attempts' announcements.
     * `taken`: whether the server takes the job (else it refuses it at its
     * end, and the job fails). */
    std::vector<long long> PrintAnnouncing(HANDLE port, const std::string &name,
                                           const ScriptedPeer::LpdOptions &server,
                                           bool taken = true) {
        ScriptedPeer peer(515);
        peer.Default().Lpd(server);
        std::string error;
        EXPECT_TRUE(peer.Start(&error)) << error;
        std::vector<long long> counts;
        DWORD job = SubmitJob(name);
        if (taken) {
            EXPECT_TRUE(Print(port, PrinterOf(name), job, 2, "page", {4}));
        } else {
            EXPECT_TRUE(StartDoc(port, PrinterOf(name), job, 2, "page"));
            EXPECT_TRUE(Write(port, "page", 4));
            EXPECT_FALSE(EndDoc(port)) << "refused at its end";
        }
        for (size_t i = 0; i < peer.Connections(); i++) {
            ScriptedPeer::LpdJob got = peer.Job(i);
            counts.push_back(got.Data() != nullptr ? got.Data()->announced : -1);
        }
        if (counts.empty() || !peer.WaitScriptDone(counts.size() - 1, 5000)) {
            ADD_FAILURE() << "no attempt ended";
            return counts;
        }
        ScriptedPeer::LpdJob last = peer.Job(counts.size() - 1);
        EXPECT_TRUE(last.Data() != nullptr && last.Data()->content == "page")
            << "the last attempt printed";
        return counts;
    }

    static bool HasSeqNum() { return ValueExists(CONFIG_SUBKEY, "SeqNum"); }

    std::string printer_;
    DWORD job_ = 0;
    HANDLE port_ = nullptr;
};

TEST_F(StreamedPath, RawJobArrivesWholeAndEndsWithAnOrderlyClose) {
    ScriptedPeer peer(0);
    /* The printer reports something back; the close drains it. */
    peer.Next().Send(std::string(300, 's')).Drain().Close();
    peer.Next().Drain().Close();
    StartPeer(peer);
    ReadyPort(3, peer.Port());
    struct Case {
        const char *why;
        DWORD level;
        std::vector<std::string> texts;
    } cases[] = {
        {"level 2: only Deleting... at the end", 2, {DEL}},
        {"level 1: no text at all", 1, {}},
    };
    size_t connection = 0;
    for (const Case &c : cases) {
        DWORD job = SubmitJob(kPort);
        const std::string data = JobBytes(200000, (unsigned)connection + 10);
        ASSERT_TRUE(Print(port_, printer_, job, c.level, data, UnevenBlocks(data.size(), 30000)))
            << c.why;
        ASSERT_TRUE(peer.WaitScriptDone(connection, 5000)) << c.why;
        EXPECT_TRUE(peer.Received(connection) == data) << c.why;
        EXPECT_EQ(ScriptedPeer::End::Eof, peer.EndOf(connection, 100)) << c.why;
        EXPECT_EQ(c.texts, Texts(job)) << c.why;
        EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER)) << c.why;
        EXPECT_FALSE(Queued(job)) << c.why;
        connection++;
    }
    /* A raw job takes no job number and leaves the control file's fields. */
    EXPECT_FALSE(HasSeqNum());
    EXPECT_STREQ("", Record(port_)->docName);
    EXPECT_STREQ("", Record(port_)->userName);
    EXPECT_STREQ("", Record(port_)->tempStem);
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
}

TEST_F(StreamedPath, RawWithoutSvrPortGoesTo9100) {
    ScriptedPeer peer(9100);
    peer.Next().Drain().Close();
    StartPeer(peer);
    ReadyPort(3);
    ASSERT_TRUE(Print(port_, printer_, job_, 2, "to 9100", {3, 4}));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("to 9100", peer.Received(0));
}

TEST_F(StreamedPath, StreamedLpdAnnouncesTheFixedCountAndEndsByClosing) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort(2);
    const std::string data = JobBytes(150000, 20);
    ASSERT_TRUE(Print(port_, printer_, job_, 2, data, UnevenBlocks(data.size(), 20000)));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ScriptedPeer::LpdJob job = peer.Job(0);
    EXPECT_EQ("lp", job.queue);
    ASSERT_EQ(2u, job.files.size());
    EXPECT_EQ("cfA000PCNAME", job.files[0].name);
    EXPECT_EQ("HPCNAME\nPalice\nJreport.txt\nldfA000PCNAME\nUdfA000PCNAME\nNreport.txt\n",
              job.files[0].content);
    EXPECT_EQ("dfA000PCNAME", job.files[1].name);
    EXPECT_EQ(125899906843000LL, job.files[1].announced);
    EXPECT_TRUE(job.files[1].content == data) << "the job's bytes, and no zero byte after";
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job_));
    EXPECT_TRUE(HasSeqNum()) << "streamed LPD takes a job number";
}

TEST_F(StreamedPath, StreamedLpdKeepsOneJobNumberAcrossItsAttempts) {
    ScriptedPeer peer(515);
    peer.Next().Lpd(ScriptedPeer::LpdOptions{0, 1}); /* control file refused */
    peer.Next().Lpd(ScriptedPeer::LpdOptions{0, 1});
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort(2);
    ASSERT_TRUE(Print(port_, printer_, job_, 2, "third time", {10}));
    ASSERT_TRUE(peer.WaitScriptDone(2, 5000));
    for (size_t i = 0; i < 3; i++) {
        ScriptedPeer::LpdJob job = peer.Job(i);
        ASSERT_NE(nullptr, job.Control()) << i;
        EXPECT_EQ("cfA000PCNAME", job.Control()->name) << i;
    }
    ASSERT_NE(nullptr, peer.Job(2).Data());
    EXPECT_EQ("third time", peer.Job(2).Data()->content);
    DWORD seq = 99;
    ASSERT_EQ(0, GetMonitorDword(CONFIG_SUBKEY, "SeqNum", &seq));
    EXPECT_EQ(0u, seq) << "one number for the document";
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job_)) << "no text while retrying";
}

TEST_F(StreamedPath, StartDocPortRefusalsAndOperationsOutsideADocument) {
    ReadyPort(3, ScriptedPeer::RefusingPort());
    DOC_INFO_1A noName{};
    SetLastError(0);
    EXPECT_FALSE(Table().pfnStartDocPort(port_, (LPSTR)printer_.c_str(), job_, 2,
                                         (LPBYTE)&noName));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_EQ(0, PlatFaultCalls("OpenPrinterA"));
    EXPECT_FALSE(StartDoc(port_, "no such printer", job_, 2, "doc"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_EQ(0, PlatFaultCalls("connect")) << "no connection without a printer";

    /* Connected, a second StartDocPort is refused without an error code. */
    ScriptedPeer peer(0);
    peer.Next().Drain().Close();
    StartPeer(peer);
    ASSERT_TRUE(SetPortDwordValue(kPort, "SvrPort", peer.Port()));
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "first"));
    HANDLE connection = Record(port_)->handle;
    SetLastError(1234);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "second"));
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ(connection, Record(port_)->handle);
    EXPECT_TRUE(peer.WaitConnections(1, 5000));
    EXPECT_EQ(1u, peer.Connections());
    /* WritePort of nothing is a failed send. */
    DWORD written = 5;
    EXPECT_FALSE(Write(port_, "", 0, &written));
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(Write(port_, "after", 5));
    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("after", peer.Received(0));

    /* Outside a document. */
    EXPECT_FALSE(Write(port_, "late", 4, &written));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    SetLastError(1234);
    EXPECT_FALSE(EndDoc(port_));
    EXPECT_EQ(1234u, GetLastError());
    BYTE buffer[8];
    DWORD read = 0;
    EXPECT_FALSE(Table().pfnReadPort(port_, buffer, sizeof buffer, &read));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_FALSE(Table().pfnGetPrinterDataFromPort(port_, 0, nullptr, nullptr, 0, nullptr, 0,
                                                   nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, (long)GetLastError());
    SetLastError(1234);
    EXPECT_FALSE(Table().pfnSetPortTimeOuts(port_, nullptr, 0));
    EXPECT_EQ(1234u, GetLastError());
}

TEST_F(StreamedPath, WritePortFailsVisiblyWhenThePrinterResets) {
    ScriptedPeer peer(0);
    peer.Next().Expect(5).Reset();
    StartPeer(peer);
    ReadyPort(3, peer.Port());
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "doc"));
    ASSERT_TRUE(Write(port_, "first", 5));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    const std::string block(65536, 'b');
    BOOL ok = TRUE;
    DWORD written = 0;
    for (int i = 0; i < 200 && ok; i++)
        ok = Write(port_, block.data(), (DWORD)block.size(), &written);
    EXPECT_FALSE(ok) << "a send on a reset connection fails";
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(0u, written);
    /* A raw printer prints what it got, reset or not: sending the job
     * again would print it twice. */
    EXPECT_TRUE(EndDoc(port_)) << "a raw job is not tried again";
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job_));
}

/* A failed WritePort reports 0 bytes written, though part of its block
 * may have gone out, and the spooler then writes the whole block again.
 * Here the printer stops reading and the user pauses the job during the
 * send; after the resume the printer reads again and the block goes whole.
 * The stream now holds part of the block twice: the close must reset the
 * connection, so that the server drops the job instead of printing it,
 * and the job must not be reported printed. */
TEST_F(StreamedPath, ABlockWrittenAgainAfterAFailedWriteResetsTheJobAtItsClose) {
    /* The server's side of the job's start, then it stops reading after
     * the first block until released. */
    const std::string control =
        "HPCNAME\nPalice\nJdoc\nldfA000PCNAME\nUdfA000PCNAME\nNdoc\n";
    ScriptedPeer peer(515);
    peer.Next()
        .ExpectLine().SendByte(0)                              /* receive job */
        .ExpectLine().SendByte(0)                              /* control file */
        .Expect(control.size() + 1).SendByte(0)
        .ExpectLine().SendByte(0)                              /* data file, streamed */
        .Expect(6).HoldUntilReleased().Drain();
    StartPeer(peer);
    ReadyPort(2);
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "doc"));
    ASSERT_TRUE(Write(port_, "first ", 6));
    /* More than the loopback's buffers hold: the send stops part-way. */
    const std::string block = JobBytes(32u << 20, 7);
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 3000, job_, PLAT_SPOOL_PAUSE));
    DWORD written = 5;
    EXPECT_FALSE(Write(port_, block.data(), (DWORD)block.size(), &written));
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(0u, written);
    ASSERT_TRUE(PlatSpoolerResumeJob(job_));
    peer.Release();
    ASSERT_TRUE(Write(port_, block.data(), (DWORD)block.size()));
    /* The reset at the close discards what the server has not read yet:
     * let it read both writes first, to see what the stream holds. */
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string got = peer.Received(0);
            size_t first = got.find("first ");
            return first != std::string::npos && got.size() > first + 6 + block.size();
        },
        60, 0.2))
        << "part of the block went twice";
    EXPECT_FALSE(EndDoc(port_)) << "the job must be tried again from its start";
    EXPECT_EQ(0, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
    ASSERT_TRUE(peer.WaitScriptDone(0, 20000));
    const std::string received = peer.Received(0);
    ASSERT_NE(std::string::npos, received.find(control)) << "the job's start as expected";
    EXPECT_EQ(ScriptedPeer::End::Reset, peer.EndOf(0, 1000)) << "the server must drop the job";
}

/* The same when the failed send had moved nothing: WritePort's count
 * cannot say how much went, so the rule is one for every failed write. */
TEST_F(StreamedPath, AFailedSendThatMovedNothingResetsTheJobAtItsCloseToo) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort(2);
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "doc"));
    ASSERT_TRUE(Write(port_, "first ", 6));
    PlatFaultSet("send", WSAENOBUFS, 1, 0);
    DWORD written = 5;
    EXPECT_FALSE(Write(port_, "second", 6, &written));
    EXPECT_EQ(0u, written);
    ASSERT_TRUE(Write(port_, "second", 6));
    EXPECT_FALSE(EndDoc(port_));
    EXPECT_EQ(0, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ(ScriptedPeer::End::Reset, peer.EndOf(0, 200));
}

/* A 3 GiB block (untouched anonymous memory reads as zeros and costs
 * nothing) to a printer that stops reading: the block goes out in pieces
 * of a size the send can count, and blocks until the user deletes the job. */
TEST_F(StreamedPath, BlockBeyondASignedCountIsSentInPieces) {
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "a 3 GiB block needs a 64-bit address space";
    const size_t huge = 3ull << 30;
    void *block = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    ASSERT_NE(MAP_FAILED, block);
    {
        ScriptedPeer peer(0);
        peer.Next().Hold();
        StartPeer(peer);
        ReadyPort(3, peer.Port());
        ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "huge"));
        const PLAT_MS deleteAt = PlatClockNow() + 5000;
        ASSERT_NE(0, PlatSpoolerSchedule(deleteAt, job_, PLAT_SPOOL_DELETE));
        DWORD written = 1;
        EXPECT_FALSE(Write(port_, block, (DWORD)huge, &written));
        EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
        EXPECT_EQ(0u, written);
        EXPECT_EQ(3, Record(port_)->errClass) << "it waited for the printer until the deletion";
        EXPECT_GE(PlatClockNow(), deleteAt);
        EXPECT_TRUE(EndDoc(port_));
        peer.Stop();
    }
    munmap(block, huge);
}

/* ---- the connect loop on the virtual clock ----
 *
 * A refused connect costs exactly its one-second round, so the gaps between
 * connects are the retry waits plus one second. */

void ExpectGap(double gap, double wait) {
    EXPECT_NEAR(wait + 1, gap, 0.15) << "a retry wait of " << wait << " s";
}

TEST_F(StreamedPath, UnreachablePrinterWaitsDoublingWithoutTextUntilDeleted) {
    ReadyPort(3, ScriptedPeer::RefusingPort());
    ClockProbe connects = ConnectProbe(90);
    ClockProbe sockets([] { return (long)PlatWinsockOpenSockets(); }, 900, 100);
    const PLAT_MS start = PlatClockNow();
    const PLAT_MS deleteAt = start + 80000;
    ASSERT_NE(0, PlatSpoolerSchedule(deleteAt, job_, PLAT_SPOOL_DELETE));

    SetLastError(0);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_LE(PlatClockNow() - deleteAt, 1100u) << "the deletion is seen within about a second";

    std::vector<double> gaps = Gaps(connects.Rises());
    ASSERT_GE(gaps.size(), 6u);
    const double waits[] = {3, 6, 12, 24, 3, 6};
    for (size_t i = 0; i < 6; i++)
        ExpectGap(gaps[i], waits[i]);
    for (long open : sockets.Values())
        EXPECT_LE(open, 1) << "each failed attempt is closed before the next";
    EXPECT_TRUE(Texts(job_).empty()) << "the streamed path shows no text while connecting";
    EXPECT_EQ(0, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
}

/* The user's and the network's moves for the hold test, keyed to what the
 * monitor has done so far. */
struct HoldScene {
    DWORD job;
    std::unique_ptr<ScriptedPeer> accepting; /* attempt 2: the control file fails there */
    std::unique_ptr<ScriptedPeer> final;     /* attempt 4: the job goes through */
    PLAT_MS pausedAt = 0;
    bool resumed = false;
};

TEST_F(StreamedPath, ControlFileFailureHoldsTheJobAndTheWaitRestartsAtThree) {
    ReadyPort(2); /* nothing on 515 at first: attempt 1 is refused */
    HoldScene scene;
    scene.job = job_;
    PlatFaultSet("WriteFile", ERROR_DISK_FULL, 1, 0); /* the first control file write */
    ClockProbe connects = ConnectProbe(90);
    const DWORD job = job_;
    ClockProbe heldSockets(
        [job] {
            return Commands(job, JOB_CONTROL_PAUSE) == 1 && (JobStatus(job) & JOB_STATUS_PAUSED)
                       ? (long)PlatWinsockOpenSockets()
                       : -2L; /* not held */
        },
        900, 100);
    ClockProbe network(
        [&scene] {
            int made = PlatFaultCalls("connect");
            if (made == 1 && !scene.accepting) {
                scene.accepting.reset(new ScriptedPeer(515));
                scene.accepting->Next().Drain();
                scene.accepting->Start();
            }
            if (scene.pausedAt == 0 && Commands(scene.job, JOB_CONTROL_PAUSE) == 1) {
                scene.pausedAt = PlatClockNow();
                scene.accepting->Stop(); /* attempt 3 is refused again */
            }
            if (scene.pausedAt != 0 && !scene.resumed &&
                PlatClockNow() >= scene.pausedAt + 10000)
                scene.resumed = PlatSpoolerResumeJob(scene.job) != FALSE;
            if (made == 3 && !scene.final) {
                scene.final.reset(new ScriptedPeer(515));
                scene.final->Next().Lpd();
                scene.final->Start();
            }
            return 0L;
        },
        900, 100);

    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "held"));
    ASSERT_TRUE(Write(port_, "held data", 9));
    ASSERT_TRUE(EndDoc(port_));
    ASSERT_TRUE(scene.final);
    ASSERT_TRUE(scene.final->WaitScriptDone(0, 5000));
    ASSERT_NE(nullptr, scene.final->Job(0).Data());
    EXPECT_EQ("held data", scene.final->Job(0).Data()->content);
    EXPECT_EQ(1, PlatFaultInjected("WriteFile"));
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_PAUSE)) << "the monitor paused the job";

    SettleProbes();
    std::vector<double> at = connects.Rises();
    ASSERT_EQ(4u, at.size());
    ExpectGap(at[1] - at[0], 3);
    EXPECT_NEAR(10, at[2] - at[1], 1.15) << "held until resumed, seen within about a second";
    ExpectGap(at[3] - at[2], 3); /* 3 again, not 6 */
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job_)) << "no text while held";
    int heldSamples = 0;
    for (long open : heldSockets.Values()) {
        if (open < 0)
            continue;
        heldSamples++;
        EXPECT_EQ(0, open) << "the printer is free while the job is held";
    }
    EXPECT_GT(heldSamples, 50);
    scene.final->Stop();
}

/* A job that goes away while the loop waits or holds ends it at once:
 * StartDocPort fails and nothing more is tried. */
TEST_F(StreamedPath, AJobThatGoesAwayDuringAWaitOrAHoldEndsTheConnectLoop) {
    struct Case {
        const char *why;
        int pauseAt; /* ms from the start; 0: not paused */
        int change;
    } cases[] = {
        {"removed during the wait", 0, PLAT_SPOOL_REMOVE},
        {"removed while paused", 1000, PLAT_SPOOL_REMOVE},
        {"deleted while paused", 1000, PLAT_SPOOL_DELETE},
    };
    ReadyPort(3, ScriptedPeer::RefusingPort());
    PlatSpoolerRemoveJob(job_); /* no other printing job to stand in */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatFaultClear(nullptr);
        job_ = SubmitJob(kPort);
        const PLAT_MS start = PlatClockNow();
        if (c.pauseAt != 0) {
            ASSERT_NE(0, PlatSpoolerSchedule(start + c.pauseAt, job_, PLAT_SPOOL_PAUSE));
        }
        ASSERT_NE(0, PlatSpoolerSchedule(start + 2500, job_, c.change));
        /* What ends a loop that missed the change: the job resumed, and a
         * printing job, standing in for a gone one, deleted. */
        ASSERT_NE(0, PlatSpoolerSchedule(start + 30000, job_, PLAT_SPOOL_RESUME));
        const DWORD stand = PlatSpoolerSubmitJob(printer_.c_str(), "stand-in", "bob");
        ASSERT_NE(0, PlatSpoolerSchedule(start + 30000, stand, PLAT_SPOOL_PRINTING));
        ASSERT_NE(0, PlatSpoolerSchedule(start + 30000, stand, PLAT_SPOOL_DELETE));

        SetLastError(0);
        EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
        EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
        EXPECT_LT(PlatClockNow() - start, 5000u) << "seen within about a second";
        EXPECT_EQ(1, PlatFaultCalls("connect"));
        EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
        PlatClockCancelAll();
        PlatSpoolerRemoveJob(job_);
        PlatSpoolerRemoveJob(stand);
    }
}

/* The port is reconfigured while a document is open on it: the refused
 * second StartDocPort must not move the open document to the new path. */
TEST_F(StreamedPath, ARefusedStartDocPortKeepsTheOpenDocumentOnItsPath) {
    ScriptedPeer peer(0);
    peer.Next().Drain().Close();
    StartPeer(peer);
    ReadyPort(3, peer.Port());
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "doc"));
    ASSERT_TRUE(Write(port_, "first half, ", 12));
    ASSERT_TRUE(SetPortDwordValue(kPort, "Protocol", 1));
    SetLastError(1234);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "second"));
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ(PROTOCOL_RAW, Record(port_)->protocol);
    ASSERT_TRUE(Write(port_, "second half", 11));
    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("first half, second half", peer.Received(0));
}

/* A stored setting that cannot be read just now is never taken for its
 * default: StartDocPort fails with the store's error when the protocol
 * cannot be read (a raw port would print by protocol 1), and an attempt
 * whose SvrPort cannot be read waits as after a network failure instead of
 * going to port 9100. */
TEST_F(StreamedPath, AStoredSettingThatCannotBeReadIsNeverTakenForItsDefault) {
    ScriptedPeer peer(0);
    peer.Next().Drain().Close();
    StartPeer(peer);
    ReadyPort(3, peer.Port());
    PlatFaultSet("RegQueryValueExA", ERROR_ACCESS_DENIED, 1, 0); /* the protocol */
    SetLastError(0);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, (long)GetLastError());
    EXPECT_EQ(1, PlatFaultInjected("RegQueryValueExA"));
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);

    PlatFaultClear(nullptr);
    /* Before SvrPort: the protocol, then address and queue at the start
     * and again in the attempt. */
    PlatFaultSet("RegQueryValueExA", ERROR_ACCESS_DENIED, 1, 5);
    const PLAT_MS start = PlatClockNow();
    ASSERT_TRUE(Print(port_, printer_, job_, 2, "raw", {3}));
    EXPECT_EQ(1, PlatFaultInjected("RegQueryValueExA"));
    EXPECT_EQ(1, PlatFaultCalls("connect")) << "nothing went to port 9100";
    EXPECT_GE(PlatClockNow() - start, 3000u) << "the retry wait";
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("raw", peer.Received(0));
}

/* The port's SvrPort is read again before each attempt. */
struct Reconfigure {
    uint16_t port;
    bool done;
};

TEST_F(StreamedPath, SvrPortChangedDuringTheWaitIsUsedByTheNextAttempt) {
    ScriptedPeer peer(0);
    peer.Next().Drain().Close();
    StartPeer(peer);
    ReadyPort(3, ScriptedPeer::RefusingPort());
    Reconfigure change{peer.Port(), false};
    ClockProbe user(
        [&change] {
            if (!change.done && PlatFaultCalls("connect") == 1)
                change.done = SetPortDwordValue(kPort, "SvrPort", change.port);
            return 0L;
        },
        100, 100);
    ASSERT_TRUE(Print(port_, printer_, job_, 2, "moved", {5}));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("moved", peer.Received(0));
    EXPECT_EQ(2, PlatFaultCalls("connect"));
}

/* A server that answers the receive-job command with a bare refusal byte
 * and keeps the connection open: the words a refusal byte may bring never
 * come.  Waiting for them costs the attempt one round, and the retry wait
 * after its close is the schedule's, on both LPD paths.  Attempts are
 * timed from their first socket: a source port still taken (by an earlier
 * connection of this process) costs the walk a second before the connect. */
TEST_F(StreamedPath, ARefusalByteWithoutWordsKeepsTheRetrySchedule) {
    ReadyPort(2);
    PlatWinsockSetSelectGrace(500); /* the peer's refusal byte is no idle round */
    for (unsigned protocol : {2u, 1u}) {
        SCOPED_TRACE(protocol == 2 ? "streamed LPD" : "counted LPD");
        ASSERT_TRUE(SetPortDwordValue(kPort, "Protocol", protocol));
        ScriptedPeer peer(515);
        peer.Default().ExpectLine().SendByte(1).Stall();
        StartPeer(peer);
        PlatSpoolerRemoveJob(job_);
        job_ = SubmitJob(kPort);
        ClockProbe connects = ConnectProbe(40);
        ClockProbe sockets([] { return (long)PlatFaultCalls("socket"); }, 400, 100);
        long closed = 0;
        ClockProbe closes(
            [&closed] {
                PLAT_CONNECT_EVENT event;
                if (PlatWinsockLastConnect(&event) && event.closed)
                    closed = (long)event.sequence;
                return closed;
            },
            400, 100);
        ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 30500, job_, PLAT_SPOOL_DELETE));
        if (protocol == 2) {
            EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
        } else {
            ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "doc"));
            ASSERT_TRUE(Write(port_, "refused", 7));
            EXPECT_TRUE(EndDoc(port_));
        }
        SettleProbes();
        std::vector<double> connected = connects.Rises();
        std::vector<double> ended = closes.Rises();
        std::vector<double> started = sockets.Rises();
        ASSERT_GE(connected.size(), 4u);
        ASSERT_GE(ended.size(), 3u);
        const double waits[] = {3, 6, 12};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_NEAR(1, ended[i] - connected[i], 0.15) << "attempt " << i + 1 << ": one round";
            double next = -1;
            for (double at : started)
                if (at > ended[i]) {
                    next = at;
                    break;
                }
            EXPECT_NEAR(waits[i], next - ended[i], 0.15) << "the wait after attempt " << i + 1;
        }
        PlatClockCancelAll();
    }
    PlatWinsockSetSelectGrace(10);
}

/* ---- which count a streamed LPD job announces first ---- */

/* A server that refuses the fixed count and takes 0 (LPRng) costs a port
 * one refusal: its next jobs start with 0, until the port's address, queue
 * or protocol changes or a 0 is refused. */
TEST_F(StreamedPath, ACountOfZeroTakenOnceStartsThePortsNextJobs) {
    ScriptedPeer::LpdOptions zeroOnly; /* as LPRng answers */
    zeroOnly.hugeCountAck = 2;
    zeroOnly.zeroUntilClose = true;
    zeroOnly.streamedEndAck = 0;
    ScriptedPeer::LpdOptions fixedOnly;
    fixedOnly.zeroCountAck = 2;
    fixedOnly.streamedEndAck = 0;
    ScriptedPeer::LpdOptions refusedAtEnd = zeroOnly;
    refusedAtEnd.streamedEndAck = 1;
    enum Change { NONE, QUEUE, ADDRESS, PROTOCOL, ZERO_REFUSED, ZERO_REFUSED_AT_END };
    struct Case {
        const char *port;
        Change change;
        std::vector<long long> next; /* the job after the change */
    } cases[] = {
        {"KEPT:", NONE, {0}},
        {"QUEUE:", QUEUE, {kFixedCount, 0}},
        {"ADDR:", ADDRESS, {kFixedCount, 0}},
        {"PROTO:", PROTOCOL, {kFixedCount, 0}},
        {"REFUSED:", ZERO_REFUSED, {kFixedCount}},
        {"ATEND:", ZERO_REFUSED_AT_END, {kFixedCount, 0}},
    };
    for (const Case &c : cases)
        ConfigurePort(c.port, "127.0.0.1", 2, "lp");
    Ready();
    PlatWinsockAddHost("printer.test", "127.0.0.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        HANDLE port = OpenPort(c.port);
        ASSERT_NE(nullptr, port);
        const std::vector<long long> refusedOnce{kFixedCount, 0};
        EXPECT_EQ(refusedOnce, PrintAnnouncing(port, c.port, zeroOnly)) << "the first job";
        EXPECT_EQ(std::vector<long long>{0}, PrintAnnouncing(port, c.port, zeroOnly));
        switch (c.change) {
        case NONE: break;
        case QUEUE: ASSERT_TRUE(SetPortStringValue(c.port, "PrtQName", "other")); break;
        case ADDRESS: ASSERT_TRUE(SetPortsValue(c.port, "printer.test")); break;
        case PROTOCOL: {
            ASSERT_TRUE(SetPortDwordValue(c.port, "Protocol", 1));
            ScriptedPeer counted(515);
            counted.Default().Lpd();
            StartPeer(counted);
            DWORD job = SubmitJob(c.port);
            ASSERT_TRUE(Print(port, PrinterOf(c.port), job, 2, "counted", {7}));
            ASSERT_TRUE(SetPortDwordValue(c.port, "Protocol", 2));
            break;
        }
        case ZERO_REFUSED: {
            const std::vector<long long> zeroRefused{0, kFixedCount};
            EXPECT_EQ(zeroRefused, PrintAnnouncing(port, c.port, fixedOnly));
            break;
        }
        case ZERO_REFUSED_AT_END:
            EXPECT_EQ(std::vector<long long>{0},
                      PrintAnnouncing(port, c.port, refusedAtEnd, false));
            break;
        }
        EXPECT_EQ(c.next, PrintAnnouncing(port, c.port,
                                          c.change == ZERO_REFUSED ? fixedOnly : zeroOnly))
            << "the job after the change";
        EXPECT_EQ(0, Record(port)->flags & PORT_IN_DOC);
    }
    PlatWinsockAddHost(nullptr, nullptr);
}

} // namespace
