/*
 * The port setup dialog as a user meets it: opening states, the field and
 * radio rules, every refusal of OK with its message and focus, saving
 * (dotted addresses rewritten, host names proved by a background lookup),
 * Cancel during a lookup, help topics and the About box.  The dialog runs
 * modally on its own thread; the test plays the user through the driver.
 * Name lookups stay on this machine: localhost resolves, and a failing
 * lookup is a fault injected into the resolver's reply.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/setup_support.h"
#include "ui/rules.h"
#include "platform/winsock.h"

namespace {

// Runs the dialog on a thread of its own while the test acts as the user. A test opens the dialog,
// types and clicks through the driver, and then asks Closed for the result; data_ is what the
// dialog and the test share.
class SetupDialogTest : public SetupTest {
protected:
    // Opens dialog `id` for data_ (add mode unless configuring) and waits.
    HWND Open(UINT id = IDD_PORT_SETUP_ADD)
    {
        // Only add mode starts from fresh data. For the configure dialog the test fills data_
        // before opening, and that has to be kept.
        if (id == IDD_PORT_SETUP_ADD) {
            data_ = PortSetupData{};
            data_.svrPort = SETUP_DEFAULT_SVR_PORT;
            data_.protocol = PROTOCOL_LPR_COUNTED;
            data_.mode = SETUP_MODE_ADD;
        }
        run_.reset(); // the old thread's end must not end the new dialog
        // The dialog gets the address of data_, not a copy, so the test can read the dialog's
        // state while it runs and after it has closed.
        run_.reset(new ModalThread([this, id]() {
            return DialogBoxParamA(MonitorInstance, MAKEINTRESOURCEA(id), NULL,
                                   PortSetupDialogProc, (LPARAM)&data_);
        }));
        return PlatDialogWaitOpen(id, "TCP/IP Nimbrel Port Setup", PLAT_DIALOG_WAIT_MS);
    }

    // Types name and address and presses OK.
    void Enter(HWND dlg, const char *name, const char *address)
    {
        // The fields come first, because OK is disabled until both hold text and a click on a
        // disabled button is refused. A failed step leaves only this helper; the calling test goes
        // on and meets the failure in its own checks.
        ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, name));
        ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, address));
        ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
    }

    // The dialog's result once it has closed, or -99 if it stays open.
    INT_PTR Closed()
    {
        // The dialogs here end with 1 when saved and 0 when cancelled or failed, so -99 cannot be
        // mistaken for a result.
        if (!run_->Finished())
            return -99;
        return run_->Result();
    }

    // The state a dialog must return to after a refusal or an ended lookup: open, with its
    // controls usable again. It reads the selected protocol from the dialog itself, so it holds
    // for LPR and Raw alike.
    static void ExpectEditing(HWND dlg)
    {
        EXPECT_TRUE(PlatDialogIsOpen(dlg));
        for (int id : {IDOK, IDC_ABOUT, IDC_PORT_NAME, IDC_ADDRESS, IDC_LPR, IDC_RAW, IDCANCEL})
            EXPECT_TRUE(Enabled(dlg, id)) << "control " << id;
        /* The dependent controls come back only as the protocol allows. */
        const bool raw = Checked(dlg, IDC_RAW);
        EXPECT_EQ(!raw, Enabled(dlg, IDC_BYTE_COUNT));
        EXPECT_EQ(raw, Enabled(dlg, IDC_RAW_PORT));
        EXPECT_EQ(raw, Enabled(dlg, IDC_RAW_PORT_LABEL));
    }

    // Shared with the dialog's thread. Tests read it once the driver has synchronised with the
    // dialog or the dialog has closed.
    PortSetupData data_{};
    // Declared after data_ and so destroyed before it: the dialog thread holds a pointer to data_.
    std::unique_ptr<ModalThread> run_;
};

// The opening state follows from what Open puts into data_: the counted LPR protocol selects LPR
// and ticks the byte count, and the default port number is already in its field although that
// field is disabled.
TEST_F(SetupDialogTest, AddDialogOpensEmptyWithOkDisabled)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(dlg, GetForegroundWindow());
    EXPECT_EQ(IDC_PORT_NAME, PlatDialogFocusId(dlg));
    EXPECT_EQ("", Text(dlg, IDC_PORT_NAME));
    EXPECT_EQ("", Text(dlg, IDC_ADDRESS));
    EXPECT_EQ("9100", Text(dlg, IDC_RAW_PORT));
    EXPECT_FALSE(Enabled(dlg, IDOK)) << "both fields are empty";
    EXPECT_TRUE(Checked(dlg, IDC_LPR));
    EXPECT_FALSE(Checked(dlg, IDC_RAW));
    EXPECT_TRUE(Checked(dlg, IDC_BYTE_COUNT));
    EXPECT_TRUE(Enabled(dlg, IDC_BYTE_COUNT));
    EXPECT_FALSE(Enabled(dlg, IDC_RAW_PORT));
    EXPECT_FALSE(Enabled(dlg, IDC_RAW_PORT_LABEL));
    EXPECT_TRUE(Enabled(dlg, IDC_ABOUT));
    EXPECT_FALSE(ControlState(dlg, IDC_PORT_NAME).readOnly);
    // These limits cap what a user can type; later tests see longer text cut to them.
    EXPECT_EQ(40u, ControlState(dlg, IDC_PORT_NAME).limit);
    EXPECT_EQ(128u, ControlState(dlg, IDC_ADDRESS).limit);
    EXPECT_EQ(5u, ControlState(dlg, IDC_RAW_PORT).limit);
    EXPECT_EQ(0u, data_.lookupArmed);
    EXPECT_EQ(nullptr, data_.lookupHandle);
}

TEST_F(SetupDialogTest, OkIsEnabledExactlyWhileNameAndAddressHaveText)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    // The steps build on each other, each changing one field while the other keeps its text.
    // Clearing the name after both were filled disables OK, and a new name enables it again
    // because the address is still there.
    struct Step {
        int field;
        const char *text;
        bool okEnabled;
    } steps[] = {
        {IDC_PORT_NAME, "P1", false}, {IDC_ADDRESS, "printer1", true},
        {IDC_PORT_NAME, "", false},   {IDC_PORT_NAME, "P2", true},
        {IDC_ADDRESS, "", false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("typed \"") + s.text + "\" into " + std::to_string(s.field));
        ASSERT_TRUE(PlatDialogType(dlg, s.field, s.text));
        EXPECT_EQ(s.okEnabled, Enabled(dlg, IDOK));
    }
    // Sixty characters are typed and the first forty stay.
    ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, std::string(60, 'n').c_str()));
    EXPECT_EQ(std::string(40, 'n'), Text(dlg, IDC_PORT_NAME)) << "the name takes 40 characters";
}

TEST_F(SetupDialogTest, ClearingThePortNumberPutsBack9100EvenWhileDisabled)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    // Disabled (LPR selected): the text comes back on the field's own update.
    ASSERT_TRUE(SetDlgItemTextA(dlg, IDC_RAW_PORT, ""));
    // The number is put back by the dialog's own thread, so the field is read only after that
    // thread has caught up.
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_EQ("9100", Text(dlg, IDC_RAW_PORT));
    // From here on Raw is selected, which enables the field, so the same rule is tried with typed
    // text.
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_RAW));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_RAW_PORT, "515"));
    EXPECT_EQ("515", Text(dlg, IDC_RAW_PORT));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_RAW_PORT, ""));
    EXPECT_EQ("9100", Text(dlg, IDC_RAW_PORT));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_RAW_PORT, "1234567"));
    EXPECT_EQ("12345", Text(dlg, IDC_RAW_PORT)) << "five characters at most";
}

TEST_F(SetupDialogTest, RadioButtonsMoveThePortNumberAndByteCountControls)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_RAW));
    EXPECT_TRUE(Checked(dlg, IDC_RAW));
    EXPECT_FALSE(Checked(dlg, IDC_LPR));
    EXPECT_TRUE(Enabled(dlg, IDC_RAW_PORT));
    EXPECT_TRUE(Enabled(dlg, IDC_RAW_PORT_LABEL));
    EXPECT_FALSE(Enabled(dlg, IDC_BYTE_COUNT));
    // The tick must outlive a visit to Raw, so that returning to LPR finds the user's earlier
    // choice.
    EXPECT_TRUE(Checked(dlg, IDC_BYTE_COUNT)) << "keeps its state while disabled";
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_LPR));
    EXPECT_FALSE(Enabled(dlg, IDC_RAW_PORT));
    EXPECT_FALSE(Enabled(dlg, IDC_RAW_PORT_LABEL));
    EXPECT_TRUE(Enabled(dlg, IDC_BYTE_COUNT));
}

// The cases share one dialog, so each also proves that the refusal before it left the dialog
// usable. Under "a colon in the queue name", printer1:lp:x splits into printer1 and lp:x, and the
// second colon is not an allowed sign.
TEST_F(SetupDialogTest, EveryRefusalShowsItsMessageAndFocusesTheField)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    const std::string inputError = SETUP_MSG_INPUT_ERROR;
    struct Case {
        const char *why;
        bool raw;
        // Typed only for Raw rows; the LPR rows leave it empty.
        const char *portNumber;
        const char *name;
        const char *address;
        std::string message;
        int focus;
    } cases[] = {
        {"port number beginning with a letter", true, "a91", "P1", "printer1", inputError,
         IDC_RAW_PORT},
        {"port number with a sign", true, "-1", "P1", "printer1", inputError, IDC_RAW_PORT},
        {"backslash in the name", false, "", "P\\1", "printer1", inputError, IDC_PORT_NAME},
        {"a port of that name exists", false, "", "lpt1:", "printer1", SETUP_MSG_PORT_EXISTS,
         IDC_PORT_NAME},
        {"the name is the start of a port", false, "", "COM", "printer1",
         SETUP_MSG_PORT_OVERLAPS, IDC_PORT_NAME},
        {"a port is the start of the name", false, "", "FILE:2", "printer1",
         SETUP_MSG_PORT_OVERLAPS, IDC_PORT_NAME},
        {"no host before the colon", false, "", "P1", ":lp", inputError, IDC_ADDRESS},
        {"a colon in the queue name", false, "", "P1", "printer1:lp:x", inputError,
         IDC_ADDRESS},
        {"a blank in the host", false, "", "P1", "my printer", inputError, IDC_ADDRESS},
        {"a slash in the queue name", false, "", "P1", "printer1:a/b", inputError, IDC_ADDRESS},
    };
    int boxes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Selected anew for each row, since the row before may have left the other protocol. Raw
        // has to come before its port number, whose field is disabled under LPR.
        ASSERT_TRUE(PlatDialogClick(dlg, c.raw ? IDC_RAW : IDC_LPR));
        if (c.raw) {
            ASSERT_TRUE(PlatDialogType(dlg, IDC_RAW_PORT, c.portNumber));
        }
        Enter(dlg, c.name, c.address);
        // Exactly one new box for each refusal. A miscount stops the test here, because the next
        // lines fetch the box by this number, counted from 0.
        ASSERT_EQ(++boxes, Boxes());
        PLAT_MESSAGE_BOX box{};
        ASSERT_TRUE(PlatMessageBoxGet(boxes - 1, &box));
        EXPECT_EQ(c.message, box.text);
        EXPECT_STREQ(SETUP_ERROR_TITLE, box.caption);
        EXPECT_EQ((UINT)(MB_OK | MB_ICONERROR), box.type);
        EXPECT_EQ(dlg, box.owner);
        // The focus goes to the field at fault, so the user can correct it at once.
        EXPECT_EQ(c.focus, PlatDialogFocusId(dlg));
        ExpectEditing(dlg);
    }
    // P1 is the name used by the rows that fail on the port number or the address; neither a value
    // nor a port record may be left behind.
    EXPECT_EQ("<none>", StoredAddress("P1"));
    EXPECT_EQ("", PortNames());
}

// When the spooler library cannot be loaded, the name check answers "no clash" along with an
// error. The dialog must heed the error: it saves nothing, shows no box and goes back to editing.
TEST_F(SetupDialogTest, UnloadableSpoolerPortListRefusesSilently)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatFaultSet("LoadLibraryA", ERROR_MOD_NOT_FOUND, 1, 0);
    Enter(dlg, "P1", "10.0.0.1");
    EXPECT_EQ(0, Boxes());
    EXPECT_EQ(IDC_PORT_NAME, PlatDialogFocusId(dlg));
    ExpectEditing(dlg);
    // The injected fault covered one load only. The fields still hold their text, so pressing OK
    // again is enough to save.
    ASSERT_TRUE(PlatDialogClick(dlg, IDOK)) << "the next OK loads it";
    EXPECT_EQ(1, Closed());
}

TEST_F(SetupDialogTest, DottedAddressIsSavedInDecimalWithItsQueue)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    Enter(dlg, "P1", "192.168.001.010:lp");
    ASSERT_EQ(1, Closed());
    EXPECT_EQ(0, Boxes());
    EXPECT_STREQ("192.168.1.10", data_.address) << "the field showed the rewritten address";
    EXPECT_STREQ("lp", data_.queueName);
    EXPECT_EQ("192.168.1.10", StoredAddress("P1"));
    EXPECT_EQ("lp", StoredQueue("P1"));
    EXPECT_EQ((DWORD)PROTOCOL_LPR_COUNTED, StoredDword("P1", "Protocol"));
    // This is the value StoredDword gives for a number that is not in the store.
    EXPECT_EQ(0xFFFFFFFFu, StoredDword("P1", "SvrPort")) << "not written for LPR";
    EXPECT_EQ("P1", PortNames());
    EXPECT_EQ(1u, data_.lookupArmed);
    EXPECT_EQ(0, PlatWinsockPendingLookups()) << "a dotted address needs no lookup";
}

// The port number is stored for Raw alone. 65535 is the highest one kept; 65536 and 99999 fit the
// five characters of the field but are replaced by 9100 without a message.
TEST_F(SetupDialogTest, WhatIsSavedForEachProtocolAndPortNumber)
{
    struct Case {
        const char *why;
        const char *name;
        bool raw;
        bool byteCount;
        const char *portNumber;
        DWORD protocol;
        DWORD svrPort; // 0xFFFFFFFF: not written
    } cases[] = {
        {"LPR with byte count", "L1", false, true, "", PROTOCOL_LPR_COUNTED, 0xFFFFFFFFu},
        {"LPR without byte count", "L2", false, false, "", PROTOCOL_LPR_STREAMED, 0xFFFFFFFFu},
        {"Raw port 0 passes", "R1", true, true, "0", PROTOCOL_RAW, 0},
        {"Raw highest port", "R2", true, true, "65535", PROTOCOL_RAW, 65535},
        {"Raw above 65535 becomes 9100", "R3", true, true, "65536", PROTOCOL_RAW, 9100},
        {"Raw 99999 becomes 9100", "R4", true, true, "99999", PROTOCOL_RAW, 9100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A new dialog for each row, back at the defaults; the one from the row before has closed
        // by then.
        HWND dlg = Open();
        ASSERT_NE(nullptr, dlg);
        if (c.raw) {
            // Choosing Raw enables the port number field, so it has to be clicked before the
            // typing.
            ASSERT_TRUE(PlatDialogClick(dlg, IDC_RAW));
            ASSERT_TRUE(PlatDialogType(dlg, IDC_RAW_PORT, c.portNumber));
        } else if (!c.byteCount) {
            // The box is ticked when the dialog opens, so one click clears it.
            ASSERT_TRUE(PlatDialogClick(dlg, IDC_BYTE_COUNT));
        }
        Enter(dlg, c.name, "10.1.2.3");
        ASSERT_EQ(1, Closed());
        EXPECT_EQ(c.protocol, StoredDword(c.name, "Protocol"));
        EXPECT_EQ(c.svrPort, StoredDword(c.name, "SvrPort"));
        EXPECT_EQ("10.1.2.3", StoredAddress(c.name));
        EXPECT_EQ("", StoredQueue(c.name));
    }
    // The records add up over the loop, one for each row.
    EXPECT_EQ("L1,L2,R1,R2,R3,R4", PortNames());
}

// The hexadecimal address takes a path of its own: it counts as dotted because inet_addr accepts
// it, but the rewriting refuses its letter. It is therefore saved unchanged and without a lookup.
TEST_F(SetupDialogTest, AddressWithAnEmptyQueueAndOneThatIsNotRewritten)
{
    struct Case {
        const char *name;
        const char *typed;
        const char *address;
        const char *queue;
    } cases[] = {
        {"A1", "10.0.0.1:", "10.0.0.1", ""},     // colon and nothing else: empty queue
        {"A2", "0x0A.0.0.1:q", "0x0A.0.0.1", "q"}, // dotted, but a letter: saved as typed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        HWND dlg = Open();
        ASSERT_NE(nullptr, dlg);
        Enter(dlg, c.name, c.typed);
        ASSERT_EQ(1, Closed());
        EXPECT_EQ(c.address, StoredAddress(c.name));
        EXPECT_EQ(c.queue, StoredQueue(c.name));
    }
}

TEST_F(SetupDialogTest, ResolvingHostNameIsSavedAsTyped)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    // Held before OK is pressed; otherwise the answer could arrive and close the dialog before the
    // waiting state is checked.
    PlatWinsockHoldLookups(TRUE);
    Enter(dlg, "H1", "localhost:raw");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    // Looking up: everything but Cancel waits.
    EXPECT_EQ(1, PlatWinsockPendingLookups());
    EXPECT_NE(nullptr, data_.lookupHandle);
    // Only the host goes to the lookup; the queue behind the colon is kept for saving.
    EXPECT_STREQ("localhost", data_.hostPart);
    for (int id : {IDOK, IDC_ABOUT, IDC_PORT_NAME, IDC_ADDRESS, IDC_LPR, IDC_BYTE_COUNT, IDC_RAW})
        EXPECT_FALSE(Enabled(dlg, id)) << "control " << id;
    EXPECT_TRUE(Enabled(dlg, IDCANCEL));
    // The click is refused because OK is disabled, so a second lookup cannot be started on top of
    // the first.
    EXPECT_FALSE(PlatDialogClick(dlg, IDOK));
    // Letting the answer through is enough: the dialog saves and closes by itself, with no second
    // press of OK.
    PlatWinsockHoldLookups(FALSE);
    ASSERT_EQ(1, Closed());
    EXPECT_EQ(0, Boxes());
    // The name is stored, not the number it resolved to.
    EXPECT_EQ("localhost", StoredAddress("H1"));
    EXPECT_EQ("raw", StoredQueue("H1"));
    EXPECT_EQ("H1", PortNames());
}

TEST_F(SetupDialogTest, UnknownHostIsRefusedAndTheDialogStaysOpen)
{
    // Run for both protocols, because the controls that must come back differ: the byte count for
    // LPR, the port number and its label for Raw.
    for (int protocol : {IDC_LPR, IDC_RAW}) {
        SCOPED_TRACE(protocol == IDC_RAW ? "Raw" : "LPR");
        PlatFaultClear(NULL);
        // Boxes keep counting over both rounds. The count before the press is also the index of
        // the box the refusal will add.
        const int boxes = Boxes();
        HWND dlg = Open();
        ASSERT_NE(nullptr, dlg);
        ASSERT_TRUE(PlatDialogClick(dlg, protocol));
        // The lookup itself starts; only its answer carries the error. The next test makes the
        // start fail instead.
        PlatFaultSet("WSAAsyncGetHostByName.reply", WSAHOST_NOT_FOUND, 1, 0);
        Enter(dlg, "H1", "no-such-printer");
        // The answer comes later than the click, so the test waits for the box and then for the
        // dialog to finish handling it.
        ASSERT_TRUE(PlatMessageBoxWait(boxes + 1, PLAT_DIALOG_WAIT_MS));
        ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
        EXPECT_EQ(SETUP_MSG_HOST_UNAVAILABLE, BoxText(boxes));
        EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
        ExpectEditing(dlg);
        // Cleared once the answer has been dealt with, so the dialog no longer counts a lookup as
        // pending.
        EXPECT_EQ(nullptr, data_.lookupHandle);
        EXPECT_EQ("<none>", StoredAddress("H1"));
        ASSERT_TRUE(PlatDialogClick(dlg, IDCANCEL));
        EXPECT_EQ(0, Closed());
    }
}

// Here the request fails at once, so no answer will ever arrive. The dialog has to enable its
// controls itself, or it would stay locked waiting.
TEST_F(SetupDialogTest, LookupThatCannotStartReturnsToEditingSilently)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatFaultSet("WSAAsyncGetHostByName", WSAENOBUFS, 1, 0);
    Enter(dlg, "H1", "localhost");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_EQ(0, Boxes());
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
    ExpectEditing(dlg);
}

// inet_addr returns the same value for this address as for an error, so the dotted check refuses
// it and it is treated like a host name.
TEST_F(SetupDialogTest, BroadcastAddressIsLookedUpNotTakenAsDotted)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatWinsockHoldLookups(TRUE);
    Enter(dlg, "B1", "255.255.255.255");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_EQ(1, PlatWinsockPendingLookups());
    EXPECT_STREQ("255.255.255.255", data_.hostPart);
}

// The address passes the dotted check and is rewritten, and the result is tested again. A first
// part of 377 is beyond 255, so inet_addr refuses it and the rewritten text goes to the lookup as
// a name.
TEST_F(SetupDialogTest, RewrittenAddressThatIsNoAddressIsLookedUp)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatWinsockHoldLookups(TRUE);
    // inet_addr takes the octal 0377 (255); read as decimal it is 377.
    Enter(dlg, "O1", "0377.0.0.1");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_EQ(1, PlatWinsockPendingLookups());
    EXPECT_STREQ("377.0.0.1", data_.hostPart);
    EXPECT_EQ("0377.0.0.1", Text(dlg, IDC_ADDRESS)) << "the field keeps what was typed";
}

TEST_F(SetupDialogTest, CancelDuringALookupCancelsOnlyTheLookup)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatWinsockHoldLookups(TRUE);
    Enter(dlg, "H1", "localhost");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    ASSERT_EQ(1, PlatWinsockPendingLookups());
    // While a lookup is pending, Cancel ends the lookup and leaves the dialog open for editing.
    ASSERT_TRUE(PlatDialogClick(dlg, IDCANCEL));
    EXPECT_TRUE(PlatDialogIsOpen(dlg));
    EXPECT_EQ(nullptr, data_.lookupHandle);
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
    ExpectEditing(dlg);
    PlatWinsockHoldLookups(FALSE);
    ASSERT_TRUE(PlatWinsockWaitLookups(PLAT_DIALOG_WAIT_MS));
    // After the resolver is idle and the dialog has worked through its messages, an answer would
    // have been handled; a dialog still open shows that none took effect.
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_TRUE(PlatDialogIsOpen(dlg)) << "the cancelled lookup's answer never arrives";
    // With nothing pending any more, Escape closes the dialog as an ordinary Cancel, with result
    // 0.
    ASSERT_TRUE(PlatDialogPressEscape(dlg));
    EXPECT_EQ(0, Closed());
    EXPECT_EQ("<none>", StoredAddress("H1"));
    EXPECT_EQ("", PortNames());
}

// Both fields are filled but OK is not pressed, so no lookup is pending. If the dialog accepted
// the answer, it would save S1 without the user having asked.
TEST_F(SetupDialogTest, AnAnswerForNoPendingLookupIsIgnored)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, "S1"));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "localhost"));
    // A success answer that was already queued when the user cancelled.
    ASSERT_TRUE(PostMessageA(dlg, SETUP_MSG_LOOKUP_DONE, 0x5000, WSAMAKEASYNCREPLY(100, 0)));
    // The message was only posted; the checks make sense once the dialog has taken it from its
    // queue.
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_TRUE(PlatDialogIsOpen(dlg));
    EXPECT_EQ("<none>", StoredAddress("S1"));
}

TEST_F(SetupDialogTest, AnAnswerForAnotherLookupThanThePendingOneIsIgnored)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatWinsockHoldLookups(TRUE);
    Enter(dlg, "H1", "localhost");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    ASSERT_EQ(1, PlatWinsockPendingLookups());
    // Remembered so that the stray answer can carry a different handle and the check below can see
    // that the pending one is untouched.
    HANDLE pending = data_.lookupHandle;
    ASSERT_NE(nullptr, pending);
    // A success answer of an earlier lookup, cancelled too late.
    ASSERT_TRUE(PostMessageA(dlg, SETUP_MSG_LOOKUP_DONE, (WPARAM)pending + 1,
                             WSAMAKEASYNCREPLY(100, 0)));
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    EXPECT_TRUE(PlatDialogIsOpen(dlg));
    EXPECT_EQ(pending, data_.lookupHandle) << "still waiting for its own answer";
    EXPECT_FALSE(Enabled(dlg, IDOK));
    EXPECT_EQ("<none>", StoredAddress("H1"));
    // The real answer must still be accepted after the stray one was passed over.
    PlatWinsockHoldLookups(FALSE);
    ASSERT_EQ(1, Closed());
    EXPECT_EQ("localhost", StoredAddress("H1"));
}

TEST_F(SetupDialogTest, ClosingTheDialogCancelsAPendingLookup)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    PlatWinsockHoldLookups(TRUE);
    Enter(dlg, "H1", "localhost");
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    ASSERT_EQ(1, PlatWinsockPendingLookups());
    PlatDialogEndAll(0, PLAT_DIALOG_WAIT_MS); // WM_DESTROY with the lookup pending
    // The result is the 0 handed to the forced end. Once the dialog has closed, its thread no
    // longer changes data_.
    EXPECT_EQ(0, Closed());
    EXPECT_EQ(nullptr, data_.lookupHandle);
    PlatWinsockHoldLookups(FALSE);
    // Checked after letting lookups run again: none may remain, and nothing may be stored for the
    // closed dialog.
    EXPECT_TRUE(PlatWinsockWaitLookups(PLAT_DIALOG_WAIT_MS));
    EXPECT_EQ("<none>", StoredAddress("H1"));
}

TEST_F(SetupDialogTest, HelpShowsEachControlsPopUpTopic)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    // A label and its field lead to the same topic, so help works wherever the user points.
    struct Case {
        int id;
        ULONG_PTR context;
    } cases[] = {
        {IDC_PORT_NAME, 450},      {IDC_PORT_NAME_LABEL, 450}, {IDC_ADDRESS, 451},
        {IDC_ADDRESS_LABEL, 451},  {IDOK, 452},                {IDCANCEL, 453},
        {IDC_ABOUT, 454},          {IDC_PROTOCOL_GROUP, 455},  {IDC_RAW_PORT, 456},
        {IDC_RAW_PORT_LABEL, 456}, {IDC_BYTE_COUNT, 457},      {IDC_LPR, 460},
        {IDC_RAW, 461},
    };
    int calls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(PlatDialogHelp(dlg, c.id));
        // Each request must lead to exactly one call of the help system; its record is then
        // fetched by index, one less than the count.
        ASSERT_EQ(++calls, PlatHelpCallCount());
        PLAT_HELP_CALL call{};
        ASSERT_TRUE(PlatHelpCallGet(calls - 1, &call));
        EXPECT_EQ(dlg, call.window);
        EXPECT_STREQ("OVNBRmon.hlp", call.file);
        EXPECT_EQ((UINT)HELP_CONTEXTPOPUP, call.command);
        EXPECT_EQ(c.context, call.data);
    }
    // Any other control: handled, nothing shown.
    HELPINFO other{};
    other.cbSize = sizeof other;
    other.iContextType = HELPINFO_WINDOW;
    other.iCtrlId = 999;
    // Sent directly, because this id belongs to no control of the dialog. TRUE says the message
    // was handled, although the count of help calls stays the same.
    EXPECT_EQ(TRUE, SendMessageA(dlg, WM_HELP, 0, (LPARAM)&other));
    EXPECT_EQ(calls, PlatHelpCallCount());
}

TEST_F(SetupDialogTest, AboutBoxClosesOnlyWithOk)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_ABOUT));
    HWND about = PlatDialogWaitOpen(IDD_ABOUT, NULL, PLAT_DIALOG_WAIT_MS);
    ASSERT_NE(nullptr, about);
    EXPECT_EQ("Version 2.021e", Text(about, IDC_ABOUT_VERSION));
    EXPECT_EQ((UINT)IDB_ABOUT, ControlState(about, IDC_ABOUT_IMAGE).imageId);
    // The About box is modal and disables its owner, so the click on the dialog below is refused.
    EXPECT_FALSE(PlatDialogClick(dlg, IDOK)) << "the setup dialog waits under it";
    // Escape, the close box and the help request are each delivered, and each has to be ignored.
    ASSERT_TRUE(PlatDialogPressEscape(about));
    ASSERT_TRUE(PlatDialogClose(about));
    ASSERT_TRUE(PlatDialogHelp(about, IDOK));
    EXPECT_TRUE(PlatDialogIsOpen(about)) << "Escape and the close box leave it open";
    EXPECT_EQ(0, PlatHelpCallCount()) << "no help in the About box";
    // Enter presses the default button, OK, the only way out of this box.
    ASSERT_TRUE(PlatDialogPressEnter(about));
    INT_PTR result = 0;
    ASSERT_TRUE(PlatDialogWaitClosed(about, PLAT_DIALOG_WAIT_MS, &result));
    EXPECT_EQ(1, result);
    EXPECT_TRUE(PlatDialogIsOpen(dlg));
    // The owner has to be usable again once the box is gone.
    EXPECT_TRUE(Enabled(dlg, IDC_ABOUT));
}

// The name LPT1: would be refused in add mode as an existing port. Configuring has to accept it,
// since the port being configured is naturally in the list.
TEST_F(SetupDialogTest, ConfigureModeNeitherChecksNorChangesTheName)
{
    // Stands for the port's earlier setting, which the new address has to replace.
    ASSERT_TRUE(SetPortsValue("LPT1:", "old-host"));
    data_ = PortSetupData{};
    StringCchCopyA(data_.portName, sizeof data_.portName, "LPT1:");
    StringCchCopyA(data_.address, sizeof data_.address, "old-host");
    StringCchCopyA(data_.queueName, sizeof data_.queueName, "q");
    data_.svrPort = 9100;
    data_.protocol = PROTOCOL_LPR_COUNTED;
    data_.mode = SETUP_MODE_CONFIGURE;
    HWND dlg = Open(IDD_PORT_SETUP_CONFIGURE);
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
    EXPECT_EQ("LPT1:", Text(dlg, IDC_PORT_NAME));
    // Address and queue are stored apart and joined with a colon for the field, the reverse of the
    // split on OK.
    EXPECT_EQ("old-host:q", Text(dlg, IDC_ADDRESS));
    EXPECT_TRUE(ControlState(dlg, IDC_PORT_NAME).readOnly);
    // Enabled from the start, as both fields open with text.
    EXPECT_TRUE(Enabled(dlg, IDOK));
    EXPECT_FALSE(PlatDialogType(dlg, IDC_PORT_NAME, "other"));
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "10.9.8.7"));
    ASSERT_TRUE(PlatDialogClick(dlg, IDOK));
    ASSERT_EQ(1, Closed()) << "LPT1: is a spooler port, but the name is not checked";
    EXPECT_EQ(0, Boxes());
    EXPECT_EQ("10.9.8.7", StoredAddress("LPT1:"));
    // The new address has no colon, so the old queue q must be cleared and not carried over.
    EXPECT_EQ("", StoredQueue("LPT1:"));
    EXPECT_EQ("", PortNames()) << "configuring creates no record";
}

// The record is allocated before the registry-like values are written, so a failure there leaves
// nothing half stored. The dialog ends with 0 just as for Cancel; storeError is what tells the two
// apart.
TEST_F(SetupDialogTest, RecordThatCannotBeCreatedEndsWithZeroAndNothingStored)
{
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    // The name check takes one block; the record is the next.
    PlatFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
    Enter(dlg, "P1", "10.0.0.1");
    ASSERT_EQ(0, Closed());
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, data_.storeError);
    EXPECT_EQ("<none>", StoredAddress("P1")) << "the record is had before anything is written";
    EXPECT_EQ("", PortNames());
}

} // namespace
