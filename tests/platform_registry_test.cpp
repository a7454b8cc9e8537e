/*
 * The registry calls as the monitor meets them on Windows: create and open
 * with their disposition, sizes and ERROR_MORE_DATA, enumeration order and
 * its end, names compared without case but kept with it, deletion of values
 * and leaf keys, dead and foreign handles, access rights, fault injection
 * reaching every call, and calls from many threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/machine.h"

using RegistryApi = MachineTest;

namespace {

// Returns a handle that the caller has to close with RegCloseKey, since several tests end by
// expecting PlatRegistryOpenHandles to be 0. A failed create is recorded as a non-fatal failure
// that names the path, and the caller then goes on with the handle as it stands, null at the
// start.
HKEY CreateKey(HKEY parent, const char *path, DWORD *disposition = nullptr,
               REGSAM access = KEY_ALL_ACCESS)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                              &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
}

// Stores exactly text.size() bytes, so no terminator goes in: "abc" becomes a REG_SZ value of 3
// bytes, and the size checks below count on that. A null name sets the key's default value.
LONG SetText(HKEY key, const char *name, const std::string &text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)text.data(), (DWORD)text.size());
}

// Stores the four bytes of the number as they lie in memory, so 1023 reads back as FF 03 00 00.
// The status is returned rather than checked because some callers expect a refusal.
LONG SetDword(HKEY key, const char *name, DWORD number)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&number, sizeof number);
}

/* The value names of `key` in enumeration order. */
std::vector<std::string> ValueNames(HKEY key)
{
    std::vector<std::string> names;
    // The bound ends the loop even if the end of the enumeration is never reported. A status other
    // than success or ERROR_NO_MORE_ITEMS is recorded and the walk goes on to the next index.
    for (DWORD index = 0; index < 1000; index++) {
        char name[512];
        // The size goes in as the room offered and comes out as the name's length, so it has to be
        // set again for each index. Without that, a long name after a short one would be given too
        // little room. 512 bytes leave space for the 300-character name of the enumeration test.
        DWORD size = sizeof name;
        LONG status = RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // The string is built from the reported length and not from the terminator, so a wrong
        // length shows up when the lists are compared.
        names.push_back(std::string(name, size));
    }
    return names;
}

// The same walk as ValueNames, over subkeys. 256 bytes are enough for any key name the registry
// accepts here, 255 characters and a terminator. The handle needs read access, or each round
// records a failure.
std::vector<std::string> SubkeyNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD index = 0; index < 1000; index++) {
        char name[256];
        DWORD size = sizeof name;
        LONG status = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        names.push_back(std::string(name, size));
    }
    return names;
}

} // namespace

// The rows depend on their order. The first one makes three levels at once, which is why
// "SYSTEM\Print" later counts as an existing key, and the last one adds a level below what the
// first made.
TEST_F(RegistryApi, CreateReportsWhatItDidAndBuildsThePathAbove)
{
    struct Case {
        const char *why;
        const char *path;
        DWORD disposition;
    } cases[] = {
        {"new key with missing parents", "SYSTEM\\Print\\Monitors", REG_CREATED_NEW_KEY},
        {"same key again", "SYSTEM\\Print\\Monitors", REG_OPENED_EXISTING_KEY},
        {"same key in other case", "system\\PRINT\\monitors", REG_OPENED_EXISTING_KEY},
        {"a parent made on the way exists", "SYSTEM\\Print", REG_OPENED_EXISTING_KEY},
        {"trailing backslash names the same key", "SYSTEM\\Print\\", REG_OPENED_EXISTING_KEY},
        {"one more level", "SYSTEM\\Print\\Monitors\\Ports", REG_CREATED_NEW_KEY},
    };
    for (const Case &c : cases) {
        // Neither disposition has the value 0, so a call that leaves the output untouched fails
        // the comparison.
        DWORD disposition = 0;
        HKEY key = CreateKey(HKEY_LOCAL_MACHINE, c.path, &disposition);
        EXPECT_EQ(disposition, c.disposition) << c.why;
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << c.why;
    }
    HKEY print = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Print", 0, KEY_ALL_ACCESS, &print),
              ERROR_SUCCESS);
    // Exactly one subkey proves that the path in other case and the one with a trailing backslash
    // led to the same key and left no sibling beside it.
    EXPECT_EQ(SubkeyNames(print), (std::vector<std::string>{"Monitors"}));

    /* "" opens the same key again, through a new handle. */
    DWORD disposition = 0;
    HKEY again = CreateKey(print, "", &disposition);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    // Two handles on one key are distinct, so each has to be closed on its own.
    EXPECT_NE(again, print);
    EXPECT_EQ(SubkeyNames(again), (std::vector<std::string>{"Monitors"}));
    RegCloseKey(again);
    RegCloseKey(print);

    // The output starts out non-null so that the check after the call can tell that a failed open
    // writes null to it.
    HKEY missing = (HKEY)1;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    // All handles opened above are closed by now, so a count above 0 would mean that the failed
    // open, or one of the rows, left a handle behind.
    EXPECT_EQ(PlatRegistryOpenHandles(), 0u);
}

TEST_F(RegistryApi, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith)
{
    // The path creates two keys with mixed-case names, and both spellings are put to the test
    // further down: "Ports" is reopened as "PORTS", and "MyPort" has to be listed just as it was
    // written here.
    HKEY ports = CreateKey(HKEY_LOCAL_MACHINE, "Ports\\MyPort");
    ASSERT_EQ(SetText(ports, "PrtQName", "lp"), ERROR_SUCCESS);
    /* Set again under another case: replaces the data, keeps the name. */
    ASSERT_EQ(SetText(ports, "PRTQNAME", "queue"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(ports), (std::vector<std::string>{"PrtQName"}));
    char text[16] = {0};
    DWORD size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(ports, "prtqname", nullptr, nullptr, (LPBYTE)text, &size),
              ERROR_SUCCESS);
    // Reading under a third spelling gives the five bytes of the second write, so the two writes
    // of the value went to one place.
    EXPECT_EQ(std::string(text, size), "queue");
    RegCloseKey(ports);

    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "PORTS", 0, KEY_ALL_ACCESS, &root),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(root), (std::vector<std::string>{"MyPort"}));
    RegCloseKey(root);

    /* Letters beyond ASCII fold in the code page too (1252: E9 and C9). */
    RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "Caf\xE9"));
    HKEY upper = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "CAF\xC9", 0, KEY_READ, &upper), ERROR_SUCCESS);
    RegCloseKey(upper);
}

TEST_F(RegistryApi, QueryReportsSizesAndGivesTheDataBackExactlyAsStored)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    ASSERT_EQ(SetText(key, "Bare", "abc"), ERROR_SUCCESS);
    // The length of 4 takes in the literal's terminator. "Ended" therefore holds one byte more
    // than "Bare" with the same letters, and the rows below expect 4 and 3.
    ASSERT_EQ(RegSetValueExA(key, "Ended", 0, REG_SZ, (const BYTE *)"abc", 4), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Empty", ""), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "PortNum", 1023), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);

    // `offered` is the size passed in, while `type` and `size` are what the outputs hold after the
    // call. With ERROR_MORE_DATA they still give the type and the full size, for example 3 when 2
    // bytes were offered for "abc". For a missing value both keep what they held before, 0xEEEE
    // and 256.
    struct Case {
        const char *why;
        const char *name;
        bool withBuffer;
        DWORD offered;
        LONG status;
        DWORD type;
        DWORD size;
        std::string data;
    } cases[] = {
        {"size only, text without terminator", "Bare", false, 0, ERROR_SUCCESS, REG_SZ, 3, ""},
        {"buffer one byte short", "Bare", true, 2, ERROR_MORE_DATA, REG_SZ, 3, ""},
        {"buffer exactly the size: no terminator added", "Bare", true, 3, ERROR_SUCCESS, REG_SZ, 3, "abc"},
        {"large buffer", "Bare", true, 256, ERROR_SUCCESS, REG_SZ, 3, "abc"},
        {"terminator kept when stored", "Ended", true, 256, ERROR_SUCCESS, REG_SZ, 4, std::string("abc", 4)},
        {"empty text", "Empty", true, 256, ERROR_SUCCESS, REG_SZ, 0, ""},
        {"number", "PortNum", true, 4, ERROR_SUCCESS, REG_DWORD, 4, std::string("\xFF\x03\0\0", 4)},
        {"number into 2 bytes", "PortNum", true, 2, ERROR_MORE_DATA, REG_DWORD, 4, ""},
        {"default value through NULL", nullptr, true, 256, ERROR_SUCCESS, REG_SZ, 7, "default"},
        {"default value through \"\"", "", true, 256, ERROR_SUCCESS, REG_SZ, 7, "default"},
        {"missing value", "Nothing", true, 256, ERROR_FILE_NOT_FOUND, 0xEEEE, 256, ""},
    };
    for (const Case &c : cases) {
        BYTE buffer[256];
        // The fill makes each byte that the call writes visible, which the check behind the data
        // relies on.
        memset(buffer, 'x', sizeof buffer);
        DWORD type = 0xEEEE, size = c.offered;
        LONG status = RegQueryValueExA(key, c.name, nullptr, &type, c.withBuffer ? buffer : nullptr, &size);
        EXPECT_EQ(status, c.status) << c.why;
        EXPECT_EQ(type, c.type) << c.why;
        EXPECT_EQ(size, c.size) << c.why;
        // A size-only query succeeds too, with size 3 but no data, so success alone does not mean
        // that the buffer was filled.
        if (status == ERROR_SUCCESS && c.withBuffer) {
            EXPECT_EQ(std::string((char *)buffer, size), c.data) << c.why;
            // The largest size that comes back with success is 7, so the index stays inside the
            // 256 bytes. In the row that offers exactly 3 bytes, buffer[3] must still be 'x',
            // which shows that no terminator was added.
            EXPECT_EQ(buffer[size], 'x') << c.why << ": nothing written past the data";
        }
    }
    // Two argument errors: a data buffer without a size, which leaves its room unknown, and a
    // reserved argument that is not null. Both are refused although the value exists.
    DWORD size = 4;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExA(key, "Bare", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Bare", &reserved, nullptr, data, &size), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(RegistryApi, EnumerationFollowsCreationOrderAndReportsSizesAndItsEnd)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Ports");
    std::string longName(300, 'L');
    for (const char *name : {"One", "Two", "Three"})
        ASSERT_EQ(SetText(key, name, "host"), ERROR_SUCCESS);
    // The deletion closes the gap, so "Three" moves from index 2 to 1. The long name and "Four"
    // then take 2 and 3, and setting "One" again leaves it at 0. The table below uses these
    // indexes.
    ASSERT_EQ(RegDeleteValueA(key, "two"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, longName.c_str(), "far"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Four", "host"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "One", "set again keeps its place"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"One", "Three", longName, "Four"}));

    // `nameBuffer` counts the terminator, the size reported on success does not: "Three" needs 6
    // bytes and reports 5. When the name does not fit, or there is no such index, the size stays
    // as offered, so unlike a data size it does not tell how much room is needed.
    struct Case {
        const char *why;
        DWORD index;
        DWORD nameBuffer;
        LONG status;
        DWORD nameSizeAfter;
    } cases[] = {
        {"name fits with its terminator", 1, 6, ERROR_SUCCESS, 5},
        {"no room for the terminator", 1, 5, ERROR_MORE_DATA, 5},
        {"300-character name in 256", 2, 256, ERROR_MORE_DATA, 256},
        {"the value after a too-long one is still there", 3, 256, ERROR_SUCCESS, 4},
        {"past the last value", 4, 256, ERROR_NO_MORE_ITEMS, 256},
    };
    for (const Case &c : cases) {
        // The array is larger than any size the rows claim for it. The call goes by the claimed
        // size, so a short buffer can be tried without giving it a short array.
        char name[512];
        DWORD nameSize = c.nameBuffer;
        EXPECT_EQ(RegEnumValueA(key, c.index, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
                  c.status)
            << c.why;
        EXPECT_EQ(nameSize, c.nameSizeAfter) << c.why;
    }

    /* Data as with RegQueryValueExA: MORE_DATA tells the size, the name is
     * filled all the same. */
    char name[16];
    // Four bytes are too few for the 25 characters stored in "One", while the 16 bytes for the
    // name are plenty. The call therefore fails on the data alone.
    DWORD nameSize = sizeof name, type = 0, dataSize = 4;
    BYTE data[64];
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 25u);
    EXPECT_STREQ(name, "One");
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // Both sizes were changed by the call before, dataSize to 25, so they are set to the full
    // buffers again for the second try.
    nameSize = sizeof name;
    dataSize = sizeof data;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
    EXPECT_EQ(std::string((char *)data, dataSize), "set again keeps its place");
    nameSize = sizeof name;
    // The name buffer is not optional, even when its size is valid; the value's type and data may
    // be left out.
    EXPECT_EQ(RegEnumValueA(key, 0, nullptr, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);

    /* Subkeys: creation order, same sizes. */
    for (const char *sub : {"Zeta", "Alpha", "Mid"})
        RegCloseKey(CreateKey(key, sub));
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
    char keyName[8];
    // "Zeta" takes 5 bytes with its terminator, so an offer of 4 is one short, although the array
    // itself could hold it.
    DWORD keySize = 4;
    EXPECT_EQ(RegEnumKeyExA(key, 0, keyName, &keySize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(key);
}

TEST_F(RegistryApi, DeletingValuesAndLeafKeysAndWhatHandlesOnThemSee)
{
    HKEY ports = CreateKey(HKEY_LOCAL_MACHINE, "Ports");
    // This handle stays open while its key is deleted further down, and the checks on dead handles
    // all go through it.
    HKEY port = CreateKey(ports, "LPT9");
    ASSERT_EQ(SetDword(port, "Protocol", 1), ERROR_SUCCESS);
    // "Busy" is made on the way to "Child", so it has a subkey and cannot be deleted until the
    // child is gone. The two successful deletions below have to come in that order.
    RegCloseKey(CreateKey(ports, "Busy\\Child"));

    EXPECT_EQ(RegDeleteValueA(port, "Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(ports, "Busy"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKeyA(ports, "Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(ports, "Nothing\\Deeper"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED) << "the root stays";
    EXPECT_EQ(RegDeleteKeyA(ports, "Busy\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(ports, "busy"), ERROR_SUCCESS) << "a leaf now";

    // An open handle does not hold the deletion back. The key goes at once with its value, and
    // `port` from here on answers ERROR_KEY_DELETED rather than ERROR_INVALID_HANDLE.
    ASSERT_EQ(RegDeleteKeyA(ports, "lpt9"), ERROR_SUCCESS);
    DWORD size = 4, number = 0;
    EXPECT_EQ(RegQueryValueExA(port, "Protocol", nullptr, nullptr, (LPBYTE)&number, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(port, "Protocol", 2), ERROR_KEY_DELETED);
    /* A key of the same name made again is another key. */
    HKEY reborn = CreateKey(ports, "LPT9");
    // A handle belongs to the key it was opened on and not to the path, so making "LPT9" again
    // does not revive `port`. The new key also starts without the old "Protocol" value.
    EXPECT_EQ(SetDword(port, "Protocol", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(ValueNames(reborn), std::vector<std::string>{});
    EXPECT_EQ(RegCloseKey(port), ERROR_SUCCESS) << "a dead handle still closes";
    RegCloseKey(reborn);
    RegCloseKey(ports);
    EXPECT_EQ(PlatRegistryOpenHandles(), 0u);
}

TEST_F(RegistryApi, ClosedForeignAndNullHandlesAreInvalid)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    EXPECT_EQ(PlatRegistryOpenHandles(), 1u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(PlatRegistryOpenHandles(), 0u);
    // A closed handle, null and two numbers that no call here returned. No key is opened between
    // the close and the loop, so the closed value cannot have been handed out again in the
    // meantime.
    HKEY bad[] = {key, nullptr, (HKEY)(ULONG_PTR)0x1234, (HKEY)(ULONG_PTR)0x80000001u};
    for (HKEY handle : bad) {
        DWORD size = 0;
        HKEY sub = nullptr;
        EXPECT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(RegQueryValueExA(handle, "X", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetDword(handle, "X", 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegOpenKeyExA(handle, "", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
        // "Config" does exist below HKEY_LOCAL_MACHINE, but the handle is what gets judged: the
        // answer is ERROR_INVALID_HANDLE and not a missing key.
        EXPECT_EQ(RegDeleteKeyA(handle, "Config"), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "the predefined key never closes";
}

TEST_F(RegistryApi, AccessRightsOfTheHandleAreEnforced)
{
    RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "Config\\Existing"));
    // Both handles lead to the same key, and the rights belong to the handle. What `writer` stores
    // can be read through `reader`, but neither may do the other's work.
    HKEY reader = nullptr, writer = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Config", 0, KEY_READ, &reader), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Config", 0, KEY_WRITE, &writer), ERROR_SUCCESS);
    DWORD size = 0;
    char name[16];
    DWORD nameSize = sizeof name;
    HKEY sub = nullptr;

    // The write has to come first, so that the reader's query below finds a value and its refused
    // deletion concerns one that exists.
    EXPECT_EQ(SetDword(writer, "SeqNum", 7), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(reader, "SeqNum", 8), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(reader, "SeqNum"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExA(reader, "SeqNum", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    // Write access does not include reading. Even a query for the size alone is refused, and so
    // are both enumerations.
    EXPECT_EQ(RegQueryValueExA(writer, "SeqNum", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegEnumValueA(writer, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegEnumKeyExA(writer, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    // The same call needs the right to create only when the key is missing. "New" is refused,
    // while "Existing" below opens with success through the same read-only handle.
    EXPECT_EQ(RegCreateKeyExA(reader, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExA(reader, "Existing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS)
        << "opening an existing key creates nothing";
    RegCloseKey(sub);
    RegCloseKey(reader);
    RegCloseKey(writer);
}

TEST_F(RegistryApi, BadPathsAndOverlongNamesAreRefused)
{
    // Each length sits at a limit: a key name may have 255 characters and not 256, and a value
    // name of 16384 is one longer than the registry takes.
    std::string name255(255, 'k'), name256(256, 'k'), value16384(16384, 'v');
    struct Case {
        const char *why;
        std::string path;
        LONG status;
    } cases[] = {
        {"leading backslash", "\\Config", ERROR_BAD_PATHNAME},
        {"empty name inside", "Config\\\\Ports", ERROR_BAD_PATHNAME},
        {"255 characters", "Config\\" + name255, ERROR_SUCCESS},
        {"256 characters", "Config\\" + name256, ERROR_INVALID_PARAMETER},
    };
    // Only the row with 255 characters yields a key. After a refused path the handle is null, and
    // closing it merely returns ERROR_INVALID_HANDLE, which is ignored here.
    for (const Case &c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  c.status)
            << c.why;
        RegCloseKey(key);
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Config", 0, nullptr, 1 /* volatile */,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    EXPECT_EQ(SetText(key, value16384.c_str(), "x"), ERROR_INVALID_PARAMETER);
    // Null data is an error only when a size is claimed for it. With size 0 the value is stored
    // empty, as the next call shows.
    EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryApi, DoubleByteNamesKeepATrailByteThatLooksLikeABackslash)
{
    // The code page has to be set before the path is parsed, because it decides which bytes are
    // lead bytes. Split byte by byte, the path would end in two levels, "\x95" and "A", instead of
    // one name of three bytes.
    PlatSetCodePage(932);
    /* 0x95 0x5C is one character in code page 932: not a separator. */
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Ports\\\x95\x5C" "A");
    RegCloseKey(key);
    HKEY ports = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Ports", 0, KEY_READ, &ports), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(ports), (std::vector<std::string>{"\x95\x5C" "A"}));
    RegCloseKey(ports);
}

TEST_F(RegistryApi, AnInjectedFaultReachesEveryCallAndChangesNothing)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    ASSERT_EQ(SetDword(key, "SeqNum", 5), ERROR_SUCCESS);
    // The rows capture these variables by reference and share them, so they have to outlive the
    // table, and a row may find what an earlier one left in them.
    char name[16];
    DWORD nameSize = sizeof name, size = 4;
    DWORD number = 0;
    HKEY out = nullptr;
    struct Case {
        const char *call;
        std::function<LONG()> run;
    } cases[] = {
        {"RegOpenKeyExA", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Config", 0, KEY_READ, &out); }},
        {"RegCreateKeyExA", [&] { return RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); }},
        {"RegEnumValueA", [&] { return RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr); }},
        {"RegEnumKeyExA", [&] { return RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr); }},
        {"RegQueryValueExA", [&] { return RegQueryValueExA(key, "SeqNum", nullptr, nullptr, (LPBYTE)&number, &size); }},
        {"RegSetValueExA", [&] { return SetDword(key, "SeqNum", 6); }},
        {"RegDeleteValueA", [&] { return RegDeleteValueA(key, "SeqNum"); }},
        {"RegDeleteKeyA", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Config"); }},
        {"RegCloseKey", [&] { return RegCloseKey(key); }},
    };
    for (const Case &c : cases) {
        // Clearing first leaves just the row's own fault set, so an ERROR_BUSY can come only from
        // the call named in it.
        PlatFaultClear(nullptr);
        PlatFaultSet(c.call, ERROR_BUSY, 1, 0);
        // Without the fault these calls would do real work: set 6, delete the value, delete the
        // key, close the handle. A fault raised after the work instead of before it would break
        // later rows or the checks at the end.
        EXPECT_EQ(c.run(), ERROR_BUSY) << c.call;
        EXPECT_EQ(PlatFaultInjected(c.call), 1) << c.call;
    }
    PlatFaultClear(nullptr);
    // What is left proves that nothing happened: the number is 5 and not 6, there is no subkey
    // "New", and one handle is open, so the failed open and create made none and the failed close
    // kept `key` usable.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "SeqNum", nullptr, nullptr, (LPBYTE)&number, &size), ERROR_SUCCESS);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(SubkeyNames(key), std::vector<std::string>{});
    EXPECT_EQ(PlatRegistryOpenHandles(), 1u);
    RegCloseKey(key);
}

TEST_F(RegistryApi, ManyThreadsAtOnceLoseNoValueAndLeakNoHandle)
{
    const int kThreads = 4, kValues = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value, because the loop goes on changing its variable
        // while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; i++) {
                // Each thread has a key of its own below the shared parent "Ports" and opens and
                // closes it for every value. That makes 400 rounds in all, the first of which
                // compete to create the parent.
                std::string port = "Ports\\P" + std::to_string(t);
                HKEY key = nullptr;
                // A failed create is not reported from the thread. It skips one value, which then
                // shows up as a count below 100 after the join.
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, port.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS)
                    continue;
                SetDword(key, ("V" + std::to_string(i)).c_str(), (DWORD)(t * 1000 + i));
                RegCloseKey(key);
            }
        });
    }
    // The threads have to be finished before handles and values are counted, or the count would
    // catch handles still in use.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(PlatRegistryOpenHandles(), 0u);
    for (int t = 0; t < kThreads; t++) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Ports\\P" + std::to_string(t)).c_str(), 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key).size(), (size_t)kValues);
        DWORD number = 0, size = 4;
        EXPECT_EQ(RegQueryValueExA(key, "V42", nullptr, nullptr, (LPBYTE)&number, &size), ERROR_SUCCESS);
        // The number holds both thread and index, so a value that landed in another thread's key
        // would show: thread 3 has to find 3042 under "V42".
        EXPECT_EQ(number, (DWORD)(t * 1000 + 42));
        RegCloseKey(key);
    }
}

/* A key with more values and subkeys than are searched one by one: every
 * name is found in any case after adds, deletes and adds again, the data
 * is the latest, a deleted name is gone, and no name is stored twice. */
TEST_F(RegistryApi, ManySiblingsAreFoundAfterAddsAndDeletesInAnyOrder)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many");
    ASSERT_NE(key, nullptr);
    const int kMany = 40;
    auto name = [](const char *stem, int i) { return stem + std::to_string(i); };
    for (int i = 0; i < kMany; i++) {
        ASSERT_EQ(SetDword(key, name("Value", i).c_str(), (DWORD)i), ERROR_SUCCESS);
        HKEY sub = CreateKey(key, name("Key", i).c_str());
        RegCloseKey(sub);
    }
    /* Every third one goes; half of those come back under another case. */
    for (int i = 0; i < kMany; i += 3) {
        // Deletion uses another case than creation did, so it must find the entry by its folded
        // name. The indexes are 0, 3 and so on up to 39, which takes 14 values and 14 keys away.
        ASSERT_EQ(RegDeleteValueA(key, name("VALUE", i).c_str()), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyA(key, name("key", i).c_str()), ERROR_SUCCESS);
    }
    // Multiples of 6 are multiples of 3 as well, so these seven names, 0 to 36, were all deleted
    // just before. Their data is now 1000 + i, which tells the new value from the old one.
    for (int i = 0; i < kMany; i += 6) {
        ASSERT_EQ(SetDword(key, name("value", i).c_str(), (DWORD)(1000 + i)), ERROR_SUCCESS);
        HKEY sub = CreateKey(key, name("KEY", i).c_str());
        RegCloseKey(sub);
    }
    for (int i = 0; i < kMany; i++) {
        SCOPED_TRACE(i);
        // Gone for good are the multiples of 3 that are not multiples of 6, such as 3, 9 and 39.
        bool gone = i % 3 == 0 && i % 6 != 0;
        DWORD number = 0, size = sizeof number;
        LONG status = RegQueryValueExA(key, name("vAlUe", i).c_str(), nullptr, nullptr,
                                       (BYTE *)&number, &size);
        HKEY sub = nullptr;
        LONG opened = RegOpenKeyExA(key, name("kEy", i).c_str(), 0, KEY_READ, &sub);
        if (gone) {
            EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(opened, ERROR_FILE_NOT_FOUND);
            continue;
        }
        EXPECT_EQ(status, ERROR_SUCCESS);
        // Index 12 was added again and must give 1012, while 13 was never touched and gives 13. An
        // old entry found instead of the new one would give 12.
        EXPECT_EQ(number, (DWORD)(i % 6 == 0 ? 1000 + i : i));
        EXPECT_EQ(opened, ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    // The integer divisions round up: (40 + 2) / 3 = 14 deleted and (40 + 5) / 6 = 7 added again,
    // so 40 - 14 + 7 = 33 names remain. A name stored twice would raise the count even though each
    // lookup above succeeds.
    int kept = kMany - (kMany + 2) / 3 + (kMany + 5) / 6;
    EXPECT_EQ((int)ValueNames(key).size(), kept);
    EXPECT_EQ((int)SubkeyNames(key).size(), kept);
    RegCloseKey(key);
}
