/*
 * AddPort, ConfigurePort and DeletePort as the spooler calls them: from a
 * thread of its own, with its window as the owner, while the test plays the
 * user.  Results and last-error codes are read on the calling thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/spooler.h"
#include "platform/window.h"
#include "tests/setup_support.h"
#include "ui/ports.h"

namespace {

const DWORD kUntouched = 0xC0FFEEu; // a last error the caller had before

// The tested call blocks its own thread while its dialog is open, which leaves the test thread
// free to type and click. A test calls Start, drives the dialog if one is expected, and calls
// Finish before it reads error_.
class PortsAdminTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        // The owner window is created on the test's thread, not on the one that makes the call.
        // The input-attachment checks depend on these being two threads.
        owner_ = PlatCreateWindow("PrintersFolder", "Printers");
        ASSERT_NE(nullptr, owner_);
    }

    // Runs `call` on the spooler's thread with kUntouched as its last error.
    void Start(std::function<BOOL()> call)
    {
        run_.reset(); // the old thread's end must not end the new dialog
        // callerThread_ is stored before the call, so it is set by the time a dialog can be seen.
        // The last error belongs to a thread, so it is set and read in here, directly around the
        // call.
        run_.reset(new ModalThread([this, call]() {
            callerThread_ = GetCurrentThreadId();
            SetLastError(kUntouched);
            BOOL ok = call();
            error_ = GetLastError();
            return (INT_PTR)ok;
        }));
    }
    // A dialog that is still open would keep the thread from finishing, so it is ended by force
    // before Result is asked for. The test has failed by then but does not hang on it.
    BOOL Finish()
    {
        const bool finished = run_->Finished();
        EXPECT_TRUE(finished) << "the dialog is still open";
        if (!finished)
            PlatDialogEndAll(0, PLAT_DIALOG_WAIT_MS);
        return (BOOL)run_->Result();
    }

    HWND owner_ = nullptr;
    std::unique_ptr<ModalThread> run_;
    // Written on the thread that makes the call and read on the test's thread, hence atomic.
    std::atomic<DWORD> callerThread_{0};
    std::atomic<DWORD> error_{0};
};

TEST_F(PortsAdminTest, AddPortRefusesAnotherMonitorsNameWithoutADialog)
{
    Start([this]() { return AddPort(NULL, owner_, (LPSTR) "Local Port"); });
    EXPECT_FALSE(Finish());
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, error_.load());
    EXPECT_EQ(nullptr, PlatDialogWaitOpen(0, NULL, 20));
    Start([this]() { return AddPort(NULL, owner_, NULL); });
    EXPECT_FALSE(Finish());
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, error_.load());
}

TEST_F(PortsAdminTest, AddPortTakesTheMonitorNameInAnyCaseAndAddsThePort)
{
    Start([this]() { return AddPort(NULL, owner_, (LPSTR) "OVRANE tcp/ip NIMBREL port"); });
    HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_ADD, NULL, PLAT_DIALOG_WAIT_MS);
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(owner_, PlatWindowOwner(dlg));
    // This has to be counted while the dialog is open: the call detaches the input before it
    // returns, and the count is 0 after Finish.
    EXPECT_EQ(1, PlatThreadInputAttachments(callerThread_, GetCurrentThreadId()))
        << "the caller's input is attached to the owner's thread while the dialog shows";
    EXPECT_EQ("9100", Text(dlg, IDC_RAW_PORT));
    EXPECT_TRUE(Checked(dlg, IDC_LPR));
    EXPECT_TRUE(Checked(dlg, IDC_BYTE_COUNT));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, "IP_10.0.0.5"));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.0.0.5:lp"));
    ASSERT_TRUE(PlatDialogPressEnter(dlg));
    EXPECT_TRUE(Finish());
    EXPECT_EQ(0, PlatThreadInputAttachments(callerThread_, GetCurrentThreadId()));
    EXPECT_EQ("IP_10.0.0.5", PortNames());
    EXPECT_EQ("10.0.0.5", StoredAddress("IP_10.0.0.5"));
    EXPECT_EQ("lp", StoredQueue("IP_10.0.0.5"));
}

TEST_F(PortsAdminTest, AddPortChecksTheNameAgainstTheSpoolersPorts)
{
    ASSERT_TRUE(SetPortsValue("IP_1", "10.0.0.1"));
    ASSERT_TRUE(CreatePortRecord("IP_1") != NULL);
    // Makes \\pcname this machine's own name, so the cases with a server name reach the same ports
    // as those with NULL. The comparison ignores case.
    PlatMachineSetComputerName("PCNAME");
    // This machine by its own name is the local spooler: its ports are
    // listed, so a taken name is refused and a free one is added.
    struct Case {
        const char *server;
        const char *name;
        const char *message; // NULL: added
    } cases[] = {
        {NULL, "ip_1", SETUP_MSG_PORT_EXISTS},
        {"\\\\pcname", "ip_1", SETUP_MSG_PORT_EXISTS},
        {NULL, "IP_2", NULL},
        {"\\\\PCNAME", "IP_3", NULL},
    };
    // The rounds share one store: IP_1 is there from the start, and IP_2 and IP_3 stay once added.
    // The final list therefore shows them in the order of the cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.server ? c.server : "(none)") + " " + c.name);
        // The number of boxes so far is also the index of the next one, so BoxText(boxes) reads
        // the message this round causes.
        const int boxes = Boxes();
        Start([this, c]() { return AddPort((LPSTR)c.server, owner_, (LPSTR)MONITOR_KEY_NAME); });
        HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_ADD, NULL, PLAT_DIALOG_WAIT_MS);
        ASSERT_NE(nullptr, dlg);
        ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, c.name));
        ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.0.0.2"));
        ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
        if (c.message != NULL) {
            EXPECT_EQ(c.message, BoxText(boxes));
            ASSERT_TRUE(PlatDialogClick(dlg, IDCANCEL));
            EXPECT_FALSE(Finish());
        } else {
            EXPECT_EQ(boxes, Boxes());
            EXPECT_TRUE(Finish());
            EXPECT_EQ("10.0.0.2", StoredAddress(c.name));
        }
    }
    EXPECT_EQ("IP_1,IP_2,IP_3", PortNames());
}

TEST_F(PortsAdminTest, AddPortForAServerWhosePortsCannotBeListedAddsNothing)
{
    // The ports of this server cannot be listed, so the name cannot be compared with them. OK
    // neither adds the port nor closes the dialog, and Cancel has to end the call.
    Start([this]() { return AddPort((LPSTR) "\\\\elsewhere", owner_, (LPSTR)MONITOR_KEY_NAME); });
    HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_ADD, NULL, PLAT_DIALOG_WAIT_MS);
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, "IP_9"));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.0.0.9"));
    ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
    EXPECT_TRUE(PlatDialogIsOpen(dlg)) << "a name that cannot be checked is not taken";
    ASSERT_TRUE(PlatDialogClick(dlg, IDCANCEL));
    EXPECT_FALSE(Finish());
    EXPECT_EQ("", PortNames());
    EXPECT_EQ("<none>", StoredAddress("IP_9"));
}

TEST_F(PortsAdminTest, AddPortFailsWithTheCallersLastErrorWhenNothingIsAdded)
{
    struct Case {
        const char *why;
        const char *fault; // NULL: the user cancels
    } cases[] = {
        {"cancelled", NULL},
        {"the dialog cannot be shown", "DialogBoxParamA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatFaultClear(NULL);
        if (c.fault != NULL)
            PlatFaultSet(c.fault, ERROR_NOT_ENOUGH_MEMORY, 1, 0);
        Start([this]() { return AddPort(NULL, owner_, (LPSTR) MONITOR_KEY_NAME); });
        // With the fault set no dialog appears, so there is nothing to drive. In the other case a
        // name is typed before Escape, to show that unconfirmed input is not stored.
        if (c.fault == NULL) {
            HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_ADD, NULL, PLAT_DIALOG_WAIT_MS);
            ASSERT_NE(nullptr, dlg);
            ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, "P1"));
            ASSERT_TRUE(PlatDialogPressEscape(dlg));
        }
        EXPECT_FALSE(Finish());
        // Neither reason sets an error of its own: even the out-of-memory code of DialogBoxParamA
        // is not passed on. ConfigurePort differs here and does report a dialog that cannot be
        // shown.
        EXPECT_EQ(kUntouched, error_.load());
        EXPECT_EQ(0, PlatThreadInputAttachments(callerThread_, GetCurrentThreadId()));
    }
    EXPECT_EQ("", PortNames());
    EXPECT_EQ("<none>", StoredAddress("P1"));
}

TEST_F(PortsAdminTest, ConfigurePortOpensWithTheStoredSettingsOrTheirDefaults)
{
    // Each case has a port of its own, because values written in one round stay in the store. NULL
    // and -1 leave a value out, which brings up its default: no address, no queue, LPR with byte
    // count, port 9100.
    struct Case {
        const char *why;
        const char *port;
        const char *address; // NULL: no value under Ports
        const char *queue;   // NULL: no PrtQName
        int protocol;        // -1: no Protocol
        int svrPort;         // -1: no SvrPort
        const char *shown;
        // Protocols 1 and 2 select LPR with and without byte count, and 3 selects Raw. The unknown
        // value 7 is shown as 1 would be. An empty queue adds no colon, so port C shows just
        // host-c.
        int checkedRadio;
        bool byteCount;
        bool byteCountEnabled;
        const char *portNumber;
    } cases[] = {
        {"nothing stored", "A", NULL, NULL, -1, -1, "", IDC_LPR, true, true, "9100"},
        {"LPR with byte count", "B", "host-b", "q", 1, -1, "host-b:q", IDC_LPR, true, true,
         "9100"},
        {"LPR streamed", "C", "host-c", "", 2, 515, "host-c", IDC_LPR, false, true, "515"},
        {"Raw", "D", "10.0.0.4", NULL, 3, 9101, "10.0.0.4", IDC_RAW, true, false, "9101"},
        {"a protocol the store should not hold", "E", "host-e", NULL, 7, -1, "host-e", IDC_LPR,
         true, true, "9100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.address != NULL) {
            ASSERT_TRUE(SetPortsValue(c.port, c.address));
        }
        if (c.queue != NULL) {
            ASSERT_TRUE(SetPortStringValue(c.port, "PrtQName", c.queue));
        }
        if (c.protocol >= 0) {
            ASSERT_TRUE(SetPortDwordValue(c.port, "Protocol", (unsigned)c.protocol));
        }
        if (c.svrPort >= 0) {
            ASSERT_TRUE(SetPortDwordValue(c.port, "SvrPort", (unsigned)c.svrPort));
        }
        std::string port = c.port;
        Start([this, port]() { return ConfigurePort(NULL, owner_, (LPSTR)port.c_str()); });
        HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_CONFIGURE, NULL, PLAT_DIALOG_WAIT_MS);
        ASSERT_NE(nullptr, dlg);
        EXPECT_EQ(port, Text(dlg, IDC_PORT_NAME));
        EXPECT_EQ(c.shown, Text(dlg, IDC_ADDRESS));
        EXPECT_TRUE(Checked(dlg, c.checkedRadio));
        EXPECT_EQ(c.byteCount, Checked(dlg, IDC_BYTE_COUNT));
        EXPECT_EQ(c.byteCountEnabled, Enabled(dlg, IDC_BYTE_COUNT));
        // The fields follow the protocol: the port number can be edited with Raw and the byte
        // count with LPR. A disabled field still shows its value, such as 9100 under LPR.
        EXPECT_EQ(c.checkedRadio == IDC_RAW, Enabled(dlg, IDC_RAW_PORT));
        EXPECT_EQ(c.portNumber, Text(dlg, IDC_RAW_PORT));
        EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
        ASSERT_TRUE(PlatDialogClick(dlg, IDCANCEL));
        EXPECT_TRUE(Finish()) << "ConfigurePort succeeds whatever the dialog did";
    }
    EXPECT_EQ("", PortNames()) << "configuring neither checks nor creates records";
}

// A stored setting that cannot be read just now must not open as its
// default: a plain OK would write the default over it.  ConfigurePort
// fails with the store's error and shows nothing.
TEST_F(PortsAdminTest, ConfigurePortRefusesWhenAStoredSettingCannotBeRead)
{
    ASSERT_TRUE(SetPortsValue("P", "host-p"));
    ASSERT_TRUE(SetPortStringValue("P", "PrtQName", "q"));
    ASSERT_TRUE(SetPortDwordValue("P", "Protocol", 3));
    ASSERT_TRUE(SetPortDwordValue("P", "SvrPort", 9101));
    // The names stand in the order in which ConfigurePort reads the values, so the index is also
    // the number of reads that pass first. With skip 2 the address and queue are read and the
    // protocol fails.
    const char *reads[] = {"the address", "the queue", "the protocol", "the port number"};
    for (int skip = 0; skip < 4; skip++) {
        SCOPED_TRACE(reads[skip]);
        PlatFaultClear(NULL);
        PlatFaultSet("RegQueryValueExA", ERROR_ACCESS_DENIED, 1, skip);
        Start([this]() { return ConfigurePort(NULL, owner_, (LPSTR) "P"); });
        EXPECT_FALSE(Finish());
        // Confirms that the refused read took place, so the failure comes from this fault and not
        // from something else.
        EXPECT_EQ(1, PlatFaultInjected("RegQueryValueExA"));
        EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, error_.load());
        EXPECT_EQ(nullptr, PlatDialogWaitOpen(IDD_PORT_SETUP_CONFIGURE, NULL, 20));
    }
    PlatFaultClear(NULL);
    EXPECT_EQ("host-p", StoredAddress("P"));
    EXPECT_EQ("q", StoredQueue("P"));
    EXPECT_EQ(3u, StoredDword("P", "Protocol"));
    EXPECT_EQ(9101u, StoredDword("P", "SvrPort"));
}

TEST_F(PortsAdminTest, ConfigurePortSavesChangesAndKeepsAnEarlierPortNumberForLpr)
{
    // The port starts as Raw on 9101 and is changed to LPR. The save must leave that number in the
    // store and not replace it with the default 9100.
    ASSERT_TRUE(SetPortsValue("P", "old-host"));
    ASSERT_TRUE(SetPortDwordValue("P", "Protocol", 3));
    ASSERT_TRUE(SetPortDwordValue("P", "SvrPort", 9101));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    Start([this]() { return ConfigurePort(NULL, owner_, (LPSTR) "P"); });
    HWND dlg = PlatDialogWaitOpen(IDD_PORT_SETUP_CONFIGURE, NULL, PLAT_DIALOG_WAIT_MS);
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(1, PlatThreadInputAttachments(callerThread_, GetCurrentThreadId()))
        << "the caller's input is attached to the owner's thread while the dialog shows";
    // LPR has to be chosen first, because the byte count box is disabled while Raw is selected.
    // The box keeps its check mark under Raw, so one click then turns it off.
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_LPR));
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_BYTE_COUNT)); // was checked: now streamed
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.0.0.9:queue2"));
    ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
    EXPECT_TRUE(Finish());
    EXPECT_EQ("10.0.0.9", StoredAddress("P"));
    EXPECT_EQ("queue2", StoredQueue("P"));
    EXPECT_EQ((DWORD)PROTOCOL_LPR_STREAMED, StoredDword("P", "Protocol"));
    EXPECT_EQ(9101u, StoredDword("P", "SvrPort"));
    EXPECT_EQ("P", PortNames());
    EXPECT_EQ(0, PlatThreadInputAttachments(callerThread_, GetCurrentThreadId()));
}

// A write the store refuses fails the operation with the store's error.
// Adding leaves neither record nor store entries behind; configuring keeps
// the port listed with all of its old settings (the values that save had
// already replaced are put back, so an old value that cannot be read
// refuses the save).  So do a record that cannot be had and a
// configuration dialog that cannot be shown.
TEST_F(PortsAdminTest, AddAndConfigureReportAStoreThatRefusesAWrite)
{
    // The rows that add come before the rows that configure. They expect an empty port list, while
    // the record P made for the first configure row stays to the end.
    struct Case {
        const char *why;
        bool add;
        const char *call;
        // Counts the calls that pass before the one that fails. A save writes address, queue,
        // protocol and port number in that order, so skip 2 on RegSetValueExA hits the protocol.
        int skip;
        DWORD error;
    } cases[] = {
        {"add: the address", true, "RegSetValueExA", 0, ERROR_DISK_FULL},
        {"add: the queue", true, "RegSetValueExA", 1, ERROR_DISK_FULL},
        {"add: the protocol", true, "RegSetValueExA", 2, ERROR_DISK_FULL},
        {"add: the port number", true, "RegSetValueExA", 3, ERROR_DISK_FULL},
        {"add: the port's key", true, "RegCreateKeyExA", 0, ERROR_DISK_FULL},
        {"add: no memory for the record", true, "GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY},
        {"configure: the address", false, "RegSetValueExA", 0, ERROR_DISK_FULL},
        {"configure: the queue", false, "RegSetValueExA", 1, ERROR_DISK_FULL},
        {"configure: the protocol", false, "RegSetValueExA", 2, ERROR_DISK_FULL},
        {"configure: the port number", false, "RegSetValueExA", 3, ERROR_DISK_FULL},
        {"configure: the old queue, unreadable", false, "RegQueryValueExA", 1, ERROR_DISK_FULL},
        {"configure: no dialog", false, "DialogBoxParamA", 0, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatFaultClear(NULL);
        // False for the case in which the dialog itself fails. That fault has to be in place
        // before the call starts; the others wait until the dialog is filled in.
        bool shown = std::string(c.call) != "DialogBoxParamA";
        if (!c.add) {
            // No SvrPort is stored here, so a save has to create one. Undoing that save means
            // deleting the new value, not writing an old one back.
            ASSERT_TRUE(SetPortsValue("P", "old-host"));
            ASSERT_TRUE(SetPortStringValue("P", "PrtQName", "oldq"));
            ASSERT_TRUE(SetPortDwordValue("P", "Protocol", PROTOCOL_LPR_STREAMED));
            if (FindPortRecord("P") == NULL) {
                ASSERT_TRUE(CreatePortRecord("P") != NULL);
            }
        }
        if (!shown)
            PlatFaultSet(c.call, c.error, 1, c.skip);
        if (c.add)
            Start([this]() { return AddPort(NULL, owner_, (LPSTR)MONITOR_KEY_NAME); });
        else
            Start([this]() { return ConfigurePort(NULL, owner_, (LPSTR) "P"); });
        if (shown) {
            HWND dlg = PlatDialogWaitOpen(c.add ? IDD_PORT_SETUP_ADD : IDD_PORT_SETUP_CONFIGURE,
                                          NULL, PLAT_DIALOG_WAIT_MS);
            ASSERT_NE(nullptr, dlg);
            if (c.add) {
                ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, "N"));
            }
            ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.0.0.7:q"));
            ASSERT_TRUE(PlatDialogClick(dlg, IDC_RAW));
            // Set just before OK, so that counting starts with the save. ConfigurePort also reads
            // the store to open its dialog, and a read fault with skip 1 set earlier would be
            // spent on the queue there, before anything was shown.
            PlatFaultSet(c.call, c.error, 1, c.skip);
            ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
        }
        EXPECT_FALSE(Finish());
        EXPECT_EQ(1, PlatFaultInjected(c.call));
        EXPECT_EQ(c.error, error_.load());
        PlatFaultClear(NULL);
        if (c.add) {
            EXPECT_EQ("", PortNames()) << "no record for a port the store does not hold";
            EXPECT_EQ("<none>", StoredAddress("N"));
            EXPECT_FALSE(KeyExists("Ports\\N"));
        } else {
            EXPECT_EQ("P", PortNames());
            EXPECT_EQ("old-host", StoredAddress("P"));
            EXPECT_EQ("oldq", StoredQueue("P"));
            EXPECT_EQ((DWORD)PROTOCOL_LPR_STREAMED, StoredDword("P", "Protocol"));
            // StoredDword gives 0xFFFFFFFF for a value that is not in the store.
            EXPECT_EQ(0xFFFFFFFFu, StoredDword("P", "SvrPort")) << "none before, none after";
        }
    }
}

TEST_F(PortsAdminTest, DeletePortRefusesWhileAnyPrinterHasAJob)
{
    ASSERT_TRUE(SetPortsValue("P", "10.0.0.1"));
    ASSERT_TRUE(SetPortDwordValue("P", "Protocol", 1));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    // The printer on P has no job, and the printer with a job uses another port. The refusal
    // therefore comes from a job elsewhere, and once it is gone the idle printer does not stop the
    // deletion.
    ASSERT_TRUE(PlatSpoolerAddPrinter("Idle on P", "P"));
    ASSERT_TRUE(PlatSpoolerAddPrinter("Busy elsewhere", "LPT1:"));
    DWORD job = PlatSpoolerSubmitJob("Busy elsewhere", "report", "alice");
    ASSERT_NE(0u, job);

    SetLastError(0);
    // DeletePort is called directly, without Start, so its last error is read on this thread.
    EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "P"));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ("P", PortNames());
    EXPECT_EQ("10.0.0.1", StoredAddress("P"));

    ASSERT_TRUE(PlatSpoolerRemoveJob(job));
    EXPECT_TRUE(DeletePort(NULL, owner_, (LPSTR) "p")) << "names compare without case";
    EXPECT_EQ("", PortNames());
    EXPECT_EQ("<none>", StoredAddress("P"));
    EXPECT_FALSE(KeyExists("Ports\\P"));
}

TEST_F(PortsAdminTest, DeletePortOfAnUnknownNameTouchesNothing)
{
    // There is a value in the store but no record. The list decides whether the port exists, so
    // the value stays and the caller's last error is unchanged.
    ASSERT_TRUE(SetPortsValue("Stored only", "10.0.0.1"));
    // A printer without jobs: the check of the printer list runs whole.
    ASSERT_TRUE(PlatSpoolerAddPrinter("Idle", "LPT1:"));
    SetLastError(kUntouched);
    EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "Stored only"));
    EXPECT_EQ(kUntouched, GetLastError());
    EXPECT_EQ("10.0.0.1", StoredAddress("Stored only"));
}

TEST_F(PortsAdminTest, DeletePortIsRefusedWhenThePrinterListCannotBeHad)
{
    ASSERT_TRUE(PlatSpoolerAddPrinter("Busy", "LPT1:"));
    // With this job a complete check would end in ERROR_ACCESS_DENIED. The cases expect other
    // codes, which shows that the failure to get the list is what is reported.
    ASSERT_NE(0u, PlatSpoolerSubmitJob("Busy", "report", "alice"));
    ASSERT_TRUE(SetPortsValue("P", "10.0.0.1"));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    struct Case {
        const char *why;
        const char *call;
        DWORD error; // 0: a value fault of `value`
        DWORD value;
        // How many calls fail and how many pass first. EnumPrintersA is called for the size and
        // then for the list, so skip 1 lets the size through and fails the second call.
        int count, skip;
        DWORD expected;
    } cases[] = {
        {"no memory for the list", "GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0, 1, 0,
         ERROR_NOT_ENOUGH_MEMORY},
        {"the size cannot be asked for", "EnumPrintersA", ERROR_INVALID_HANDLE, 0, 1, 0,
         ERROR_INVALID_HANDLE},
        {"the second enumeration fails", "EnumPrintersA", ERROR_NOT_ENOUGH_MEMORY, 0, 1, 1,
         ERROR_NOT_ENOUGH_MEMORY},
        {"the list keeps growing", "EnumPrintersA", ERROR_INSUFFICIENT_BUFFER, 0,
         PLAT_FAULT_ALWAYS, 1, ERROR_INSUFFICIENT_BUFFER},
        {"a size no block can have", "EnumPrintersA", 0, 0xFFFFFFFCu, 1, 0,
         ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatFaultClear(NULL);
        // An error makes the call fail; without one the call is made to give 0xFFFFFFFC instead.
        // In the case with PLAT_FAULT_ALWAYS the calls after the first keep failing, so DeletePort
        // has to give up its retries and report the error.
        if (c.error != 0)
            PlatFaultSet(c.call, c.error, c.count, c.skip);
        else
            PlatFaultSetValue(c.call, c.value, c.count, c.skip);
        SetLastError(0);
        EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "P"));
        EXPECT_EQ(c.expected, GetLastError());
        EXPECT_EQ("P", PortNames());
        EXPECT_EQ("10.0.0.1", StoredAddress("P"));
    }
}

TEST_F(PortsAdminTest, DeletePortCountsAListThatGrewBetweenItsTwoCalls)
{
    ASSERT_TRUE(PlatSpoolerAddPrinter("Busy", "LPT1:"));
    DWORD job = PlatSpoolerSubmitJob("Busy", "report", "alice");
    ASSERT_NE(0u, job);
    ASSERT_TRUE(SetPortsValue("P", "10.0.0.1"));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    // The size call passes and the list call fails once, as if a printer had been added in
    // between. The retry sees the job, so the result is ERROR_ACCESS_DENIED and not
    // ERROR_INSUFFICIENT_BUFFER.
    PlatFaultSet("EnumPrintersA", ERROR_INSUFFICIENT_BUFFER, 1, 1);
    SetLastError(0);
    EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "P")) << "the job is seen on the next try";
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    ASSERT_TRUE(PlatSpoolerRemoveJob(job));
    // The first fault was used up by one call, so it is set again. Without a job the retry finds
    // nothing in the way.
    PlatFaultSet("EnumPrintersA", ERROR_INSUFFICIENT_BUFFER, 1, 1);
    EXPECT_TRUE(DeletePort(NULL, owner_, (LPSTR) "P"));
    EXPECT_EQ("", PortNames());
}

// The spooler's handle is the record itself: it must outlive the handle.
TEST_F(PortsAdminTest, DeletePortRefusesAPortThatIsOpenUntilItsLastHandleCloses)
{
    ASSERT_TRUE(SetPortsValue("P", "10.0.0.1"));
    ASSERT_TRUE(SetPortDwordValue("P", "Protocol", 1));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    HANDLE first = NULL, second = NULL;
    ASSERT_TRUE(OpenPort((LPSTR) "P", &first));
    ASSERT_TRUE(OpenPort((LPSTR) "p", &second));
    // Both opens give the same record, so the handles are equal and what counts is how often the
    // port was opened. After one close a use remains and the second round is still refused; after
    // two the delete goes through.
    for (HANDLE open : {first, second}) {
        SetLastError(0);
        EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "P"));
        EXPECT_EQ((DWORD)ERROR_BUSY, GetLastError());
        EXPECT_EQ("P", PortNames());
        EXPECT_EQ("10.0.0.1", StoredAddress("P"));
        EXPECT_EQ(1u, StoredDword("P", "Protocol"));
        EXPECT_TRUE(ClosePort(open));
    }
    EXPECT_TRUE(DeletePort(NULL, owner_, (LPSTR) "P"));
    EXPECT_EQ("", PortNames());
    EXPECT_EQ("<none>", StoredAddress("P"));
}

// The port's value under Ports is what brings it back at the next start.
TEST_F(PortsAdminTest, DeletePortThatTheStoreKeepsFailsWithTheStoresError)
{
    ASSERT_TRUE(SetPortsValue("P", "10.0.0.1"));
    ASSERT_TRUE(SetPortDwordValue("P", "Protocol", 2));
    ASSERT_TRUE(CreatePortRecord("P") != NULL);
    // When this deletion is refused the port stays whole: the record is listed and its address and
    // protocol are still stored. Removing the record first would leave a value that loads the port
    // again.
    PlatFaultSet("RegDeleteValueA", ERROR_ACCESS_DENIED, 1, 0);
    SetLastError(0);
    EXPECT_FALSE(DeletePort(NULL, owner_, (LPSTR) "P"));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ("P", PortNames());
    EXPECT_EQ("10.0.0.1", StoredAddress("P"));
    EXPECT_EQ(2u, StoredDword("P", "Protocol")) << "the settings stay with the port";

    // Once the value is gone the port is gone; a settings key that stays
    // behind loads nothing.
    PlatFaultSet("RegDeleteKeyA", ERROR_ACCESS_DENIED, 1, 0);
    // The fault on the value was spent on one call, so the value can be deleted now. The refused
    // settings key does not turn the result into a failure.
    EXPECT_TRUE(DeletePort(NULL, owner_, (LPSTR) "P"));
    EXPECT_EQ("", PortNames());
    EXPECT_EQ("<none>", StoredAddress("P"));
}

} // namespace
