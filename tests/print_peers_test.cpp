/*
 * Jobs of each protocol through the monitor's table to real print servers:
 * LPD with byte counts at LPRng's lpd (through the loaded module, as a
 * spooler drives it), raw at p910nd, streamed LPD at the scripted peer
 * each with an empty job and one of several MiB in uneven blocks; a raw
 * job whose write failed, reported sent once with what p910nd got;
 * streamed LPD at LPRng, which refuses the fixed count and takes the count
 * of 0 the next attempt announces, with which the port's later jobs then
 * start; and at BSD lpd, which refuses it at its
 * end, failing visibly instead of looking delivered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/joblink.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "tests/job_paths.h"
#include "tests/support/bsd_lpd.h"
#include "tests/support/lprng.h"
#include "tests/support/p910nd.h"
#include "tests/support/scripted_peer.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

const std::string S = JOB_TEXT_SENDING;
const std::string DEL = JOB_TEXT_DELETING;

class PrintPeers : public JobPathTest {
protected:
    void SetUp() override {
        JobPathTest::SetUp();
        /* Real servers answer in real time: let a select wait for them
         * before the virtual clock counts a round as gone. */
        PlatWinsockSetSelectGrace(500);
    }

    /* An empty job, then one of `size` bytes in uneven blocks. */
    void PrintEmptyThenLarge(HANDLE port, const std::string &printer, const std::string &portName,
                             size_t size, std::string *large) {
        DWORD empty = SubmitJob(portName, "empty");
        ASSERT_TRUE(Print(port, printer, empty, 2, std::string(), {}, "empty"));
        EXPECT_EQ(1, Commands(empty, JOB_CONTROL_SENT_TO_PRINTER));
        *large = JobBytes(size, 77);
        DWORD job = SubmitJob(portName, "large");
        ASSERT_TRUE(Print(port, printer, job, 2, *large, UnevenBlocks(size, 65536), "large"));
        EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
        empty_ = empty;
        large_ = job;
    }

    DWORD empty_ = 0, large_ = 0;
};

TEST_F(PrintPeers, CountedLpdAtLprngThroughTheLoadedModule) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd("lp");
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ConfigurePort("LPRNG:", "127.0.0.1", 1, "lp");
    HMODULE module = LoadLibraryA("OVNBRmon.dll");
    ASSERT_NE(nullptr, module) << GetLastError();
    auto init = (PFN_INITIALIZE_MONITOR_EX)GetProcAddress(module, "InitializeMonitorEx");
    ASSERT_NE(nullptr, init);
    MONITOR table{};
    ASSERT_TRUE(init(nullptr, &table));
    Ready(&table);
    HANDLE port = OpenPort("LPRNG:");
    ASSERT_NE(nullptr, port);

    std::string large;
    PrintEmptyThenLarge(port, PrinterOf("LPRNG:"), "LPRNG:", 5 * 1024 * 1024 + 4321, &large);
    ASSERT_TRUE(lpd.WaitOutput(large.size(), 20000)) << lpd.Log();
    EXPECT_EQ(large.size(), lpd.Output().size());
    EXPECT_TRUE(lpd.Output() == large) << "the job printed byte-identical";
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(empty_)) << "nothing to submit";
    EXPECT_EQ((std::vector<std::string>{S, S, DEL}), Texts(large_)) << "accepted at once";
    EXPECT_TRUE(table.pfnClosePort(port));
}

TEST_F(PrintPeers, RawAtP910nd) {
    std::string why = P910nd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    P910nd server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ConfigurePort("RAW:", "127.0.0.1", 3); /* no SvrPort: 9100 */
    Ready();
    HANDLE port = OpenPort("RAW:");

    std::string large;
    PrintEmptyThenLarge(port, PrinterOf("RAW:"), "RAW:", 6 * 1024 * 1024 + 17, &large);
    ASSERT_TRUE(server.WaitOutput(large.size(), 20000)) << server.Log();
    EXPECT_TRUE(server.Output() == large) << "the job printed byte-identical";
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(large_));
}

/* A raw printer prints what arrived before the connection's end, and a
 * reset does not take it back: a raw job whose write failed after bytes
 * went out is reported sent, once, and never tried again from its start,
 * which would print it a second time.  The send fails here with the
 * connection whole, as it does when the user pauses a stalled job. */
TEST_F(PrintPeers, RawJobWhoseWriteFailedIsReportedSentOnceWithWhatWentOut) {
    std::string why = P910nd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    P910nd server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ConfigurePort("RAW:", "127.0.0.1", 3);
    Ready();
    HANDLE port = OpenPort("RAW:");
    DWORD job = SubmitJob("RAW:");

    ASSERT_TRUE(StartDoc(port, PrinterOf("RAW:"), job, 2, "cut"));
    const std::string first = JobBytes(100000, 5);
    ASSERT_TRUE(Write(port, first.data(), (DWORD)first.size()));
    PlatFaultSet("send", WSAENOBUFS, 1, 0);
    DWORD written = 1;
    EXPECT_FALSE(Write(port, "second", 6, &written));
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(EndDoc(port)) << "tried again, the job would print twice";
    EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job));
    ASSERT_TRUE(server.WaitOutput(first.size(), 20000)) << server.Log();
    EXPECT_TRUE(server.Output() == first) << "the printer got what went before the failure";
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

TEST_F(PrintPeers, StreamedLpdAtTheScriptedReceiver) {
    ScriptedPeer peer(515);
    ScriptedPeer::LpdOptions lpd;
    lpd.streamedEndAck = 0; /* as LPRng acknowledges the data file after the close */
    peer.Default().Lpd(lpd);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    ConfigurePort("STREAM:", "127.0.0.1", 2, "lp");
    Ready();
    HANDLE port = OpenPort("STREAM:");

    std::string large;
    PrintEmptyThenLarge(port, PrinterOf("STREAM:"), "STREAM:", 4 * 1024 * 1024 + 999, &large);
    ASSERT_TRUE(peer.WaitScriptDone(1, 10000));
    ASSERT_NE(nullptr, peer.Job(0).Data());
    EXPECT_EQ("", peer.Job(0).Data()->content);
    ASSERT_NE(nullptr, peer.Job(1).Data());
    EXPECT_TRUE(peer.Job(1).Data()->content == large) << "the job arrived byte-identical";
    EXPECT_EQ(2u, peer.Connections());
}

/* LPRng refuses the fixed count of the port's first job; its retry
 * announces 0, which LPRng takes, and every later job of the port starts
 * with 0: only the first one meets the refusal and its retry wait.  Each
 * job prints byte for byte. */
TEST_F(PrintPeers, StreamedLpdAtLprngRefusesOnlyThePortsFirstJob) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd("lp");
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ConfigurePort("STREAM:", "127.0.0.1", 2, "lp");
    Ready();
    HANDLE port = OpenPort("STREAM:");
    const size_t sizes[] = {3 * 1024 * 1024 + 555, 200000, 1, 70001, 300000};
    std::string printed;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        SCOPED_TRACE("job " + std::to_string(i + 1));
        const std::string data = JobBytes(sizes[i], 31 + (unsigned)i);
        DWORD job = SubmitJob("STREAM:", "job");
        const PLAT_MS start = PlatClockNow();
        ASSERT_TRUE(Print(port, PrinterOf("STREAM:"), job, 2, data,
                          UnevenBlocks(data.size(), 65536), "job"));
        const PLAT_MS took = PlatClockNow() - start;
        if (i == 0) {
            EXPECT_EQ(2, PlatFaultCalls("connect")) << "refused once, then taken";
            EXPECT_GE(took, 3000u) << "the retry wait";
        } else {
            EXPECT_EQ((int)i + 2, PlatFaultCalls("connect")) << "taken at its first attempt";
            EXPECT_LT(took, 3000u) << "no retry wait";
        }
        EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
        EXPECT_EQ((std::vector<std::string>{DEL}), Texts(job)) << "no other status text";
        printed += data;
        ASSERT_TRUE(lpd.WaitOutput(printed.size(), 20000)) << lpd.Log();
    }
    EXPECT_TRUE(lpd.Output() == printed) << "every job printed byte-identical, in order";
}

/* BSD lpd takes the fixed count and refuses the job at its end: the job
 * does not count as sent, and nothing prints. */
TEST_F(PrintPeers, StreamedLpdAtBsdLpdIsRefusedAtItsEndAndNeverLooksDelivered) {
    std::string why = BsdLpd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    BsdLpd lpd("lp");
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ConfigurePort("STREAM:", "127.0.0.1", 2, "lp");
    Ready();
    HANDLE port = OpenPort("STREAM:");
    DWORD job = SubmitJob("STREAM:");
    ASSERT_TRUE(StartDoc(port, PrinterOf("STREAM:"), job, 2, "streamed")) << "announcement taken";
    DWORD written = 0;
    ASSERT_TRUE(Write(port, "data", 4, &written));
    SetLastError(0);
    EXPECT_FALSE(EndDoc(port)) << "refused at the end";
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(0, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_EQ("", lpd.Output());
}

} // namespace
