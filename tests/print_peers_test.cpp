/*
 * Jobs of each protocol through the monitor's table to real print servers:
 * LPD with byte counts at LPRng's lpd (through the loaded module, as a
 * spooler drives it), raw at p910nd, streamed LPD at the scripted peer
 * (no packaged LPD server takes the streamed variant), each with an empty
 * job and one of several MiB in uneven blocks; a raw job whose write
 * failed, reported sent once with what p910nd got; and streamed LPD at
 * LPRng, which refuses it, failing visibly instead of looking delivered.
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
    peer.Default().Lpd();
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

TEST_F(PrintPeers, StreamedLpdRefusedByLprngNeverLooksDelivered) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd("lp");
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ConfigurePort("STREAM:", "127.0.0.1", 2, "lp");
    Ready();
    HANDLE port = OpenPort("STREAM:");
    DWORD job = SubmitJob("STREAM:");
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 30000, job, PLAT_SPOOL_DELETE));

    SetLastError(0);
    EXPECT_FALSE(StartDoc(port, PrinterOf("STREAM:"), job, 2, "streamed"))
        << "refused at every attempt until the user deleted the job";
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_GE(PlatFaultCalls("connect"), 2) << "refusals are retried";
    EXPECT_EQ(0, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
    DWORD written = 0;
    EXPECT_FALSE(Write(port, "data", 4, &written)) << "no document to write to";
    EXPECT_EQ("", lpd.Output());
}

} // namespace
