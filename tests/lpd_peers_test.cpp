/*
 * Jobs sent to real print servers on 127.0.0.1: LPRng's lpd (counted job
 * printed byte for byte, unknown queue refused, the streamed variant
 * refused at its data-file announcement and taken with a count of 0), BSD
 * lpd (counted job printed; streamed job refused at its end, count 0 at
 * once), cups-lpd (counted job printed with its user and title, streamed
 * job refused at its end), p910nd and socat (raw job).
 *
 * Needs root (private network, reserved source ports, lpd's own
 * configuration) and the Debian packages lprng and p910nd; tests say why
 * they skip.  The clock is virtual; selects wait up to two real seconds
 * for a server's answer before they count as idle rounds.
 */
#include <string>

#include "tests/support/bsd_lpd.h"
#include "tests/support/cups_lpd.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/lprng.h"
#include "tests/support/p910nd.h"
#include "tests/support/process.h"
#include "tests/lpd_fixture.h"

namespace {

class LpdPeersTest : public LpdTest {
public:
    void SetUp() override {
        LpdTest::SetUp();
        if (IsSkipped())
            return;
        PlatWinsockSetSelectGrace(2000);
    }

    /* Whether LPRng's record of a job (its hold file, which keeps the
     * control file's lines as KEY=value) carries the fixture job's user
     * (P) and title (J, N). */
    static bool HasUserAndTitle(const std::string &kept) {
        return kept.find("\nP=alice\n") != std::string::npos &&
               kept.find("\nJ=Report\n") != std::string::npos &&
               kept.find("N=Report") != std::string::npos;
    }

    /* Every byte value, many times over: what a printer driver writes. */
    static std::string Binary(size_t size) {
        std::string data;
        for (size_t i = 0; i < size; i++)
            data += (char)((i * 131 + i / 256) & 0xff);
        return data;
    }
};

TEST_F(LpdPeersTest, CountedJobPrintsByteIdenticalAtLprng) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    const std::string data = Binary(300000);
    ASSERT_TRUE(WriteFile(kDataPath, data));
    EXPECT_EQ(0, SubmitCountedJob(&rec_)) << lpd.Log();
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(lpd.WaitOutput(data.size(), 10000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == data) << "printed " << lpd.Output().size() << " bytes";
    /* LPRng rewrites its record while it prints: read it until it holds them. */
    EXPECT_TRUE(WaitUntil([&] { return HasUserAndTitle(lpd.ControlFiles()); }, 10))
        << lpd.ControlFiles();
    EXPECT_EQ(1022, PortNum());
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ(openFiles_, PlatOpenFileCount());
}

TEST_F(LpdPeersTest, LprngRefusesAnUnknownQueue) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    strcpy(rec_.queueName, "nosuch");
    EXPECT_EQ(-1, SubmitCountedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_JOB_REFUSED);
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

/* What the server of the last connection sent, as the platform's trace
 * keeps it. */
std::string Answered() {
    PLAT_CONNECT_EVENT event;
    if (!PlatWinsockLastConnect(&event))
        return "";
    return std::string((const char *)event.received, event.receivedLength);
}

/* Streams `data` on the open connection in pieces of 4 KiB. */
void Stream(PortRecord *rec, const std::string &data) {
    for (size_t at = 0; at < data.size(); at += 4096) {
        DWORD written = 0;
        size_t n = std::min<size_t>(4096, data.size() - at);
        ASSERT_EQ(0, TcpWrite(rec, (const BYTE *)data.data() + at, (LONG)n, &written));
        ASSERT_EQ(n, written);
    }
}

/* LPRng checks the fixed count against its free space and refuses it,
 * with its words, which the monitor reads; the job's next attempt
 * announces 0 ("until the close"), which LPRng takes, acknowledges after
 * the close, and prints byte for byte. */
TEST_F(LpdPeersTest, StreamedJobPrintsAtLprngOnTheAttemptAfterItsRefusal) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    rec_.protocol = PROTOCOL_LPR_STREAMED;
    EXPECT_EQ(-1, OpenStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    EXPECT_EQ(std::string("\0\0\0\2lp: insufficient file space\n", 32), Answered())
        << "the refusal's words were read";
    EXPECT_TRUE(rec_.untilClose) << "the next attempt announces 0";
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_FALSE(Exists(kControlPath));
    EXPECT_EQ("", lpd.Output());

    const std::string data = Binary(300000);
    ASSERT_EQ(0, OpenStreamedJob(&rec_)) << lpd.Log();
    Stream(&rec_, data);
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_PAIR(0, 0);
    EXPECT_EQ(std::string(5, '\0'), Answered()) << "acknowledged after the close";
    ASSERT_TRUE(lpd.WaitOutput(data.size(), 10000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == data) << "printed " << lpd.Output().size() << " bytes";
    /* LPRng rewrites its record while it prints: read it until it holds them. */
    EXPECT_TRUE(WaitUntil([&] { return HasUserAndTitle(lpd.ControlFiles()); }, 10))
        << lpd.ControlFiles();
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ(openFiles_, PlatOpenFileCount());
}

TEST_F(LpdPeersTest, CountedJobPrintsByteIdenticalAtBsdLpd) {
    std::string why = BsdLpd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    BsdLpd lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    const std::string data = Binary(300000);
    ASSERT_TRUE(WriteFile(kDataPath, data));
    EXPECT_EQ(0, SubmitCountedJob(&rec_)) << lpd.Log();
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(lpd.WaitOutput(data.size(), 10000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == data) << "printed " << lpd.Output().size() << " bytes";
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

/* BSD lpd takes the fixed count, reads the job to the close and then
 * answers 1 and drops it: the close waits for that word, so the job does
 * not count as sent.  A count of 0 it refuses at once (answer 2), so no
 * announcement serves it. */
TEST_F(LpdPeersTest, BsdLpdRefusesAStreamedJobAtItsEndAndACountOfZeroAtOnce) {
    std::string why = BsdLpd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    BsdLpd lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    rec_.protocol = PROTOCOL_LPR_STREAMED;
    ASSERT_EQ(0, OpenStreamedJob(&rec_)) << lpd.Log();
    Stream(&rec_, Binary(20000));
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    EXPECT_EQ(std::string("\0\0\0\0\1", 5), Answered());
    EXPECT_FALSE(rec_.untilClose) << "a refusal at the end changes no announcement";

    rec_.untilClose = TRUE;
    EXPECT_EQ(-1, OpenStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    /* 2 for a new job; 1 where an earlier attempt of the job left its
     * control file in the spool, as the one above did. */
    std::string answered = Answered();
    EXPECT_TRUE(answered.size() == 4 && answered.compare(0, 3, std::string(3, '\0')) == 0 &&
                answered[3] != 0)
        << "refused at the announcement: " << answered.size() << " bytes answered";
    EXPECT_FALSE(rec_.untilClose) << "refused too: back to the fixed count";
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ("", lpd.Output());
}

/* cups-lpd prints a counted job with the control file's user and title;
 * a streamed one it takes to the close and then refuses (answer 1), as BSD
 * lpd does, and prints nothing. */
TEST_F(LpdPeersTest, CupsLpdPrintsACountedJobAndRefusesAStreamedOneAtItsEnd) {
    std::string why = CupsLpd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    CupsLpd lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    const std::string data = Binary(200000);
    ASSERT_TRUE(WriteFile(kDataPath, data));
    EXPECT_EQ(0, SubmitCountedJob(&rec_)) << lpd.Log();
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(lpd.WaitOutput(data.size(), 20000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == data) << "printed " << lpd.Output().size() << " bytes";
    EXPECT_EQ("alice|Report\n", lpd.Jobs());

    rec_.protocol = PROTOCOL_LPR_STREAMED;
    rec_.jobNumber = 8;
    ASSERT_EQ(0, OpenStreamedJob(&rec_)) << lpd.Log();
    Stream(&rec_, Binary(20000));
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    EXPECT_EQ(std::string("\0\0\0\0\1", 5), Answered());
    EXPECT_FALSE(rec_.untilClose) << "a refusal at the end changes no announcement";
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ(data.size(), lpd.Output().size()) << "nothing more printed";
}

/* socat as a raw printer: what it receives goes to a file. */
TEST_F(LpdPeersTest, RawJobArrivesByteIdenticalAtSocat) {
    if (!IsExecutable("/usr/bin/socat"))
        GTEST_SKIP() << "/usr/bin/socat is missing (Debian package socat)";
    if (!HasPrivateNetwork())
        GTEST_SKIP() << "no private network namespace for the fixed port 9100";
    std::string dir = MakeTempDir("ovnbr-socat");
    std::string out = dir + "/raw.out", spawnError;
    int pid = SpawnDaemon({"/usr/bin/socat", "-u", "TCP-LISTEN:9100,bind=127.0.0.1,reuseaddr",
                           "CREATE:" + out},
                          dir + "/socat.log", &spawnError);
    ASSERT_GT(pid, 0) << spawnError;
    ASSERT_TRUE(WaitListening(9100, pid, 10000, &spawnError)) << spawnError;
    rec_.protocol = PROTOCOL_RAW;
    rec_.serverPort = 9100;
    const std::string data = Binary(200000);
    ASSERT_EQ(0, OpenStreamedJob(&rec_));
    Stream(&rec_, data);
    EXPECT_EQ(0, CloseStreamedJob(&rec_)) << "returns once socat closed its side";
    EXPECT_PAIR(0, 0);
    EXPECT_TRUE(WaitFileSize(out, data.size(), 10000));
    EXPECT_TRUE(ReadWholeFile(out) == data);
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    StopDaemon(pid);
    RemoveTree(dir);
}

TEST_F(LpdPeersTest, RawJobPrintsByteIdenticalAtP910nd) {
    std::string why = P910nd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    P910nd printer;
    std::string error;
    ASSERT_TRUE(printer.Start(&error)) << error;
    rec_.protocol = PROTOCOL_RAW;
    rec_.serverPort = P910nd::kPort;
    const std::string data = Binary(200000);
    ASSERT_EQ(0, OpenStreamedJob(&rec_));
    for (size_t at = 0; at < data.size(); at += 4096) {
        DWORD written = 0;
        size_t n = std::min<size_t>(4096, data.size() - at);
        ASSERT_EQ(0, TcpWrite(&rec_, (const BYTE *)data.data() + at, (LONG)n, &written));
        ASSERT_EQ(n, written);
    }
    /* Returns once p910nd has closed its side after the half-close. */
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(printer.WaitOutput(data.size(), 10000)) << printer.Log();
    EXPECT_TRUE(printer.Output() == data) << "printed " << printer.Output().size() << " bytes";
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

} // namespace
