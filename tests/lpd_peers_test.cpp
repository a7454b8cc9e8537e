/*
 * Jobs sent to real print servers on 127.0.0.1: LPRng's lpd (counted job
 * printed byte for byte, unknown queue refused, the streamed variant
 * refused at its data-file announcement) and p910nd (raw job).
 *
 * Needs root (private network, reserved source ports, lpd's own
 * configuration) and the Debian packages lprng and p910nd; tests say why
 * they skip.  The clock is virtual; selects wait up to two real seconds
 * for a server's answer before they count as idle rounds.
 */
#include <string>

#include "tests/support/lprng.h"
#include "tests/support/p910nd.h"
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

/* LPRng cannot take a data file of unknown length: its answer to the
 * announcement is a refusal, and the job must not count as sent. */
TEST_F(LpdPeersTest, LprngRefusesTheStreamedAnnouncement) {
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    rec_.protocol = PROTOCOL_LPR_STREAMED;
    EXPECT_EQ(-1, OpenStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_FALSE(Exists(kControlPath));
    EXPECT_EQ(1022, PortNum());
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ("", lpd.Output());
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
