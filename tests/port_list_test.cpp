/*
 * The port list and its table operations: EnumPorts' buffer layout and
 * size rules, OpenPort, ClosePort, removal, and the heap helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "tests/support/monitor.h"

namespace {

class PortListTest : public MonitorTest {
protected:
    // The values have to be in the registry before Initialize runs, because Initialize builds the
    // list from them, in this order. With no names it still succeeds and the list is empty. A
    // failed assertion leaves this helper alone; the test body goes on.
    void Load(std::initializer_list<const char *> names)
    {
        for (const char *name : names)
            ASSERT_TRUE(SetPortsValue(name, "host"));
        ASSERT_TRUE(Initialize());
    }

    BOOL Enum(DWORD level, LPBYTE buffer, DWORD size, DWORD *needed, DWORD *returned)
    {
        return table_.pfnEnumPorts(nullptr, level, buffer, size, needed, returned);
    }
};

} // namespace

TEST_F(PortListTest, Level1PacksStructuresFirstAndNamesDownFromTheEnd)
{
    Load({"A", "BB"});
    // Two structures, then two bytes for "A" and three for "BB", terminators included. With 8-byte
    // pointers that is 16 + 5 = 21, with no padding between structures and text.
    const DWORD exact = 2 * sizeof(PORT_INFO_1A) + 2 + 3;
    std::vector<BYTE> buffer(exact + 8, 0xCC); /* the tail is a canary */
    DWORD needed = 0, returned = 77;
    ASSERT_TRUE(Enum(1, buffer.data(), exact, &needed, &returned));
    EXPECT_EQ(needed, exact);
    EXPECT_EQ(returned, 2u);
    // The entries are copied out of the byte buffer before their members are read. The copied
    // pName pointers still point into the buffer, which is what the address checks rely on.
    PORT_INFO_1A first, second;
    std::memcpy(&first, buffer.data(), sizeof first);
    std::memcpy(&second, buffer.data() + sizeof first, sizeof second);
    EXPECT_EQ((BYTE *)first.pName, buffer.data() + exact - 2) << "first name ends the buffer";
    // "A" and its terminator take the last two bytes and "BB" the three before them, so the second
    // name starts 2 + 3 = 5 bytes from the end.
    EXPECT_EQ((BYTE *)second.pName, buffer.data() + exact - 5);
    EXPECT_STREQ(first.pName, "A");
    EXPECT_STREQ(second.pName, "BB");
    for (size_t i = exact; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], 0xCC) << "byte " << i << " past the buffer";
}

TEST_F(PortListTest, SizeRulesAcrossLevelsAndBuffers)
{
    Load({"A", "BB"});
    const DWORD exact1 = 2 * sizeof(PORT_INFO_1A) + 5;
    struct Case {
        const char *why;
        DWORD level;
        DWORD size;
        BOOL ok;
        DWORD error;
        DWORD needed;
        DWORD returned; /* 77: left untouched */
    } cases[] = {
        {"one byte short", 1, exact1 - 1, FALSE, ERROR_INSUFFICIENT_BUFFER, exact1, 77},
        {"no buffer at all", 1, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, exact1, 77},
        {"larger buffer", 1, exact1 + 40, TRUE, 0, exact1, 2},
        {"level 3 with ports", 3, 100, FALSE, ERROR_INVALID_LEVEL, 0, 0},
        {"level 0 with ports", 0, 100, FALSE, ERROR_INVALID_LEVEL, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        alignas(8) BYTE buffer[256];
        // Odd starting values show whether the call wrote to a counter. A short buffer sets needed
        // and leaves returned at 77; a bad level with ports sets both to 0.
        DWORD needed = 12345, returned = 77;
        SetLastError(0);
        EXPECT_EQ(Enum(c.level, c.size ? buffer : nullptr, c.size, &needed, &returned), c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(returned, c.returned);
    }
}

TEST_F(PortListTest, AnEmptyListSucceedsAtAnyLevelWithNothing)
{
    Load({});
    // Level 3 is refused when there are ports, yet it succeeds here: an empty list makes the level
    // irrelevant. The null buffer is no obstacle, as zero bytes are needed.
    for (DWORD level : {1u, 2u, 3u}) {
        DWORD needed = 9, returned = 9;
        EXPECT_TRUE(Enum(level, nullptr, 0, &needed, &returned)) << level;
        EXPECT_EQ(needed, 0u);
        EXPECT_EQ(returned, 0u);
    }
}

TEST_F(PortListTest, Level2GivesEveryPortTheMonitorsTextsAndWriteType)
{
    Load({"P1", "P2"});
    DWORD needed = 0, returned = 0;
    ASSERT_FALSE(Enum(2, nullptr, 0, &needed, &returned));
    const std::string monitor = "Ovrane TCP/IP Nimbrel Monitor";
    const std::string description = "Ovrane TCP/IP Nimbrel Port";
    // The monitor's texts are counted once per port, not once for the list. Name, texts and
    // terminators take 2 + 29 + 26 + 3 = 60 bytes, so with a 32-byte structure two ports need 2 *
    // 92 = 184.
    EXPECT_EQ(needed, 2 * (sizeof(PORT_INFO_2A) + 2 + monitor.size() + description.size() + 3));
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(Enum(2, buffer.data(), needed, &needed, &returned));
    ASSERT_EQ(returned, 2u);
    for (DWORD i = 0; i < 2; i++) {
        PORT_INFO_2A info;
        std::memcpy(&info, buffer.data() + i * sizeof info, sizeof info);
        EXPECT_STREQ(info.pPortName, i == 0 ? "P1" : "P2");
        EXPECT_EQ(info.pMonitorName, monitor);
        EXPECT_EQ(info.pDescription, description);
        EXPECT_EQ(info.fPortType, (DWORD)PORT_TYPE_WRITE);
        EXPECT_EQ(info.Reserved, 0u);
    }
}

/* Every buffer size from nothing to more than enough, at both levels, with
 * long names: nothing is ever written outside the caller's buffer. */
TEST_F(PortListTest, NeverWritesOutsideTheCallersBuffer)
{
    Load({"short", "a-rather-long-port-name-0123456789", "X:"});
    for (DWORD level : {1u, 2u}) {
        DWORD needed = 0, returned = 0;
        Enum(level, nullptr, 0, &needed, &returned);
        for (DWORD size = 0; size <= needed + 3; size++) {
            // Sixteen guard bytes stand on each side: the caller's buffer starts at index 16 and
            // the second guard at 16 + size. At size 0 the pointer is not null, but nothing may be
            // written through it.
            std::vector<BYTE> guard(size + 32, 0xA5);
            BYTE *buffer = guard.data() + 16;
            DWORD n = 0, r = 0;
            BOOL ok = Enum(level, buffer, size, &n, &r);
            EXPECT_EQ(ok, size >= needed) << "level " << level << " size " << size;
            for (size_t i = 0; i < 16; i++) {
                ASSERT_EQ(guard[i], 0xA5) << "before the buffer, size " << size;
                ASSERT_EQ(guard[16 + size + i], 0xA5) << "after the buffer, size " << size;
            }
        }
    }
}

TEST_F(PortListTest, OpenPortFindsByNameInAnyCaseAndAlwaysTheSameRecord)
{
    Load({"Lpd1:"});
    HANDLE first = nullptr, second = nullptr;
    char exact[] = "Lpd1:", other[] = "LPD1:";
    ASSERT_TRUE(table_.pfnOpenPort(exact, &first));
    ASSERT_TRUE(table_.pfnOpenPort(other, &second));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(((PortRecord *)first)->name, "Lpd1:");
    /* A later record of the same name in other letters is never the one found. */
    ASSERT_NE(CreatePortRecord("LPD1:"), nullptr);
    // CreatePortRecord accepts a name that is already listed, so two records match now. The search
    // gives the earlier one, and handles opened before and after the second record stay equal.
    EXPECT_EQ(FindPortRecord("lpd1:"), (PortRecord *)first);
    ASSERT_TRUE(table_.pfnOpenPort(other, &second));
    EXPECT_EQ(first, second);

    HANDLE untouched = (HANDLE)0x1234;
    char unknown[] = "nope";
    // A failed open keeps the caller's last error and handle as they were, for an unknown name and
    // for a null one.
    SetLastError(4242);
    EXPECT_FALSE(table_.pfnOpenPort(unknown, &untouched));
    EXPECT_FALSE(table_.pfnOpenPort(nullptr, &untouched));
    EXPECT_EQ(GetLastError(), 4242u);
    EXPECT_EQ(untouched, (HANDLE)0x1234);
}

TEST_F(PortListTest, ClosePortOnlyForgetsTheWriteHandle)
{
    Load({"A"});
    HANDLE port = nullptr;
    char name[] = "A";
    ASSERT_TRUE(table_.pfnOpenPort(name, &port));
    PortRecord *record = (PortRecord *)port;
    // 42 is just a recognizable value with no open file behind it. ClosePort puts
    // INVALID_HANDLE_VALUE back and leaves the record in the list, so the record can still be read
    // afterwards.
    record->handle = (HANDLE)42;
    EXPECT_TRUE(table_.pfnClosePort(port));
    EXPECT_EQ(record->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(PortNames(), "A");
}

TEST_F(PortListTest, RemovalKeepsTheRestInOrderAndDeletesTheRegistryEntries)
{
    // The cases unlink the head, the middle and the tail of the list. The lower-case "c" also
    // shows that removal matches names without case.
    struct Case {
        const char *removed;
        const char *left;
    } cases[] = {{"A", "B,C"}, {"B", "A,C"}, {"c", "A,B"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed);
        for (const char *name : {"A", "B", "C"}) {
            ASSERT_TRUE(SetPortsValue(name, "h"));
            ASSERT_TRUE(SetPortDwordValue(name, "Protocol", 1));
            if (FindPortRecord(name) == nullptr) {
                ASSERT_NE(CreatePortRecord(name), nullptr);
            }
        }
        EXPECT_EQ(RemovePortRecord(c.removed), 1);
        EXPECT_EQ(PortNames(), c.left);
        EXPECT_FALSE(ValueExists(PORTS_SUBKEY, c.removed));
        EXPECT_FALSE(KeyExists(std::string(PORTS_SUBKEY) + "\\" + c.removed));
        ASSERT_NE(CreatePortRecord(c.removed), nullptr); /* back, at the tail */
        // The list is emptied so that the next round can create A, B and C in that order again; a
        // leftover record would change the expected names.
        while (PortList != nullptr)
            RemovePortRecord(PortList->name);
    }
}

TEST_F(PortListTest, RemovingAnUnknownNameChangesNothingAnywhere)
{
    Load({"A"});
    // Written after Load, so the registry has these entries and the list does not. Removal has to
    // find a record before it touches the registry, or they would be deleted here.
    ASSERT_TRUE(SetPortsValue("ghost", "h"));
    ASSERT_TRUE(SetPortDwordValue("ghost", "Protocol", 1));
    EXPECT_EQ(RemovePortRecord("ghost"), 0);
    EXPECT_EQ(PortNames(), "A");
    EXPECT_TRUE(ValueExists(PORTS_SUBKEY, "ghost"));
    EXPECT_TRUE(KeyExists(std::string(PORTS_SUBKEY) + "\\ghost"));
}

TEST_F(PortListTest, RecordsStartEmptyAndFailCleanlyWithoutMemory)
{
    PortRecord *record = CreatePortRecord("fresh");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "fresh");
    EXPECT_EQ((void *)record->name, (void *)(record + 1)) << "the name lives behind the record";
    EXPECT_EQ(record->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(record->flags, 0);
    EXPECT_EQ(record->protocol, 0);
    EXPECT_EQ(record->docName[0], '\0');

    // The last two arguments say how many calls fail and how many pass first, so the next
    // GlobalAlloc fails once. No half-built record may be left in the list.
    PlatFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(CreatePortRecord("nomem"), nullptr);
    EXPECT_EQ(PortNames(), "fresh");

    EXPECT_EQ(DupString(nullptr), nullptr);
    LPSTR copy = DupString("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    GlobalFree(copy);
}

TEST_F(PortListTest, APortThatCannotBeAllocatedAtStartIsSkipped)
{
    ASSERT_TRUE(SetPortsValue("A", "h"));
    ASSERT_TRUE(SetPortsValue("B", "h"));
    ASSERT_TRUE(SetPortsValue("C", "h"));
    // One allocation passes and the second fails; it is B's because records are made in the order
    // of the values. Initialize still succeeds and goes on to C.
    PlatFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 1); /* B's record */
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(PortNames(), "A,C");
}

/* The byte figures of the port entries, written out: the 32-bit build
 * (OVNBR_M32) has the layout of the platform the monitor was made for, a
 * 4-byte level-1 entry and a 20-byte level-2 entry; a 64-bit build has
 * pointer-sized members.  Sizes EnumPorts reports follow from them. */
TEST_F(PortListTest, EntrySizesAndReportedSizesOfThisBuildsLayout)
{
    struct Layout {
        size_t pointer;
        size_t level1, level2;
        DWORD needed1; /* "A", "BB" */
        // A level-2 entry is three pointers and two DWORDs, 20 or 32 bytes, and each port adds 60
        // bytes of text: 2 * (20 + 60) = 160 or 2 * (32 + 60) = 184.
        DWORD needed2; /* "P1", "P2" with the monitor's two texts */
    } layouts[] = {
        {4, 4, 20, 13, 160},
        {8, 8, 32, 21, 184},
    };
    const Layout *layout = nullptr;
    for (const Layout &l : layouts)
        if (l.pointer == sizeof(void *))
            layout = &l;
    // A pointer size that is not in the table stops the test here, before layout is dereferenced.
    ASSERT_NE(nullptr, layout) << "a build with " << sizeof(void *) << "-byte pointers";
    RecordProperty("pointer_bytes", (int)sizeof(void *));
    EXPECT_EQ(layout->level1, sizeof(PORT_INFO_1A));
    EXPECT_EQ(layout->level2, sizeof(PORT_INFO_2A));

    Load({"A", "BB"});
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(Enum(1, nullptr, 0, &needed, &returned));
    EXPECT_EQ(layout->needed1, needed);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(Enum(1, buffer.data(), needed, &needed, &returned));
    PORT_INFO_1A second;
    std::memcpy(&second, buffer.data() + layout->level1, sizeof second);
    EXPECT_STREQ("BB", second.pName) << "the second entry starts " << layout->level1 << " bytes in";

    /* Level 2, with other ports: the list read again from the registry. */
    ASSERT_TRUE(RemovePortRecord("A") == 1 && RemovePortRecord("BB") == 1);
    // The records are made directly, so the reported size follows the list in memory without a
    // second Initialize.
    ASSERT_TRUE(CreatePortRecord("P1") != NULL && CreatePortRecord("P2") != NULL);
    EXPECT_FALSE(Enum(2, nullptr, 0, &needed, &returned));
    EXPECT_EQ(layout->needed2, needed);
}
