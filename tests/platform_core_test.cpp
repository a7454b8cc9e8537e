/*
 * The platform's core services: the clock (virtual and wrapping), fault
 * injection, text in the ANSI code page, modules, windows, machine names.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/support/machine.h"

using PlatformCore = MachineTest;

// The later timer is scheduled first, so the log order 1, 2 shows that due time decides who fires
// first, not the order of scheduling.
TEST_F(PlatformCore, VirtualSleepAdvancesTimeAtOnceAndTimersFireInOrder)
{
    std::vector<int> fired;
    // The callback gets only a pointer to its Mark, which leads it to the shared log. The three
    // marks and the log are locals that stay alive through the sleeps below.
    struct Mark {
        std::vector<int> *log;
        int value;
    } early{&fired, 1}, late{&fired, 2}, never{&fired, 3};
    auto mark = [](void *c) {
        Mark *m = static_cast<Mark *>(c);
        m->log->push_back(m->value);
    };
    PLAT_MS start = PlatClockNow();
    DWORD tick = GetTickCount();
    PlatClockSchedule(start + 5000, mark, &late);
    PlatClockSchedule(start + 1000, mark, &early);
    // Due at 2000, between the other two. If the cancel failed, the log would read 1, 3, 2.
    int cancelled = PlatClockSchedule(start + 2000, mark, &never);
    PlatClockCancel(cancelled);
    // 120 sleeps of 1000 ms move both clocks by 120000 ms, well past the last due time of 5000.
    for (int i = 0; i < 120; i++)
        Sleep(1000);
    EXPECT_EQ(PlatClockNow() - start, 120000u);
    EXPECT_EQ(GetTickCount() - tick, 120000u);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(PlatformCore, TheTickCountWrapsAfter32Bits)
{
    // Sets the counter 0x100 ms short of the wrap. The sleep of 0x200 uses 0x100 to reach zero and
    // leaves 0x100: 0xFFFFFF00 + 0x200 = 0x100000100, of which 32 bits are kept.
    PlatClockSetTick(0xFFFFFF00u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    Sleep(0x200);
    EXPECT_EQ(GetTickCount(), 0x100u);
}

TEST_F(PlatformCore, FaultsSkipThenFailForTheirCountAndAreCounted)
{
    // The third argument is how many calls fail, the fourth how many pass first. With 2 and 1,
    // call 1 succeeds, calls 2 and 3 fail, and calls 4 and 5 succeed again.
    PlatFaultSet("GlobalAlloc", ERROR_OUTOFMEMORY, 2, 1);
    std::vector<bool> failed;
    for (int i = 0; i < 5; i++) {
        void *block = GlobalAlloc(GPTR, 8);
        failed.push_back(block == nullptr);
        if (block == nullptr) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_OUTOFMEMORY);
        }
        // Runs with null on the two failed rounds. It comes after the last error has been read, so
        // it cannot disturb that check.
        GlobalFree(block);
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, true, true, false, false}));
    // The call counter includes calls that went through: 5 in total, 2 of them injected.
    EXPECT_EQ(PlatFaultCalls("GlobalAlloc"), 5);
    EXPECT_EQ(PlatFaultInjected("GlobalAlloc"), 2);

    // A value fault hands a number to whoever asks for it. 65537 does not fit in 16 bits, where it
    // would shrink to 1. The second query below shows that PLAT_FAULT_ALWAYS is not used up by the
    // first.
    PlatFaultSetValue("Answer", 65537, PLAT_FAULT_ALWAYS, 0);
    DWORD value = 0;
    EXPECT_TRUE(PlatFaultValue("Answer", &value));
    EXPECT_EQ(value, 65537u);
    EXPECT_TRUE(PlatFaultValue("Answer", &value));
    PlatFaultClear(nullptr);
    EXPECT_FALSE(PlatFaultValue("Answer", &value));
}

TEST_F(PlatformCore, LastErrorIsPerThread)
{
    SetLastError(5);
    // The join makes sure that 87 has been set before the check. A last error shared by the
    // process would then read 87 here instead of 5.
    std::thread other([] { SetLastError(87); });
    other.join();
    EXPECT_EQ(GetLastError(), 5u);
}

TEST_F(PlatformCore, CaseFoldingAndClassesFollowTheCodePage)
{
    struct Case {
        UINT codePage;
        const char *a, *b;
        bool equal;
    } cases[] = {
        {1252, "LPT1:", "lpt1:", true},
        {1252, "\xC9tude", "\xE9TUDE", true}, /* E acute folds in 1252 */
        {1252, "\xD7", "\xF7", false},        /* times and divide are not letters */
        {1252, "a", "ab", false},
        /* In 932 the second byte of a double-byte character is never
         * folded: 0x82 0x61 and 0x82 0x41 are different characters. */
        {932, "\x82\x61", "\x82\x41", false},
        {932, "ab", "AB", true},
    };
    for (const Case &c : cases) {
        // The code page is process state that the comparison reads, so it must be set before each
        // case.
        PlatSetCodePage(c.codePage);
        EXPECT_EQ(lstrcmpiA(c.a, c.b) == 0, c.equal) << c.codePage << " " << c.a << " " << c.b;
    }
    // The last case left 932 active. The checks from here on need 1252 again.
    PlatSetCodePage(1252);
    EXPECT_TRUE(IsCharAlphaA('\xE9'));
    EXPECT_FALSE(IsCharAlphaA('\xD7'));
    EXPECT_TRUE(IsCharAlphaNumericA('7'));
    EXPECT_FALSE(IsCharAlphaNumericA('-'));
    // CP_ACP follows the page set above: 0x82 is an ordinary character in 1252, but opens a
    // double-byte character in 932.
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_ACP, 0x82));
    PlatSetCodePage(932);
    EXPECT_TRUE(IsDBCSLeadByteEx(CP_ACP, 0x82));
    EXPECT_TRUE(IsDBCSLeadByteEx(CP_ACP, 0xE0));
    // 0xA0 lies in the gap between the two lead byte ranges of 932, 0x81 to 0x9F and 0xE0 to 0xFC.
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_ACP, 0xA0));
    EXPECT_TRUE(IsCharAlphaA('\xB1')) << "half-width katakana";
    EXPECT_FALSE(IsCharAlphaA('\x82')) << "a lone lead byte";
}

TEST_F(PlatformCore, BoundedFormattingCutsAndSaysSo)
{
    // Room for seven characters and the terminator. The eighth character of "12345678" is
    // therefore the one that gets cut.
    char buf[8];
    EXPECT_EQ(StringCchPrintfA(buf, sizeof buf, "%s", "1234567"), S_OK);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(StringCchPrintfA(buf, sizeof buf, "%s%d", "1234567", 8),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "1234567");
    // The limit is 4 although the buffer holds 8, so three characters and a terminator are
    // written. The append below starts from this "abc": 3 + 4 = 7 fits exactly, and one more
    // character does not.
    EXPECT_EQ(StringCchCopyA(buf, 4, "abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(StringCchCatA(buf, sizeof buf, "1234"), S_OK);
    EXPECT_STREQ(buf, "abc1234");
    EXPECT_EQ(StringCchCatA(buf, sizeof buf, "x"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "abc1234");
}

namespace {
INT_PTR Answer() { return 42; }
// The pair of nulls ends the table. A table with nothing else, like kEmpty, exports nothing.
const PLAT_EXPORT kFirst[] = {{"Answer", (FARPROC)Answer}, {nullptr, nullptr}};
const PLAT_EXPORT kEmpty[] = {{nullptr, nullptr}};
} // namespace

TEST_F(PlatformCore, BuiltinModulesLoadByNameAndCanBeReplaced)
{
    PlatRegisterBuiltinModule("TESTLIB.DLL", kFirst);
    HMODULE module = LoadLibraryA("testlib");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadLibraryA("TestLib.dll"), module);
    FARPROC proc = GetProcAddress(module, "Answer");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc(), 42);
    EXPECT_EQ(GetProcAddress(module, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    // Registering the same name again changes what the handle obtained earlier resolves to,
    // without another load.
    PlatRegisterBuiltinModule("TESTLIB.DLL", kEmpty);
    EXPECT_EQ(GetProcAddress(module, "Answer"), nullptr);
    EXPECT_EQ(LoadLibraryA("no-such-module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // The module is still registered, so this failure can come only from the fault: one call, none
    // skipped.
    PlatFaultSet("LoadLibraryA", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(LoadLibraryA("testlib"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(PlatformCore, WindowsAreFoundByTitleAndKeepWhatIsPostedToThem)
{
    HWND queue = PlatCreateWindow("PrintQueue", "Office Printer");
    // The child has the same title as its parent, so the search below must return the top-level
    // window and pass over the child.
    HWND child = PlatCreateChildWindow(queue, "Edit", "Office Printer", 410);
    EXPECT_EQ(FindWindowA(nullptr, "office printer"), queue) << "titles ignore case";
    EXPECT_EQ(FindWindowA(nullptr, "Office"), nullptr);
    ASSERT_TRUE(PostMessageA(queue, WM_KEYDOWN, VK_F5, 1));
    PLAT_POSTED posted[4];
    ASSERT_EQ(PlatWindowPosted(queue, posted, 4), 1);
    EXPECT_EQ(posted[0].message, (UINT)WM_KEYDOWN);
    EXPECT_EQ(posted[0].wParam, (WPARAM)VK_F5);
    EXPECT_EQ(posted[0].lParam, 1);
    EXPECT_EQ(GetWindowThreadProcessId(queue, nullptr), GetCurrentThreadId());
    // The call returns the previous value, 0 for a window whose user data was not set before.
    // Reading it back proves that 77 was stored.
    EXPECT_EQ(SetWindowLongPtrA(queue, GWLP_USERDATA, 77), 0);
    EXPECT_EQ(GetWindowLongPtrA(queue, GWLP_USERDATA), 77);
    ASSERT_TRUE(DestroyWindow(queue));
    EXPECT_FALSE(IsWindow(child)) << "children go with their parent";
    EXPECT_FALSE(PostMessageA(queue, WM_NULL, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(PlatformCore, ComputerAndUserNamesFollowWindowsSizeRules)
{
    PlatMachineSetComputerName("PRINTHOST");
    char buf[32];
    // Too small for the 9 characters. The failed call reports 10, the size needed with the
    // terminator, while the successful call reports 9, without it.
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameA(buf, &size));
    EXPECT_EQ(size, 10u);
    size = sizeof buf;
    ASSERT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_STREQ(buf, "PRINTHOST");
    EXPECT_EQ(size, 9u);
    PlatMachineSetUserName("alice");
    // The size is both input and output, so it is reset before each call. Unlike the computer
    // name, a user name's length counts the terminator on success: 5 + 1 = 6.
    size = sizeof buf;
    ASSERT_TRUE(GetUserNameA(buf, &size));
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(size, 6u);
    PlatMachineSetUserName(nullptr);
    size = sizeof buf;
    EXPECT_FALSE(GetUserNameA(buf, &size));
}
