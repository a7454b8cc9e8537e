/*
 * The configuration store: text and number values, port keys, the
 * 256-byte limits, failures, and job numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/fault.h"
#include "platform/registry.h"
#include "tests/support/monitor.h"

namespace {

// Checks the configuration functions by writing through them and reading back, or by going to the
// registry directly where the stored form matters. Each test starts from the monitor fixture's
// state with the store initialized, and a port's own key has to be created before its values can
// be set. Several tests prepare a buffer or number with a telltale content, because what a failed
// read leaves there is part of what is checked.
class ConfigStore : public MonitorTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since Initialize works on the machine that it sets up.
        MonitorTest::SetUp();
        ASSERT_TRUE(Initialize()); /* creates Ports and Config */
    }

    // Brings back the state before any job was numbered, which differs from a stored 0: a missing
    // number gives 0 next, a stored 0 gives 1.
    static void DeleteSeqNum() { DeleteMonitorValue(CONFIG_SUBKEY, "SeqNum"); }
};

} // namespace

TEST_F(ConfigStore, NextJobNumberCountsUpAndWrapsBelowAThousand)
{
    // The next number is the stored one plus 1 as long as that stays below 1000: 998 gives 999,
    // and 999 gives 0. A stored 5000 is out of range and also starts again at 0, not at 5001.
    struct Case {
        long stored; /* -1: missing */
        DWORD next;
    } cases[] = {{-1, 0}, {0, 1}, {998, 999}, {999, 0}, {5000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        if (c.stored < 0) {
            DeleteSeqNum();
        } else {
            ASSERT_EQ(SetMonitorDword(CONFIG_SUBKEY, "SeqNum", (DWORD)c.stored), 0);
        }
        EXPECT_EQ(NextJobNumber(), c.next);
        // 12345 can never be a job number, so it would show a read that reported success without
        // storing anything. The number handed out must also be the one saved, because the next
        // call counts on from it.
        DWORD stored = 12345;
        ASSERT_EQ(GetMonitorDword(CONFIG_SUBKEY, "SeqNum", &stored), 0);
        EXPECT_EQ(stored, c.next);
    }
    DeleteSeqNum();
    EXPECT_EQ(NextJobNumber(), 0u);
    EXPECT_EQ(NextJobNumber(), 1u);
}

TEST_F(ConfigStore, WithoutTheConfigKeyEveryJobIsNumberZero)
{
    HKEY self;
    // The parent key is opened because RegDeleteKeyA removes a subkey by its name under an open
    // key.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            MONITORS_KEY_PATH "\\" MONITOR_KEY_NAME, 0, KEY_ALL_ACCESS, &self),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(self, CONFIG_SUBKEY), ERROR_SUCCESS);
    RegCloseKey(self);
    EXPECT_EQ(NextJobNumber(), 0u);
    // The second call gives 0 again: with nowhere to save the number, nothing is remembered
    // between calls.
    EXPECT_EQ(NextJobNumber(), 0u);
}

TEST_F(ConfigStore, FormatJobNumberUsesAtLeastThreeDigits)
{
    // Short numbers are filled up with zeros on the left, so 7 becomes "007". 999 is the highest
    // that NextJobNumber hands out.
    struct Case {
        DWORD number;
        const char *text;
    } cases[] = {{0, "000"}, {7, "007"}, {42, "042"}, {123, "123"}, {999, "999"}};
    for (const Case &c : cases) {
        char text[8];
        FormatJobNumber(c.number, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(ConfigStore, TextsRoundTripAndReadsStopAt255Characters)
{
    ASSERT_EQ(CreatePortKey("P"), 0);
    // Writing accepts every length here, and the limit applies on reading: 255 characters and
    // their zero fill 256 bytes, and one more makes the read fail with an empty text, not a
    // shortened one.
    struct Case {
        const char *why;
        std::string text;
        int result;
        std::string read;
    } cases[] = {
        {"plain", "queue-1", 0, "queue-1"},
        {"empty", "", 0, ""},
        {"255 characters", std::string(255, 'q'), 0, std::string(255, 'q')},
        {"256 characters", std::string(256, 'q'), -1, ""},
        {"far too long", std::string(1000, 'q'), -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(SetPortString("P", "PrtQName", c.text.c_str()), 0);
        char text[CONFIG_TEXT_SIZE];
        // Filling the buffer with 'z' leaves no zero in it, so the comparison holds only if the
        // read ends the text itself, after a failure too.
        std::memset(text, 'z', sizeof text);
        EXPECT_EQ(GetPortString("P", "PrtQName", text), c.result);
        EXPECT_EQ(std::string(text), c.read);
        // The value P and the key P under Ports do not collide, because the registry keeps the
        // names of values and of subkeys apart.
        ASSERT_EQ(SetMonitorString(PORTS_SUBKEY, "P", c.text.c_str()), 0);
        EXPECT_EQ(GetMonitorString(PORTS_SUBKEY, "P", text), c.result);
        EXPECT_EQ(std::string(text), c.read);
    }
}

TEST_F(ConfigStore, TextsAreStoredWithoutTheirZeroAndReadEitherWay)
{
    ASSERT_EQ(SetMonitorString(CONFIG_SUBKEY, "SpoolDir", "C:\\Jobs"), 0);
    HKEY config;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MONITORS_KEY_PATH "\\" MONITOR_KEY_NAME "\\Config",
                            0, KEY_ALL_ACCESS, &config),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Without a data buffer the call reports only type and size. "C:\Jobs" has 7 characters, so a
    // size of 7 means that no closing zero was stored.
    ASSERT_EQ(RegQueryValueExA(config, "SpoolDir", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(size, 7u);
    // Here the zero is stored, 4 bytes for "abc", as other programs commonly write texts. It must
    // read back the same.
    ASSERT_EQ(RegSetValueExA(config, "Other", 0, REG_SZ, (const BYTE *)"abc", 4), ERROR_SUCCESS);
    RegCloseKey(config);
    char text[CONFIG_TEXT_SIZE];
    EXPECT_EQ(GetMonitorString(CONFIG_SUBKEY, "Other", text), 0);
    EXPECT_STREQ(text, "abc");
}

TEST_F(ConfigStore, NumbersReadWhateverTheirTypeWhenTheyFitFourBytes)
{
    ASSERT_EQ(CreatePortKey("P"), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            MONITORS_KEY_PATH "\\" MONITOR_KEY_NAME "\\Ports\\P", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The low byte comes first, so 0x34 0x12 reads as 0x1234. The eight-byte value is refused for
    // its size, although the number in it would be just 1.
    const BYTE two[2] = {0x34, 0x12};
    const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(key, "Short", 0, REG_BINARY, two, 2), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Long", 0, REG_BINARY, eight, 8), ERROR_SUCCESS);
    RegCloseKey(key);
    DWORD value = 7;
    EXPECT_EQ(GetPortDword("P", "Short", &value), 0);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(GetPortDword("P", "Long", &value), -1);
    EXPECT_EQ(GetPortDword("P", "Missing", &value), -1);
    ASSERT_EQ(SetPortDword("P", "SvrPort", 9100), 0);
    EXPECT_EQ(GetPortDword("P", "SvrPort", &value), 0);
    EXPECT_EQ(value, 9100u);
}

TEST_F(ConfigStore, PortKeysAreCreatedOnceAndDeletedOnce)
{
    EXPECT_EQ(CreatePortKey("P"), 0);
    ASSERT_EQ(SetPortString("P", "PrtQName", "lp"), 0);
    // The queue name read back below shows that the existing key kept its values.
    EXPECT_EQ(CreatePortKey("P"), -1) << "an existing key is reported, not replaced";
    char text[CONFIG_TEXT_SIZE];
    EXPECT_EQ(GetPortString("P", "PrtQName", text), 0);
    EXPECT_STREQ(text, "lp");
    EXPECT_EQ(DeletePortKey("P"), 0);
    EXPECT_EQ(DeletePortKey("P"), -1);
    EXPECT_EQ(GetPortString("P", "PrtQName", text), -1);
    // text still held "lp" from the read before, so the failed read must have emptied it.
    EXPECT_STREQ(text, "");
}

/* A port name whose key path does not fit 256 bytes is refused outright:
 * cutting the path would address another port's key. */
TEST_F(ConfigStore, APortNameTooLongForTheKeyPathIsRefusedNotCut)
{
    const std::string prefix = MONITORS_KEY_PATH "\\" MONITOR_KEY_NAME "\\Ports\\";
    // The prefix and this name make 255 characters, which with the closing zero just fill 256
    // bytes. The other name is one longer. As both consist of the same letter, cutting the longer
    // path would give exactly the shorter port's key, and the 3 stored there would become 2.
    const std::string fits(255 - prefix.size(), 'f');
    const std::string tooLong(256 - prefix.size(), 'f');
    EXPECT_EQ(CreatePortKey(fits.c_str()), 0);
    EXPECT_EQ(SetPortDword(fits.c_str(), "Protocol", 3), 0);
    EXPECT_EQ(CreatePortKey(tooLong.c_str()), -1);
    EXPECT_EQ(SetPortDword(tooLong.c_str(), "Protocol", 2), -1);
    DWORD value = 0;
    EXPECT_EQ(GetPortDword(fits.c_str(), "Protocol", &value), 0);
    EXPECT_EQ(value, 3u) << "the shorter port was not touched";
    EXPECT_EQ(DeletePortKey(tooLong.c_str()), -1);
    // Deleting by the name that is too long must not have removed the shorter port either.
    EXPECT_TRUE(KeyExists("Ports\\" + fits));
}

TEST_F(ConfigStore, EveryRegistryFailureIsMinusOneAndAnEmptyText)
{
    ASSERT_EQ(CreatePortKey("P"), 0);
    ASSERT_EQ(SetPortString("P", "PrtQName", "lp"), 0);
    // The first failure hits when the key is opened, the second only after it was opened, when the
    // value is read. Both must look the same to the caller.
    for (const char *call : {"RegOpenKeyExA", "RegQueryValueExA"}) {
        SCOPED_TRACE(call);
        PlatFaultSet(call, ERROR_ACCESS_DENIED, PLAT_FAULT_ALWAYS, 0);
        char text[CONFIG_TEXT_SIZE] = "stale";
        DWORD value = 5;
        EXPECT_EQ(GetPortString("P", "PrtQName", text), -1);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(GetMonitorDword(CONFIG_SUBKEY, "PortNum", &value), -1);
        // A failed number read leaves the caller's variable alone, so a default put there
        // beforehand survives; a failed text read empties the buffer instead.
        EXPECT_EQ(value, 5u);
        // The fault would otherwise last into the next round, where the open has to succeed for
        // the query to be reached.
        PlatFaultClear(call);
    }
    PlatFaultSet("RegSetValueExA", ERROR_ACCESS_DENIED, PLAT_FAULT_ALWAYS, 0);
    EXPECT_EQ(SetPortString("P", "PrtQName", "x"), -1);
    EXPECT_EQ(SetMonitorDword(CONFIG_SUBKEY, "PortNum", 700), -1);
    PlatFaultClear("RegSetValueExA");
    PlatFaultSet("RegCreateKeyExA", ERROR_ACCESS_DENIED, PLAT_FAULT_ALWAYS, 0);
    EXPECT_EQ(CreatePortKey("Q"), -1);
    PlatFaultClear("RegCreateKeyExA");
    PlatFaultSet("RegDeleteValueA", ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_EQ(DeleteMonitorValue(PORTS_SUBKEY, "P"), -1);
}
