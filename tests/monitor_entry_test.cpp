/*
 * The monitor's entry: attach, InitializeMonitorEx (keys, port loading,
 * table, Winsock), the protocol dispatch, and the module as the spooler
 * loads it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <cstring>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "ui/ports.h"
#include "tests/support/monitor.h"

using MonitorEntry = MonitorTest;

TEST_F(MonitorEntry, FirstStartCreatesBothKeysLoadsNothingAndFillsTheTable)
{
    // With a Ports key already there, the check after Initialize would pass even if the start had
    // created nothing.
    ASSERT_FALSE(KeyExists(PORTS_SUBKEY));
    EXPECT_TRUE(Initialize());
    EXPECT_TRUE(KeyExists(PORTS_SUBKEY));
    EXPECT_TRUE(KeyExists(CONFIG_SUBKEY));
    EXPECT_EQ(PortNames(), "");
    // No call at all shows that the empty list comes from skipping the enumeration, not from
    // enumerating a key without values.
    EXPECT_EQ(PlatFaultCalls("RegEnumValueA"), 0) << "a new Ports key is not enumerated";
    EXPECT_EQ(table_.pfnOpenPortEx, nullptr);
    /* Each slot holds its own operation: the spooler calls them by place. */
    struct Slot {
        // The function pointers are cast to void * so that operations with different signatures
        // fit in one array. held is what Initialize stored in the table, expected the function
        // linked into this test.
        const char *name;
        void *held, *expected;
    } slots[] = {
        {"EnumPorts", (void *)table_.pfnEnumPorts, (void *)EnumPorts},
        {"OpenPort", (void *)table_.pfnOpenPort, (void *)OpenPort},
        {"StartDocPort", (void *)table_.pfnStartDocPort, (void *)DispatchStartDocPort},
        {"WritePort", (void *)table_.pfnWritePort, (void *)DispatchWritePort},
        {"ReadPort", (void *)table_.pfnReadPort, (void *)DispatchReadPort},
        {"EndDocPort", (void *)table_.pfnEndDocPort, (void *)DispatchEndDocPort},
        {"ClosePort", (void *)table_.pfnClosePort, (void *)ClosePort},
        {"AddPort", (void *)table_.pfnAddPort, (void *)AddPort},
        {"ConfigurePort", (void *)table_.pfnConfigurePort, (void *)ConfigurePort},
        {"DeletePort", (void *)table_.pfnDeletePort, (void *)DeletePort},
        {"GetPrinterDataFromPort", (void *)table_.pfnGetPrinterDataFromPort,
         (void *)DispatchGetPrinterDataFromPort},
        {"SetPortTimeOuts", (void *)table_.pfnSetPortTimeOuts, (void *)DispatchSetPortTimeOuts},
    };
    // Comparing addresses catches two operations stored in each other's slots, which a test for
    // non-null slots would let through.
    for (const Slot &slot : slots)
        EXPECT_EQ(slot.held, slot.expected) << slot.name;
}

TEST_F(MonitorEntry, StartSweepsTheStaleJobFilesOfAnEarlierRun)
{
    const std::string stale = HostPath("drives/c/WINDOWS/Spool/Printers/OVNBR007.dtf");
    // Opening for writing and closing at once leaves an empty file, so the sweep has only the
    // file's name and place to go by.
    FILE *file = std::fopen(stale.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_TRUE(Initialize());
    // access returns 0 while the file exists, so any other result here means it is gone.
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "left behind by a run that ended mid-document";
}

TEST_F(MonitorEntry, LoadsOneRecordPerPortsValueInEnumerationOrder)
{
    ASSERT_TRUE(SetPortsValue("A", "host-a"));
    ASSERT_TRUE(SetPortsValue("B", "host-b"));
    ASSERT_TRUE(SetPortDwordValue("B", "Protocol", 2)); /* a subkey adds no record */
    ASSERT_TRUE(SetPortDwordValue("Z", "Protocol", 2)); /* neither does a lone one */
    // C is stored after the two subkeys, so a loader that let them add a record or end its loop
    // would show it in the list.
    ASSERT_TRUE(SetPortsValue("C", "host-c"));
    EXPECT_TRUE(Initialize());
    EXPECT_EQ(PortNames(), "A,B,C");
}

TEST_F(MonitorEntry, AValueNameOf256CharactersEndsTheLoading)
{
    // The two long names lie on either side of the limit: 255 characters still load, 256 end the
    // loop. C has a valid name but comes after the long one, so its absence shows that loading
    // stops there instead of skipping one value. The start still succeeds.
    ASSERT_TRUE(SetPortsValue("A", "x"));
    ASSERT_TRUE(SetPortsValue(std::string(255, 'n'), "x"));
    ASSERT_TRUE(SetPortsValue(std::string(256, 'm'), "x"));
    ASSERT_TRUE(SetPortsValue("C", "x"));
    EXPECT_TRUE(Initialize());
    EXPECT_EQ(PortNames(), "A," + std::string(255, 'n'));
}

TEST_F(MonitorEntry, WithoutItsKeyTheMonitorStartsEmptyAndCreatesNothing)
{
    HKEY monitors;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MONITORS_KEY_PATH, 0, KEY_ALL_ACCESS, &monitors),
              ERROR_SUCCESS);
    // The key must go before Initialize runs, so that the start finds none of its own. That is no
    // failure: it returns true and fills the table.
    ASSERT_EQ(RegDeleteKeyA(monitors, MONITOR_KEY_NAME), ERROR_SUCCESS);
    RegCloseKey(monitors);
    EXPECT_TRUE(Initialize());
    EXPECT_FALSE(KeyExists(""));
    EXPECT_EQ(PortNames(), "");
    EXPECT_NE(table_.pfnEnumPorts, nullptr);
}

/* Forgets the loaded records, leaving the registry as it is. */
static void ForgetPorts()
{
    while (PortList != nullptr) {
        // The head is unlinked before it is freed, because next is stored in the record itself. On
        // an empty list the loop does nothing.
        PortRecord *record = PortList;
        PortList = record->next;
        GlobalFree(record);
    }
}

/* A read that fails once is made again and loads every port; one that
 * fails again leaves the ports read before it and fails the start (a port
 * left out could be added again over its stored settings). */
TEST_F(MonitorEntry, RegistryReadsThatFailAreMadeAgainAndAFailureThatStaysIsReported)
{
    // skip is how many calls pass before the fault begins, count how many then fail in a row. With
    // RegEnumValueA, skip 1 and count 1, A is read, the second read fails once and its repeat
    // finds B, giving A,B. With count 2 the repeat fails as well, so only A is listed and the
    // start fails.
    struct Case {
        const char *call;
        int skip, count;
        bool started;
        const char *ports;
    } cases[] = {
        {"RegOpenKeyExA", 0, 1, true, "A,B"},   /* the Monitors key */
        {"RegOpenKeyExA", 1, 1, true, "A,B"},   /* the monitor's own key */
        {"RegCreateKeyExA", 0, 1, true, "A,B"}, /* Ports */
        {"RegEnumValueA", 1, 1, true, "A,B"},   /* the second port */
        {"RegOpenKeyExA", 0, 2, false, ""},
        {"RegOpenKeyExA", 1, 2, false, ""},
        {"RegCreateKeyExA", 0, 2, false, ""},
        {"RegEnumValueA", 1, 2, false, "A"},
    };
    ASSERT_TRUE(SetPortsValue("A", "x"));
    ASSERT_TRUE(SetPortsValue("B", "y"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " skip " + std::to_string(c.skip) + " count " +
                     std::to_string(c.count));
        // The list is global and would carry over from the case before. The registry keeps A and
        // B, so each case loads the same two values into an empty list.
        ForgetPorts();
        // The count goes before the skip here, the reverse of their order in Case.
        PlatFaultSet(c.call, ERROR_ACCESS_DENIED, c.count, c.skip);
        // Cleared so that an ERROR_ACCESS_DENIED found below comes from this start and not from an
        // earlier case.
        SetLastError(0);
        EXPECT_EQ(c.started, Initialize());
        if (!c.started) {
            EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
        }
        // Equal numbers show that the fault was used up: with count 1 the failure did happen, and
        // with count 2 the repeat was made and failed too.
        EXPECT_EQ(c.count, PlatFaultInjected(c.call));
        EXPECT_EQ(c.ports, PortNames());
        EXPECT_NE(table_.pfnEnumPorts, nullptr) << "the table is filled all the same";
        // The next case may use the same call, so no fault may stay set for it.
        PlatFaultClear(c.call);
    }
}

TEST_F(MonitorEntry, AFailedWinsockStartFailsTheStartWithThePortsLoaded)
{
    ASSERT_TRUE(SetPortsValue("A", "x"));
    // One injected failure is enough to fail this start, while the registry reads above need two,
    // being made again after the first.
    PlatFaultSet("WSAStartup", 10091 /* WSASYSNOTREADY */, 1, 0);
    SetLastError(0);
    EXPECT_FALSE(Initialize());
    EXPECT_EQ(10091u, GetLastError()) << "Winsock's error, apart from a registry failure's";
    EXPECT_EQ(PortNames(), "A");
    EXPECT_NE(table_.pfnStartDocPort, nullptr);
}

TEST_F(MonitorEntry, TheRegistryRootArgumentChangesNothing)
{
    ASSERT_TRUE(SetPortsValue("A", "x"));
    // The test's port is stored under the monitor's usual key, so a start that followed this
    // argument would not find A. It is an array because the parameter is not const.
    char root[] = "System\\Elsewhere";
    EXPECT_TRUE(InitializeMonitorEx(root, &table_));
    EXPECT_EQ(PortNames(), "A");
}

TEST_F(MonitorEntry, StartDocPortReadsTheProtocolAndUnknownOnesSucceedWithoutEffect)
{
    // Without a stored value the port falls back to counted LPR. The stored 0 and 4 must come
    // through as they are, not be replaced by that default.
    struct Case {
        const char *port;
        int stored; /* -1: no Protocol value */
        LONG expected;
    } cases[] = {
        {"missing", -1, PROTOCOL_LPR_COUNTED},
        {"zero", 0, 0},
        {"four", 4, 4},
    };
    for (const Case &c : cases) {
        // The values are stored before Initialize, which builds the records that OpenPort looks up
        // by name.
        ASSERT_TRUE(SetPortsValue(c.port, "127.0.0.1"));
        if (c.stored >= 0) {
            ASSERT_TRUE(SetPortDwordValue(c.port, "Protocol", (unsigned)c.stored));
        }
    }
    ASSERT_TRUE(Initialize());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        HANDLE port = nullptr;
        char name[32];
        std::snprintf(name, sizeof name, "%s", c.port);
        ASSERT_TRUE(table_.pfnOpenPort(name, &port));
        // The handle is the port's record itself, which lets the test watch protocol change.
        PortRecord *record = (PortRecord *)port;
        EXPECT_EQ(record->protocol, 0) << "no document yet";
        BYTE data[3] = {'a', 'b', 'c'};
        DWORD written = 99;
        /* A fresh record dispatches nowhere and succeeds. */
        EXPECT_TRUE(table_.pfnWritePort(port, data, 3, &written));
        EXPECT_TRUE(table_.pfnEndDocPort(port));
        char printer[] = "P";
        char doc[] = "doc";
        DOC_INFO_1A info = {doc, nullptr, nullptr};
        BOOL started = table_.pfnStartDocPort(port, printer, 1, 1, (LPBYTE)&info);
        EXPECT_EQ(record->protocol, c.expected);
        // A counted LPR start has a real job to begin, so its result is left open and only the
        // protocol is checked. The other two have no operation to dispatch to and must report
        // success throughout.
        if (c.expected != PROTOCOL_LPR_COUNTED) {
            EXPECT_TRUE(started);
            EXPECT_TRUE(table_.pfnWritePort(port, data, 3, &written));
            // The bytes go nowhere but count as written, so the caller does not see a short write.
            EXPECT_EQ(written, 3u);
            EXPECT_TRUE(table_.pfnEndDocPort(port));
        }
        EXPECT_TRUE(table_.pfnClosePort(port));
    }
}

/* The module exports exactly its two entry points, as a DLL's export table
 * would hold them. */
TEST(MonitorModule, ExportsOnlyItsTwoEntryPoints)
{
    // -D reads the dynamic symbol table, which is what a loader sees, and --defined-only leaves
    // out the symbols the module imports.
    std::string command = std::string("nm -D --defined-only ") + OVNBR_BUILD_DIR +
                          "/libOVNBRmon.so";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        // Each width is one less than its array, leaving room for the terminating zero. Lines
        // without all three fields are passed over.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            names.insert(name);
    }
    // pclose gives the exit status of nm, so a command that failed is reported as such and not as
    // a wrong set of names.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"DllEntryPoint", "InitializeMonitorEx"}));
}

/* The spooler's way in: load the DLL, find InitializeMonitorEx, list the
 * ports at level 2, whose texts come from the module's own resources. */
TEST_F(MonitorEntry, TheLoadedModuleInitialisesAndListsPortsWithItsResourceTexts)
{
    ASSERT_TRUE(SetPortsValue("LPD1:", "127.0.0.1"));
    HMODULE module = LoadLibraryA("OVNBRmon.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_TRUE(PlatModuleThreadCallsDisabled(module)) << "attach asks for no thread calls";
    auto init = (PFN_INITIALIZE_MONITOR_EX)GetProcAddress(module, "InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    MONITOR table{};
    ASSERT_TRUE(init(nullptr, &table));
    // The buffer starts with a structure that holds pointers, hence the alignment.
    alignas(8) BYTE buffer[512];
    DWORD needed = 0, returned = 0;
    ASSERT_TRUE(table.pfnEnumPorts(nullptr, 2, buffer, sizeof buffer, &needed, &returned));
    ASSERT_EQ(returned, 1u);
    // Only the structure is copied. Its string pointers still lead into buffer, which must
    // therefore outlive info.
    PORT_INFO_2A info;
    std::memcpy(&info, buffer, sizeof info);
    EXPECT_STREQ(info.pPortName, "LPD1:");
    EXPECT_STREQ(info.pMonitorName, "Ovrane TCP/IP Nimbrel Monitor");
    EXPECT_STREQ(info.pDescription, "Ovrane TCP/IP Nimbrel Port");
    EXPECT_EQ(PortNames(), "") << "the loaded module has its own list, not the test's";
}
