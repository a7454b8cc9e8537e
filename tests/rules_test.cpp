/*
 * Port name and address rules, as tables of what a user might type.  The
 * spooler's port list comes from a stand-in "SPOOLSS.DLL" whose EnumPortsA
 * answers from a list the test sets.  Several cases rely on the spooler
 * library not being loaded yet, as in a new process (once loaded, it stays
 * loaded; tests/main.cpp releases it before every test).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/printmon.h"
#include "platform/text.h"
#include "ui/rules.h"

namespace {

// The tests and FakeEnumPortsA share this list without a lock. A test changes it only while no
// other thread is checking names; the eight threads of the loading test only read it.
std::vector<std::string> g_ports;
DWORD g_firstCallError = 0;  // the size query fails with this error
bool g_secondCallFails = false;
// Atomic because ThreadsCheckingAtOnceLoadTheLibraryOnce enters the fake from eight threads. The
// count also tells the fake whether it is answering the size query (1) or the fill (2), so it must
// go back to 0 before each check that injects a failure.
std::atomic<int> g_enumCalls{0};

// Plays both halves of the EnumPorts protocol: a call with no buffer or one too small fails but
// reports the bytes needed, and a second call with that much room gets the records.
BOOL WINAPI FakeEnumPortsA(LPSTR serverName, DWORD level, LPBYTE ports, DWORD size,
                           LPDWORD needed, LPDWORD returned)
{
    int call = ++g_enumCalls;
    *returned = 0;
    if (call == 1 && g_firstCallError != 0) {
        SetLastError(g_firstCallError);
        return FALSE;
    }
    if (call == 2 && g_secondCallFails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Room for the records plus each name with its terminator: for {"LPT", "LPT1:"} that is two
    // PORT_INFO_1A and 4 + 6 bytes of text.
    DWORD bytes = (DWORD)(g_ports.size() * sizeof(PORT_INFO_1A));
    for (const std::string &p : g_ports)
        bytes += (DWORD)p.size() + 1;
    *needed = bytes;
    // With nothing to list, even the size query succeeds, with 0 bytes needed and 0 ports
    // returned. The caller must take that as an empty list, not wait for
    // ERROR_INSUFFICIENT_BUFFER.
    if (g_ports.empty())
        return TRUE;
    if (ports == NULL || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    PORT_INFO_1A *info = (PORT_INFO_1A *)ports;
    // The names are packed behind the last record, so each pName points into the caller's own
    // buffer and is valid only as long as that buffer.
    char *text = (char *)ports + g_ports.size() * sizeof(PORT_INFO_1A);
    for (size_t i = 0; i < g_ports.size(); i++) {
        memcpy(text, g_ports[i].c_str(), g_ports[i].size() + 1);
        info[i].pName = text;
        text += g_ports[i].size() + 1;
    }
    *returned = (DWORD)g_ports.size();
    return TRUE;
}

const PLAT_EXPORT kSpoolss[] = {
    {"EnumPortsA", (FARPROC)FakeEnumPortsA},
    {NULL, NULL},
};

class RulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlatFaultClear(NULL);
        PlatSetCodePage(1252);
        PlatRegisterBuiltinModule("SPOOLSS.DLL", kSpoolss);
        g_ports = {"LPT1:"};
        g_firstCallError = 0;
        g_secondCallFails = false;
        g_enumCalls = 0;
    }
    // The code page is not part of the fixture object, so a test that switched to 932 would
    // otherwise pass it on to whatever runs next.
    void TearDown() override { PlatSetCodePage(1252); }

    // Restarts the call count so that the failure switches hit this check's own size query or
    // fill, however many checks the test made before.
    int Clash(const char *name, DWORD *error = NULL)
    {
        g_enumCalls = 0;
        DWORD ignored;
        return CheckPortNameClash(NULL, name, error != NULL ? error : &ignored);
    }
};

// The check must step by characters, not bytes. In 932 the byte 0x83 leads a pair, so "\x83\x5c"
// is one character, and in "\x83\x5c\\" only the third byte is a real backslash. A lead byte at
// the end has no partner, and skipping two bytes there would run past the terminator.
TEST_F(RulesTest, PortNamesRefuseOnlyABackslashOutsideDoubleByteCharacters)
{
    struct Case {
        const char *why;
        UINT codePage;
        const char *name;
        BOOL allowed;
    } cases[] = {
        {"plain", 1252, "IP_10.0.0.5", TRUE},
        {"blank and colon are allowed", 1252, "My Port: 1", TRUE},
        {"empty", 1252, "", TRUE},
        {"backslash", 1252, "a\\b", FALSE},
        {"backslash alone", 1252, "\\", FALSE},
        {"a slash is no path separator here", 1252, "a/b", TRUE},
        {"trail byte 0x5C of a double-byte character", 932, "\x83\x5c", TRUE},
        {"a real backslash after a double-byte character", 932, "\x83\x5c\\", FALSE},
        {"the same bytes are two characters in 1252", 1252, "\x83\x5c", FALSE},
        {"a lead byte at the end passes nothing over", 932, "ab\x83", TRUE},
        {"a line break would end an LPD command line", 1252, "lp\nx", FALSE},
        {"nor any other control character", 1252, "lp\tx", FALSE},
        {"DEL is a control character too", 1252, "lp\x7f", FALSE},
        {"high bytes are characters of the code page", 1252, "caf\xe9", TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatSetCodePage(c.codePage);
        EXPECT_EQ(c.allowed, IsPortNameTextAllowed(c.name));
    }
}

// Equal names give SAME, and a name that begins the other gives OVERLAP, whichever of the two is
// longer. The search stops at the first port that matches either way: with {"LPT1:", "LPT"} the
// name "LPT" is an OVERLAP, although an equal name follows.
TEST_F(RulesTest, NameClashComparesPrefixesIgnoringCase)
{
    struct Case {
        const char *why;
        std::vector<std::string> ports;
        const char *name;
        int expected;
    } cases[] = {
        {"same name in other case", {"LPT1:"}, "lpt1:", PORT_CLASH_SAME},
        {"new name is the start of a port", {"LPT1:"}, "LPT", PORT_CLASH_OVERLAP},
        {"a port is the start of the new name", {"LPT1:"}, "LPT1:X", PORT_CLASH_OVERLAP},
        {"unrelated", {"LPT1:"}, "PRN", PORT_CLASH_NONE},
        {"empty name against any named port", {"LPT1:"}, "", PORT_CLASH_OVERLAP},
        {"the spooler's first match decides", {"LPT", "LPT1:"}, "LPT", PORT_CLASH_SAME},
        {"first match is an overlap", {"LPT1:", "LPT"}, "LPT", PORT_CLASH_OVERLAP},
        {"this monitor's ports count too", {"LPT1:", "COM1:", "FILE:", "IP_10.0.0.5"},
         "ip_10.0.0.5", PORT_CLASH_SAME},
        {"after the others", {"LPT1:", "COM1:", "FILE:", "IP_10.0.0.5"}, "IP_10.0.0.6",
         PORT_CLASH_NONE},
        {"no ports at all", {}, "LPT1:", PORT_CLASH_NONE},
        {"no ports, empty name", {}, "", PORT_CLASH_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        g_ports = c.ports;
        // Starts at a value no case expects, so a 0 afterwards shows that the check wrote it.
        DWORD error = 99;
        EXPECT_EQ(c.expected, Clash(c.name, &error));
        EXPECT_EQ(0u, error);
    }
}

// When the list cannot be read, the name counts as taken. "PRN" clashes with nothing in the list,
// so SAME can come only from the failure: of the size query, of the fill, then of the memory for
// the buffer.
TEST_F(RulesTest, NameClashTakesAnUnreadablePortListAsTheSameName)
{
    g_firstCallError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(PORT_CLASH_SAME, Clash("PRN"));
    g_firstCallError = 0;
    g_secondCallFails = true;
    EXPECT_EQ(PORT_CLASH_SAME, Clash("PRN"));
    g_secondCallFails = false;
    PlatFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(PORT_CLASH_SAME, Clash("PRN"));
    EXPECT_EQ(PORT_CLASH_NONE, Clash("PRN")) << "the next call has memory again";
}

// Unlike an unreadable list, a library that does not load gives NONE with a nonzero error. A
// caller must therefore look at the error before it takes NONE to mean that the name is free.
TEST_F(RulesTest, FailedLibraryLoadGivesNoClashWithTheErrorAndIsRetried)
{
    PlatFaultSet("LoadLibraryA", ERROR_MOD_NOT_FOUND, 1, 0);
    DWORD error = 0;
    EXPECT_EQ(PORT_CLASH_NONE, Clash("LPT1:", &error));
    EXPECT_EQ((DWORD)ERROR_MOD_NOT_FOUND, error);
    EXPECT_EQ(0, g_enumCalls.load());
    EXPECT_EQ(PORT_CLASH_SAME, Clash("LPT1:", &error)) << "loaded on the next call";
    EXPECT_EQ(0u, error);
    // The failed attempt counts as well: one that failed and one that worked. The third check
    // below adds none.
    EXPECT_EQ(2, PlatFaultCalls("LoadLibraryA"));
    EXPECT_EQ(PORT_CLASH_SAME, Clash("LPT1:", &error));
    EXPECT_EQ(2, PlatFaultCalls("LoadLibraryA")) << "kept once loaded";
}

TEST_F(RulesTest, MissingEnumPortsReleasesTheLibraryAndIsRetried)
{
    PlatFaultSet("GetProcAddress", ERROR_PROC_NOT_FOUND, 1, 0);
    DWORD error = 0;
    EXPECT_EQ(PORT_CLASH_NONE, Clash("LPT1:", &error));
    EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, error);
    EXPECT_EQ(PORT_CLASH_SAME, Clash("LPT1:", &error));
    EXPECT_EQ(0u, error);
    // The first check loaded the library but did not find the function. Had it kept the handle,
    // the second check would not load again and the count would be 1.
    EXPECT_EQ(2, PlatFaultCalls("LoadLibraryA")) << "the handle was forgotten";
}

// The threads call CheckPortNameClash directly, since Clash would reset the shared call count
// under the others. They tally into an atomic, and the main thread does the expecting after the
// joins.
TEST_F(RulesTest, ThreadsCheckingAtOnceLoadTheLibraryOnce)
{
    std::atomic<bool> go{false};
    std::atomic<int> same{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&]() {
            // Holds the threads until all eight exist, so that their first checks overlap while
            // the library is still unloaded.
            while (!go)
                std::this_thread::yield();
            DWORD error = 0;
            if (CheckPortNameClash(NULL, "LPT1:", &error) == PORT_CLASH_SAME && error == 0)
                same++;
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(8, same.load());
    EXPECT_EQ(1, PlatFaultCalls("LoadLibraryA"));
}

TEST_F(RulesTest, SplitAddressAtTheFirstColon)
{
    struct Case {
        const char *text;
        const char *host;
        const char *queue;
    } cases[] = {
        {"host1", "host1", ""},      {"host1:lp", "host1", "lp"}, {"host1:", "host1", ""},
        {":lp", "", "lp"},           {"a:b:c", "a", "b:c"},       {"", "", ""},
        {"10.0.0.1:PASSTHRU", "10.0.0.1", "PASSTHRU"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand so that an output left unwritten shows: for "host1" the queue must
        // become empty, not stay "junk".
        char host[RULES_TEXT_SIZE] = "junk";
        char queue[RULES_TEXT_SIZE] = "junk";
        SplitAddress(c.text, host, queue);
        EXPECT_STREQ(c.host, host);
        EXPECT_STREQ(c.queue, queue);
    }
    // The longest text the field gives, with the colon last.
    std::string longest(254, 'h');
    longest += ":";
    char host[RULES_TEXT_SIZE];
    char queue[RULES_TEXT_SIZE];
    SplitAddress(longest.c_str(), host, queue);
    EXPECT_EQ(std::string(254, 'h'), host);
    EXPECT_STREQ("", queue);
}

// The fourth row holds all sixteen signs. A colon is refused, so "host:queue" must go through
// SplitAddress first; empty text passes, so this check alone does not ensure that there is an
// address.
TEST_F(RulesTest, AddressTextTakesLettersDigitsAndTheSixteenSigns)
{
    struct Case {
        const char *text;
        BOOL allowed;
    } cases[] = {
        {"print-srv_2", TRUE}, {"lp{1}", TRUE}, {"", TRUE},
        {"!#$@%&'()-.^_{}~", TRUE},
        {"caf\xe9", TRUE}, // an accented letter of the code page
        {"a b", FALSE}, {"a:b", FALSE}, {"a/b", FALSE}, {"a\\b", FALSE}, {"a,b", FALSE},
        {"a+b", FALSE}, {"a\nb", FALSE}, {"a\tb", FALSE}, {"a\"b", FALSE}, {"a*b", FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.allowed, IsAddressTextAllowed(c.text));
    }
}

// The dots are checked apart from inet_addr because that also takes short forms such as "10.0.1".
// It reads a part with a leading zero as octal, too: "010" passes here but means 8 unless
// NormalizeDottedAddress has rewritten it as 10.
TEST_F(RulesTest, DottedAddressNeedsThreeSingleDotsThatInetAddrAccepts)
{
    struct Case {
        const char *text;
        BOOL dotted;
    } cases[] = {
        {"10.0.0.1", TRUE},
        {"192.168.001.010", TRUE},
        {"0x0A.0.0.1", TRUE}, // inet_addr reads hexadecimal parts
        {".10.0.0.1", FALSE},
        {"10.0.0.1.", FALSE},
        {"10..0.1", FALSE},
        {"10.0.1", FALSE},
        {"10.0.0.1.5", FALSE},
        {"255.255.255.255", FALSE}, // inet_addr cannot tell it from an error
        {"256.0.0.1", FALSE},
        {"a.b.c.d", FALSE},
        {"printer.example.com", FALSE},
        {"", FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.dotted, IsDottedAddress(c.text));
    }
}

// Only the last three characters of a part count: "0001" is read as "001" and gives 1, "12345"
// gives 345. Text that does not qualify must come back unchanged, so each row also compares the
// text after a refusal.
TEST_F(RulesTest, NormalizeReadsEveryPartAsDecimal)
{
    struct Case {
        const char *text;
        BOOL rewritten;
        const char *after;
    } cases[] = {
        {"192.168.001.010", TRUE, "192.168.1.10"},
        {"010.000.000.001", TRUE, "10.0.0.1"},
        {"0001.0002.0003.0004", TRUE, "1.2.3.4"}, // last three characters of a part
        {"12345.1.1.1", TRUE, "345.1.1.1"},
        {"1.2.3.4", TRUE, "1.2.3.4"},
        {"999.1.1.1", TRUE, "999.1.1.1"}, // inet_addr judges the value later
        {"0x0A.0.0.1", FALSE, "0x0A.0.0.1"}, // a letter
        {"1.2.34", FALSE, "1.2.34"},           // shorter than 7
        {"1..2.3.4", FALSE, "1..2.3.4"},       // an empty part
        {"1.2.3.4 ", FALSE, "1.2.3.4 "},       // neither letter nor digit
        {"1.2.3-4", FALSE, "1.2.3-4"},
        {"1234567", FALSE, "1234567"},         // no dots
        {"1.2.345", FALSE, "1.2.345"},         // three parts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char text[RULES_TEXT_SIZE];
        // The function rewrites its argument in place, so it needs a writable copy, not the
        // literal.
        strcpy(text, c.text);
        EXPECT_EQ(c.rewritten, NormalizeDottedAddress(text));
        EXPECT_STREQ(c.after, text);
    }
}

TEST_F(RulesTest, NormalizeHandlesTheLongestFieldText)
{
    // The first part is 248 zeros and a "1", 249 characters long. Its last three, "001", give 1,
    // so the result shrinks to seven characters.
    std::string digits(248, '0'); // 255 characters in all
    std::string text = digits + "1.2.3.4";
    char buffer[RULES_TEXT_SIZE];
    ASSERT_LT(text.size(), sizeof buffer);
    strcpy(buffer, text.c_str());
    EXPECT_TRUE(NormalizeDottedAddress(buffer));
    EXPECT_STREQ("1.2.3.4", buffer);
}

} // namespace
