/*
 * The headless dialog engine, driven as a user would drive it: a modal
 * dialog runs on its own thread with a recording dialog procedure, and the
 * test types, clicks and presses keys through the driver.  The templates
 * are the monitor's own (400, 401, 500), linked into the test program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/dialog_support.h"
#include "ui/resource.h"

namespace {

// Each test drives a real modal dialog from outside and then checks what its procedure was told.
// Open runs DialogBoxParamA on a ModalThread and returns the window; RecordingProc, on that
// thread, appends a Seen for every message to g_seen, which tests read as copies through
// SeenMessages or SeenCommands. The g_ switches steer the procedure during WM_INITDIALOG or on a
// click, so a test sets them before it calls Open. SetUp restores the switches and empties the
// list, and destroying the fixture ends a dialog that a test leaves open.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // Taken inside the procedure, so comparing it with dialogThread_ shows which thread really ran
    // the handler.
    DWORD thread;
    UINT checkedAtNotice; // IsDlgButtonChecked of the control a BN_CLICKED names
    // The control's text as the procedure saw it during the notification, cut to 63 characters by
    // the buffer; it stays empty for messages that carry no control handle.
    std::string textAtNotice;
    // Copied out while WM_HELP is being handled, because the saved lParam is a pointer whose
    // HELPINFO need not outlive the message. It is 0 for other messages.
    int helpId;
};

// Guards g_seen alone: the dialog's thread appends while the test thread reads. The switches below
// are atomics instead, written by the test thread and read by the procedure.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;
// What WM_INITDIALOG returns. FALSE tells the dialog manager not to set the default focus itself.
std::atomic<BOOL> g_initResult{TRUE};
std::atomic<int> g_editLimit{0}; // EM_LIMITTEXT for field 410 during WM_INITDIALOG
std::atomic<BOOL> g_openAboutOnClick{FALSE};
std::atomic<BOOL> g_endInInit{FALSE};

// Hands back a copy made under the lock, so callers can loop over it without holding up the
// dialog's thread. It is a snapshot: messages recorded later need another call.
std::vector<Seen> SeenMessages()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seen;
}

// Matches on the control id in the low word only, so every notification code of that control is
// returned, in order of arrival. One typed text therefore gives two entries, EN_UPDATE and
// EN_CHANGE.
std::vector<Seen> SeenCommands(int id)
{
    std::vector<Seen> out;
    for (const Seen &s : SeenMessages())
        if (s.message == WM_COMMAND && LOWORD(s.wParam) == id)
            out.push_back(s);
    return out;
}

// Leaves IDCANCEL unhandled, so Escape does not close the box. It ends with 11 to stay distinct
// from RecordingProc's 7 and 3, and records nothing, so g_seen holds the outer dialog's messages
// only.
INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        EndDialog(hwnd, 11);
        return TRUE;
    }
    return FALSE;
}

// Records every message; OK ends with 7, Cancel with 3.
INT_PTR CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Seen s{message, wParam, lParam, GetCurrentThreadId(), 0, "", 0};
    // Queries the control before anything below can end the dialog, so the snapshot shows the
    // state at the moment of the notice. A WM_COMMAND with no control handle has no text to ask
    // for and keeps the defaults.
    if (message == WM_COMMAND && lParam != 0) {
        s.checkedAtNotice = IsDlgButtonChecked(hwnd, LOWORD(wParam));
        char text[64];
        GetWindowTextA((HWND)lParam, text, sizeof text);
        s.textAtNotice = text;
    }
    if (message == WM_HELP)
        s.helpId = ((HELPINFO *)lParam)->iCtrlId;
    {
        // The inner block releases the lock before the switch. Handling IDC_ABOUT runs a nested
        // modal loop that calls this procedure again on the same thread, and std::mutex is not
        // recursive, so holding it there would deadlock.
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.push_back(s);
    }
    switch (message) {
    case WM_INITDIALOG:
        // Zero means no EM_LIMITTEXT is sent, which leaves the field at its initial limit.
        if (g_editLimit != 0)
            SendDlgItemMessageA(hwnd, IDC_PORT_NAME, EM_LIMITTEXT, (WPARAM)g_editLimit, 0);
        if (g_endInInit)
            EndDialog(hwnd, 42);
        return g_initResult;
    case WM_COMMAND:
        // The distinct results let a test tell from Result() which button ended the dialog. The
        // IDC_ABOUT branch does not return until the About box has closed, so this call stays on
        // the stack while the nested loop runs.
        if (LOWORD(wParam) == IDOK)
            EndDialog(hwnd, 7);
        else if (LOWORD(wParam) == IDCANCEL)
            EndDialog(hwnd, 3);
        else if (LOWORD(wParam) == IDC_ABOUT && g_openAboutOnClick)
            DialogBoxParamA(NULL, MAKEINTRESOURCEA(IDD_ABOUT), hwnd, AboutProc, 0);
        return TRUE;
    case WM_HELP:
        return TRUE;
    // WM_CLOSE lands here too. Returning FALSE leaves it to the default handling, which the close
    // box test relies on.
    default:
        return FALSE;
    }
}

class DialogEngineTest : public ::testing::Test {
protected:
    // No dialog thread is running at this point: the previous test's fixture joined its own when
    // it was destroyed, and Open has not been called yet.
    void SetUp() override
    {
        PlatFaultClear(NULL);
        PlatDialogReset();
        g_initResult = TRUE;
        g_editLimit = 0;
        g_openAboutOnClick = FALSE;
        g_endInInit = FALSE;
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.clear();
    }

    // Opens template `id` on its own thread and waits until it is open.
    HWND Open(UINT id, LPARAM param = 0)
    {
        run_.reset(); // the old thread's end must not end the new dialog
        // reset(new ...) would build the new ModalThread, and so start its thread, before
        // destroying the old one, whose destructor calls PlatDialogEndAll on whatever is open.
        // That is why the old one is dropped in a step of its own.
        run_.reset(new ModalThread([id, param, this]() {
            dialogThread_ = GetCurrentThreadId();
            return DialogBoxParamA(NULL, MAKEINTRESOURCEA(id), NULL, RecordingProc, param);
        }));
        // Tests assert that the returned window is not null before using it, since the dialog may
        // fail to open within the wait.
        return PlatDialogWaitOpen(id, NULL, PLAT_DIALOG_WAIT_MS);
    }

    // Its destructor ends any open dialog and joins the thread, so a test may return, or stop at a
    // failed ASSERT, with the dialog still showing.
    std::unique_ptr<ModalThread> run_;
    // Stored by the dialog's thread before it calls DialogBoxParamA, so it is set by the time Open
    // returns a window.
    std::atomic<DWORD> dialogThread_{0};
};

// Calls DialogBoxParamA directly on the test thread, which works because each of the three calls
// must fail before a modal loop starts.
TEST_F(DialogEngineTest, MissingTemplateOrOwnerGivesMinusOneAndShowsNothing)
{
    SetLastError(0);
    EXPECT_EQ(-1, DialogBoxParamA(NULL, MAKEINTRESOURCEA(402), NULL, RecordingProc, 0));
    EXPECT_EQ((DWORD)ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    EXPECT_EQ(-1, DialogBoxParamA(NULL, MAKEINTRESOURCEA(IDD_PORT_SETUP_ADD), (HWND)0x7777,
                                  RecordingProc, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    // Template and owner are both valid in the next call, so the injected error is the only reason
    // left for it to fail.
    PlatFaultSet("DialogBoxParamA", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(-1, DialogBoxParamA(NULL, MAKEINTRESOURCEA(IDD_PORT_SETUP_ADD), NULL,
                                  RecordingProc, 0));
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_TRUE(SeenMessages().empty()) << "no dialog procedure ran";
}

TEST_F(DialogEngineTest, OpensWithEveryControlAndTheFocusOnTheFirstTabStop)
{
    // The 1234 travels as the init parameter and must come back as the lParam of WM_INITDIALOG,
    // checked below.
    HWND dlg = Open(IDD_PORT_SETUP_ADD, 1234);
    ASSERT_NE(nullptr, dlg);
    char caption[64];
    GetWindowTextA(dlg, caption, sizeof caption);
    EXPECT_STREQ("TCP/IP Nimbrel Port Setup", caption);
    EXPECT_EQ(dlg, GetForegroundWindow()) << "DS_SETFOREGROUND";
    ASSERT_EQ(13, PlatDialogControlCount(dlg));
    EXPECT_EQ(IDC_PORT_NAME, PlatDialogFocusId(dlg));

    std::vector<Seen> seen = SeenMessages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((UINT)WM_INITDIALOG, seen[0].message);
    EXPECT_EQ(1234, seen[0].lParam);
    // WM_INITDIALOG passes in wParam the control that is about to receive the default focus.
    EXPECT_EQ((WPARAM)GetDlgItem(dlg, IDC_PORT_NAME), seen[0].wParam);
    EXPECT_EQ(dialogThread_.load(), seen[0].thread) << "the procedure runs on the dialog's thread";

    PLAT_CONTROL_STATE name = ControlState(dlg, IDC_PORT_NAME);
    EXPECT_TRUE(name.enabled);
    EXPECT_FALSE(name.readOnly);
    EXPECT_EQ(30000u, name.limit) << "an edit field's limit before EM_LIMITTEXT";
    EXPECT_EQ(IDC_PORT_NAME, GetDlgCtrlID(GetDlgItem(dlg, IDC_PORT_NAME)));
    EXPECT_EQ(nullptr, GetDlgItem(dlg, 999));

    ASSERT_TRUE(PlatDialogPressEscape(dlg));
    // Result() joins the thread and would block for as long as the dialog stayed open, so it is
    // asked for only after Finished() has succeeded. It also takes the value out of the future and
    // can be called just once per Open.
    ASSERT_TRUE(run_->Finished());
    EXPECT_EQ(3, run_->Result());
    EXPECT_FALSE(IsWindow(dlg));
    EXPECT_EQ((UINT)WM_DESTROY, SeenMessages().back().message);
}

TEST_F(DialogEngineTest, ConfigureTemplateOpensInTheAddressWithTheNameReadOnly)
{
    HWND dlg = Open(IDD_PORT_SETUP_CONFIGURE);
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
    EXPECT_TRUE(ControlState(dlg, IDC_PORT_NAME).readOnly);
    EXPECT_FALSE(PlatDialogType(dlg, IDC_PORT_NAME, "x")) << "read-only fields take no typing";
    // Refused typing must not produce a notification either.
    EXPECT_TRUE(SeenCommands(IDC_PORT_NAME).empty());
}

TEST_F(DialogEngineTest, InitReturningFalseLeavesTheFocusToTheProcedure)
{
    g_initResult = FALSE;
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // An id of 0 means that no control of the dialog has the focus.
    EXPECT_EQ(0, PlatDialogFocusId(dlg));
}

TEST_F(DialogEngineTest, EndDialogDuringInitReturnsAtOnce)
{
    g_endInInit = TRUE;
    // Runs on the test thread with nobody to press a key, so it returns only if EndDialog in
    // WM_INITDIALOG keeps the modal loop from waiting. 42 can come from no other branch.
    EXPECT_EQ(42, DialogBoxParamA(NULL, MAKEINTRESOURCEA(IDD_PORT_SETUP_ADD), NULL,
                                  RecordingProc, 0));
    EXPECT_EQ((UINT)WM_DESTROY, SeenMessages().back().message);
}

TEST_F(DialogEngineTest, TypingReplacesTheTextWithinTheLimitAndNotifies)
{
    // Set before Open because the procedure applies the limit during WM_INITDIALOG.
    g_editLimit = 5;
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // The limit of 5 counts bytes. In code page 932, "abc" plus one two-byte character fills it
    // exactly and the second pair is dropped. "abcd" plus a pair would leave the lead byte 0x82
    // alone in fifth place, so only 4 bytes are kept.
    struct Case {
        const char *why;
        UINT codePage;
        const char *typed;
        const char *kept;
    } cases[] = {
        {"fits", 1252, "abc", "abc"},
        {"cut at the limit", 1252, "abcdefg", "abcde"},
        {"a single-line field keeps the first line", 1252, "ab\r\ncd", "ab"},
        {"empty", 1252, "", ""},
        {"a double-byte character is never split", 932, "abc\x82\xa0\x82\xa0", "abc\x82\xa0"},
        {"in code page 1252 the same bytes are single", 1252, "abc\x82\xa0\x82\xa0",
         "abc\x82\xa0"},
        {"the fifth byte is a lead byte", 932, "abcd\x82\xa0", "abcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatSetCodePage(c.codePage);
        // The list grows across all cases, so the count taken here gives the index of this case's
        // first notification.
        size_t before = SeenCommands(IDC_PORT_NAME).size();
        ASSERT_TRUE(PlatDialogType(dlg, IDC_PORT_NAME, c.typed));
        char text[64];
        EXPECT_EQ(strlen(c.kept), (size_t)GetDlgItemTextA(dlg, IDC_PORT_NAME, text, sizeof text));
        EXPECT_STREQ(c.kept, text);
        std::vector<Seen> notes = SeenCommands(IDC_PORT_NAME);
        // Has to be an ASSERT: the lines below index both new entries.
        ASSERT_EQ(before + 2, notes.size());
        EXPECT_EQ(EN_UPDATE, HIWORD(notes[before].wParam));
        EXPECT_EQ(EN_CHANGE, HIWORD(notes[before + 1].wParam));
        EXPECT_EQ((LPARAM)GetDlgItem(dlg, IDC_PORT_NAME), notes[before].lParam);
        EXPECT_EQ(c.kept, notes[before].textAtNotice) << "the text is in place when notified";
        EXPECT_EQ(dialogThread_.load(), notes[before].thread);
    }
    // The last case ran in code page 932; the remaining typing is meant for single-byte text.
    PlatSetCodePage(1252);
    EXPECT_EQ(IDC_PORT_NAME, PlatDialogFocusId(dlg));
    // Eight characters go in whole, because the limit of 5 was set on IDC_PORT_NAME alone.
    ASSERT_TRUE(PlatDialogType(dlg, IDC_ADDRESS, "printer1"));
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg)) << "typing into a field focuses it";

    EnableWindow(GetDlgItem(dlg, IDC_ADDRESS), FALSE);
    EXPECT_FALSE(PlatDialogType(dlg, IDC_ADDRESS, "other")) << "disabled";
    EXPECT_FALSE(PlatDialogType(dlg, IDOK, "other")) << "not an edit field";
    EXPECT_FALSE(PlatDialogType(dlg, 999, "other")) << "no such control";
    char text[64];
    GetDlgItemTextA(dlg, IDC_ADDRESS, text, sizeof text);
    EXPECT_STREQ("printer1", text);
}

TEST_F(DialogEngineTest, SetDlgItemTextIgnoresTheLimitButNotifiesLikeTyping)
{
    g_editLimit = 3;
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // From the test thread, the notification reaches the dialog's thread.
    ASSERT_TRUE(SetDlgItemTextA(dlg, IDC_PORT_NAME, "longer than three"));
    // The procedure runs on another thread, so wait for it to catch up before reading what it
    // recorded.
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    char text[64];
    GetDlgItemTextA(dlg, IDC_PORT_NAME, text, sizeof text);
    EXPECT_STREQ("longer than three", text);
    std::vector<Seen> notes = SeenCommands(IDC_PORT_NAME);
    ASSERT_EQ(2u, notes.size());
    EXPECT_EQ(EN_UPDATE, HIWORD(notes[0].wParam));
    EXPECT_EQ(dialogThread_.load(), notes[0].thread);
    // The longer text went in without changing the limit, which still reads 3.
    EXPECT_EQ(3, SendDlgItemMessageA(dlg, IDC_PORT_NAME, EM_GETLIMITTEXT, 0, 0));
    // Labels keep text too, without notifications.
    ASSERT_TRUE(SetDlgItemTextA(dlg, IDC_ADDRESS_LABEL, "Host :"));
    GetWindowTextA(GetDlgItem(dlg, IDC_ADDRESS_LABEL), text, sizeof text);
    EXPECT_STREQ("Host :", text);
    EXPECT_TRUE(SeenCommands(IDC_ADDRESS_LABEL).empty());
}

TEST_F(DialogEngineTest, GetDlgItemIntConvertsOnlyWholeDecimalNumbers)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // A failed conversion gives 0, the same value as the text "0", so only the translated flag
    // tells them apart. The large cases sit at the edges: 4294967295 is the greatest UINT and
    // 2147483648 is one more than the greatest signed value.
    struct Case {
        const char *text;
        BOOL isSigned;
        BOOL translated;
        UINT value;
    } cases[] = {
        {"9100", FALSE, TRUE, 9100},
        {"0", FALSE, TRUE, 0},
        {"00042", FALSE, TRUE, 42},
        {"  65536", FALSE, TRUE, 65536},       // leading blanks are skipped
        {"80 ", FALSE, TRUE, 80},              // trailing blanks are allowed
        {"4294967295", FALSE, TRUE, 4294967295u},
        {"4294967296", FALSE, FALSE, 0},       // overflow
        {"", FALSE, FALSE, 0},                 // no digit
        {"   ", FALSE, FALSE, 0},
        {"a12", FALSE, FALSE, 0},              // a leading letter
        {"12a", FALSE, FALSE, 0},              // anything after the digits
        {"1 2", FALSE, FALSE, 0},
        {"-1", FALSE, FALSE, 0},               // no sign in the unsigned form
        {"+1", FALSE, FALSE, 0},
        {"-1", TRUE, TRUE, (UINT)-1},
        {"-2147483648", TRUE, TRUE, 0x80000000u},
        {"2147483648", TRUE, FALSE, 0},
        {"-", TRUE, FALSE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        SetDlgItemTextA(dlg, IDC_RAW_PORT, c.text);
        // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
        // fails the check.
        BOOL translated = !c.translated;
        EXPECT_EQ(c.value, GetDlgItemInt(dlg, IDC_RAW_PORT, &translated, c.isSigned));
        EXPECT_EQ(c.translated, translated);
    }
    ASSERT_TRUE(SetDlgItemInt(dlg, IDC_RAW_PORT, 4294967295u, FALSE));
    char text[32];
    GetDlgItemTextA(dlg, IDC_RAW_PORT, text, sizeof text);
    EXPECT_STREQ("4294967295", text);
    // The same 32 bits are 4294967291 when read as unsigned; the signed flag is what makes the
    // text "-5".
    ASSERT_TRUE(SetDlgItemInt(dlg, IDC_RAW_PORT, (UINT)-5, TRUE));
    GetDlgItemTextA(dlg, IDC_RAW_PORT, text, sizeof text);
    EXPECT_STREQ("-5", text);
}

TEST_F(DialogEngineTest, ClicksChangeButtonStateBeforeTheDialogHearsOfThem)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // Sets the starting state from code. These calls must not count as clicks, since the totals
    // checked below cover only clicks made through the driver.
    CheckRadioButton(dlg, IDC_LPR, IDC_RAW, IDC_LPR);
    CheckDlgButton(dlg, IDC_BYTE_COUNT, BST_CHECKED);
    EXPECT_EQ((UINT)BST_CHECKED, IsDlgButtonChecked(dlg, IDC_LPR));
    EXPECT_EQ((UINT)BST_UNCHECKED, IsDlgButtonChecked(dlg, IDC_RAW));

    ASSERT_TRUE(PlatDialogClick(dlg, IDC_RAW));
    EXPECT_EQ((UINT)BST_UNCHECKED, IsDlgButtonChecked(dlg, IDC_LPR)) << "same group";
    EXPECT_EQ((UINT)BST_CHECKED, IsDlgButtonChecked(dlg, IDC_RAW));
    EXPECT_EQ((UINT)BST_CHECKED, IsDlgButtonChecked(dlg, IDC_BYTE_COUNT))
        << "the check box starts a group of its own";
    std::vector<Seen> raw = SeenCommands(IDC_RAW);
    ASSERT_EQ(1u, raw.size());
    EXPECT_EQ(BN_CLICKED, HIWORD(raw[0].wParam));
    // Read inside the procedure during BN_CLICKED, so it shows that the button had already changed
    // when the dialog was notified.
    EXPECT_EQ((UINT)BST_CHECKED, raw[0].checkedAtNotice);
    EXPECT_EQ(IDC_RAW, PlatDialogFocusId(dlg));

    ASSERT_TRUE(PlatDialogClick(dlg, IDC_BYTE_COUNT));
    EXPECT_EQ((UINT)BST_UNCHECKED, IsDlgButtonChecked(dlg, IDC_BYTE_COUNT)) << "toggles";
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_BYTE_COUNT));
    EXPECT_EQ((UINT)BST_CHECKED, IsDlgButtonChecked(dlg, IDC_BYTE_COUNT));

    // EnableWindow returns whether the window was disabled before the call, not whether the call
    // succeeded.
    EXPECT_FALSE(EnableWindow(GetDlgItem(dlg, IDC_BYTE_COUNT), FALSE)) << "was enabled";
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, IDC_BYTE_COUNT)));
    EXPECT_FALSE(PlatDialogClick(dlg, IDC_BYTE_COUNT)) << "a disabled control takes no click";
    EXPECT_EQ((UINT)BST_CHECKED, IsDlgButtonChecked(dlg, IDC_BYTE_COUNT))
        << "and keeps its state while disabled";
    // Two from the accepted clicks; the one refused while disabled adds nothing.
    EXPECT_EQ(2u, SeenCommands(IDC_BYTE_COUNT).size());
    EXPECT_FALSE(PlatDialogClick(dlg, IDC_PROTOCOL_GROUP)) << "a group box takes no click";
    EXPECT_FALSE(PlatDialogClick(dlg, IDC_PORT_NAME_LABEL)) << "nor does a label";
}

TEST_F(DialogEngineTest, FocusLeavesADisabledControlAndCannotEnterOne)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    ASSERT_EQ(IDC_PORT_NAME, PlatDialogFocusId(dlg));
    EnableWindow(GetDlgItem(dlg, IDC_PORT_NAME), FALSE);
    EXPECT_EQ(0, PlatDialogFocusId(dlg));
    // SetFocus returns the previous focus, and no control has it now, so a null return alone would
    // prove nothing. Clearing the error first ties the code checked below to this call.
    SetLastError(0);
    EXPECT_EQ(nullptr, SetFocus(GetDlgItem(dlg, IDC_PORT_NAME)));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(EnableWindow(GetDlgItem(dlg, IDC_PORT_NAME), TRUE)) << "was disabled";
    SetFocus(GetDlgItem(dlg, IDC_ADDRESS));
    EXPECT_EQ(IDC_ADDRESS, PlatDialogFocusId(dlg));
}

TEST_F(DialogEngineTest, EnterClicksTheDefaultButtonUnlessItIsDisabled)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    EnableWindow(GetDlgItem(dlg, IDOK), FALSE);
    // With OK disabled, Enter must neither send IDOK nor end the dialog, which the second press
    // still needs open.
    EXPECT_FALSE(PlatDialogPressEnter(dlg));
    EXPECT_TRUE(SeenCommands(IDOK).empty());
    EnableWindow(GetDlgItem(dlg, IDOK), TRUE);
    ASSERT_TRUE(PlatDialogPressEnter(dlg));
    ASSERT_TRUE(run_->Finished());
    EXPECT_EQ(7, run_->Result());
    std::vector<Seen> ok = SeenCommands(IDOK);
    ASSERT_EQ(1u, ok.size());
    EXPECT_EQ(BN_CLICKED, HIWORD(ok[0].wParam));
}

TEST_F(DialogEngineTest, EnterOnAFocusedPushButtonClicksThatButton)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // Cancel is not the default button, so a result of 3 instead of 7 shows that the focused
    // button took the key.
    SetFocus(GetDlgItem(dlg, IDCANCEL));
    ASSERT_TRUE(PlatDialogPressEnter(dlg));
    ASSERT_TRUE(run_->Finished());
    EXPECT_EQ(3, run_->Result());
}

TEST_F(DialogEngineTest, CloseBoxBecomesCancelWhenTheProcedureIgnoresIt)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogClose(dlg));
    ASSERT_TRUE(run_->Finished());
    EXPECT_EQ(3, run_->Result());
    std::vector<Seen> seen = SeenMessages();
    // WM_CLOSE must have reached the procedure first. The result of 3 alone would also fit a
    // dialog that went straight to Cancel.
    bool sawClose = false;
    for (const Seen &s : seen)
        sawClose = sawClose || s.message == WM_CLOSE;
    EXPECT_TRUE(sawClose);
    EXPECT_FALSE(PlatDialogClick(dlg, IDOK)) << "a closed dialog takes no input";
}

TEST_F(DialogEngineTest, HelpNamesTheControlAskedAbout)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogHelp(dlg, IDC_ADDRESS_LABEL));
    std::vector<Seen> seen = SeenMessages();
    ASSERT_EQ((UINT)WM_HELP, seen.back().message);
    EXPECT_EQ(IDC_ADDRESS_LABEL, seen.back().helpId);
    EXPECT_FALSE(PlatDialogHelp(dlg, 999));
}

TEST_F(DialogEngineTest, PostedMessagesRunInOrderOnTheDialogThread)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // Posts WM_USER+1 to WM_USER+3 carrying 10, 20 and 30, so both order and payload can be
    // checked.
    for (UINT i = 1; i <= 3; i++)
        ASSERT_TRUE(PostMessageA(dlg, WM_USER + i, i, (LPARAM)(i * 10)));
    // PostMessageA returns before the message is handled, so the list is read only after the
    // dialog's thread has caught up.
    ASSERT_TRUE(PlatDialogSync(dlg, PLAT_DIALOG_WAIT_MS));
    std::vector<Seen> user;
    for (const Seen &s : SeenMessages())
        if (s.message > WM_USER)
            user.push_back(s);
    ASSERT_EQ(3u, user.size());
    for (UINT i = 0; i < 3; i++) {
        EXPECT_EQ(WM_USER + 1 + i, user[i].message);
        EXPECT_EQ((LPARAM)((i + 1) * 10), user[i].lParam);
        EXPECT_EQ(dialogThread_.load(), user[i].thread);
    }
}

TEST_F(DialogEngineTest, NestedDialogDisablesItsOwnerAndKeepsServingIt)
{
    g_openAboutOnClick = TRUE;
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    ASSERT_TRUE(PlatDialogClick(dlg, IDC_ABOUT)) << "returns once the About box waits";
    HWND about = PlatDialogWaitOpen(IDD_ABOUT, NULL, PLAT_DIALOG_WAIT_MS);
    ASSERT_NE(nullptr, about);
    EXPECT_EQ(IDD_ABOUT, (int)PlatDialogTemplateId(about));
    EXPECT_EQ((UINT)IDB_ABOUT, ControlState(about, IDC_ABOUT_IMAGE).imageId);
    EXPECT_EQ(IDOK, PlatDialogFocusId(about));
    EXPECT_FALSE(IsWindowEnabled(dlg));
    EXPECT_FALSE(PlatDialogClick(dlg, IDCANCEL)) << "the owner is disabled";

    // Posted to the disabled owner: disabling blocks user input, not messages. Syncing on the
    // About box is enough, since both dialogs run on one thread.
    ASSERT_TRUE(PostMessageA(dlg, WM_USER + 9, 0, 0));
    ASSERT_TRUE(PlatDialogSync(about, PLAT_DIALOG_WAIT_MS));
    bool served = false;
    for (const Seen &s : SeenMessages())
        served = served || s.message == WM_USER + 9;
    EXPECT_TRUE(served) << "the nested loop dispatches the owner's messages";

    // The key press itself is accepted; the box stays open because AboutProc does nothing with
    // IDCANCEL.
    ASSERT_TRUE(PlatDialogPressEscape(about));
    EXPECT_TRUE(PlatDialogIsOpen(about)) << "the About procedure ignores Cancel";
    ASSERT_TRUE(PlatDialogPressEnter(about));
    INT_PTR aboutResult = 0;
    // Waits on the window rather than on run_, whose thread is still inside the outer dialog's
    // loop.
    ASSERT_TRUE(PlatDialogWaitClosed(about, PLAT_DIALOG_WAIT_MS, &aboutResult));
    EXPECT_EQ(11, aboutResult);
    EXPECT_TRUE(IsWindowEnabled(dlg));
    // The click on IDC_ABOUT had moved the owner's focus there before the box opened.
    EXPECT_EQ(IDC_ABOUT, PlatDialogFocusId(dlg)) << "the owner gets its focus back";
    EXPECT_TRUE(PlatDialogIsOpen(dlg));
}

TEST_F(DialogEngineTest, MessageBoxesAndHelpCallsAreRecorded)
{
    EXPECT_EQ(IDOK, MessageBoxA(NULL, "Input error.", "Title", MB_OK | MB_ICONERROR));
    EXPECT_EQ(IDYES, MessageBoxA(NULL, "Sure?", "Title", MB_YESNO));
    ASSERT_TRUE(PlatMessageBoxWait(2, 0));
    PLAT_MESSAGE_BOX box;
    ASSERT_TRUE(PlatMessageBoxGet(0, &box));
    EXPECT_STREQ("Input error.", box.text);
    EXPECT_STREQ("Title", box.caption);
    EXPECT_EQ((UINT)(MB_OK | MB_ICONERROR), box.type);
    // Two boxes were shown, so index 2 is one past the last.
    EXPECT_FALSE(PlatMessageBoxGet(2, &box));
    EXPECT_FALSE(PlatMessageBoxWait(3, 20)) << "a bounded wait for a box never shown";

    EXPECT_TRUE(WinHelpA(NULL, "OVNBRmon.hlp", HELP_CONTEXTPOPUP, 451));
    ASSERT_EQ(1, PlatHelpCallCount());
    PLAT_HELP_CALL call;
    ASSERT_TRUE(PlatHelpCallGet(0, &call));
    EXPECT_STREQ("OVNBRmon.hlp", call.file);
    EXPECT_EQ((UINT)HELP_CONTEXTPOPUP, call.command);
    EXPECT_EQ(451u, call.data);

    // A message box that fails returns 0 and is not recorded, so the count stays at 2.
    PlatFaultSet("MessageBoxA", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(0, MessageBoxA(NULL, "lost", "Title", MB_OK));
    EXPECT_EQ(2, PlatMessageBoxCount());
}

TEST_F(DialogEngineTest, DriverWaitsEndWithoutADialog)
{
    EXPECT_EQ(nullptr, PlatDialogWaitOpen(IDD_ABOUT, NULL, 20));
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    // With template id 0 the caption alone selects the dialog, so another caption runs into the
    // timeout.
    EXPECT_EQ(nullptr, PlatDialogWaitOpen(0, "Another caption", 20));
    EXPECT_EQ(dlg, PlatDialogWaitOpen(0, "TCP/IP Nimbrel Port Setup", 20));
    INT_PTR result = 0;
    EXPECT_FALSE(PlatDialogWaitClosed(dlg, 20, &result));
    // 5 is a result RecordingProc never gives, so it can only have come from the driver.
    PlatDialogEndAll(5, PLAT_DIALOG_WAIT_MS);
    ASSERT_TRUE(run_->Finished());
    EXPECT_EQ(5, run_->Result());
    // The result can still be read after the dialog and its thread are gone, even with a wait of
    // 0.
    EXPECT_TRUE(PlatDialogWaitClosed(dlg, 0, &result));
    EXPECT_EQ(5, result);
}

TEST_F(DialogEngineTest, UserDataSlotHoldsThePointerForTheDialogsLife)
{
    HWND dlg = Open(IDD_PORT_SETUP_ADD);
    ASSERT_NE(nullptr, dlg);
    int data = 0;
    // The pointer is only stored and compared, never followed, so it does not matter that data
    // goes out of scope before the fixture ends the dialog.
    SetWindowLongPtrA(dlg, GWLP_USERDATA, (LONG_PTR)&data);
    EXPECT_EQ((LONG_PTR)&data, GetWindowLongPtrA(dlg, GWLP_USERDATA));
}

} // namespace
