/*
 * The headless dialog engine: modal dialogs from templates, their controls,
 * message boxes, context help, and the input driver.
 *
 *   state            dialogs, controls, per-thread queues and focus
 *   queue            posting to a dialog's thread, the modal loop
 *   DialogBoxParamA  creation, WM_INITDIALOG, the loop, destruction
 *   controls         text, numbers, check state, enabling, focus, messages
 *   MessageBoxA, WinHelpA
 *   driver           PlatDialog*: actions run on the dialog's thread
 *
 * Locking: one mutex guards the engine's state.  It is never held while a
 * dialog procedure runs, since the procedure calls back into the engine;
 * window.cpp's lock may be taken while it is held, never the other way.
 */
#include "platform/dialog.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/window.h"

namespace {

/* ---- state ---- */

enum Kind {
    KIND_STATIC,
    KIND_EDIT,
    KIND_PUSH,
    KIND_DEFPUSH,
    // The plain check, three-state and radio kinds only report a click and leave the new state to
    // the dialog procedure; their AUTO counterparts change it themselves in ClickStateLocked.
    KIND_CHECK,
    KIND_AUTOCHECK,
    KIND_3STATE,
    KIND_AUTO3STATE,
    KIND_RADIO,
    KIND_AUTORADIO,
    KIND_GROUPBOX,
    KIND_OTHER
};

const UINT EDIT_DEFAULT_LIMIT = 30000;      // what an edit field takes before EM_LIMITTEXT
const UINT EDIT_LIMIT_UNLIMITED = 0x7FFFFFFE; // EM_LIMITTEXT with 0

// One control of a dialog. Its text is not kept here but in the window behind `hwnd`, so it is
// read with WindowText or GetWindowTextA. Pointers to a Control point into Dialog::controls, which
// does not grow once the dialog is in g_dialogs.
struct Control {
    HWND hwnd = nullptr;
    PLAT_DLGITEM item{};
    Kind kind = KIND_OTHER;
    bool enabled = true;
    bool readOnly = false;
    UINT checked = BST_UNCHECKED;
    // Counted in bytes and applied only by PlatDialogType; WM_SETTEXT stores a longer text uncut.
    UINT limit = 0;
    UINT imageId = 0;
};

// A dialog passes through `open`, then `ended`, then `closed`. The closed record stays in
// g_dialogs until PlatDialogReset, so that PlatDialogWaitClosed can still hand out `result`;
// lookups through FindDialogLocked no longer see it.
struct Dialog {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    UINT templateId = 0;
    DLGPROC proc = nullptr;
    DWORD threadId = 0;
    std::vector<Control> controls;
    HWND focus = nullptr;  // the control that has the focus while this dialog is active
    bool enabled = true;
    bool open = false;     // WM_INITDIALOG done, not yet closed
    bool ended = false;    // EndDialog called
    bool closed = false;   // destroyed
    INT_PTR result = 0;
    // Creation order, counted from 1; PlatDialogWaitOpen prefers the highest, which is the newest
    // dialog.
    unsigned long long serial = 0;
};

// A driver action's completion, shared by the driver and the dialog thread.
struct Ticket {
    // Set by Dispatch when the action has returned, or earlier by RunLoop when the action sits
    // inside a nested dialog that has run out of messages.
    bool done = false;
    bool abandoned = false; // the driver stopped waiting: do not run it
    BOOL result = FALSE;
};

// Either a window message or a driver action. Dispatch tells them apart by `work`, and a message
// with `work` must also carry a ticket.
struct Message {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::function<BOOL()> work; // set for driver actions
    std::shared_ptr<Ticket> ticket;
};

// One queue per thread, not per dialog: a nested dialog's loop also serves messages addressed to
// the dialogs beneath it, each message naming its target in `hwnd`.
struct ThreadQueue {
    std::deque<Message> messages;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Ticket>> running; // actions being handled, outermost first
};

// Not recursive. Functions whose names end in Locked expect it to be held, and CallProc, Notify
// and the public functions must be called without it.
std::mutex g_mutex;
std::condition_variable g_changed; // anything a driver wait may be waiting for
std::map<HWND, std::shared_ptr<Dialog>> g_dialogs;      // open and closed
std::map<HWND, std::shared_ptr<Dialog>> g_controlOwner; // control -> its dialog
// Entries are added by QueueLocked and stay for the life of the process, so messages left over
// when a dialog ends are served by the thread's next loop.
std::map<DWORD, std::shared_ptr<ThreadQueue>> g_queues;
// Kept beside Dialog::focus: this is what GetFocus reports for the thread, while the dialog's own
// field remembers what to restore when a nested dialog closes.
std::map<DWORD, HWND> g_focus;    // per thread, as Windows keeps it
std::set<HWND> g_disabledWindows; // windows that are neither dialogs nor controls
std::vector<PLAT_MESSAGE_BOX> g_boxes;
std::vector<PLAT_HELP_CALL> g_helpCalls;
unsigned long long g_serial = 0;

// Class names compare without regard to case, as in Windows. An unknown class or button style
// gives KIND_OTHER, which takes no clicks and has no check state.
Kind KindOf(const PLAT_DLGITEM &item)
{
    std::string cls = item.className;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char &c : cls)
        c = (char)tolower((unsigned char)c);
    if (cls == "edit")
        return KIND_EDIT;
    if (cls == "static")
        return KIND_STATIC;
    if (cls != "button")
        return KIND_OTHER;
    switch (item.style & BS_TYPEMASK) {
    case BS_PUSHBUTTON: return KIND_PUSH;
    case BS_DEFPUSHBUTTON: return KIND_DEFPUSH;
    case BS_CHECKBOX: return KIND_CHECK;
    case BS_AUTOCHECKBOX: return KIND_AUTOCHECK;
    case BS_3STATE: return KIND_3STATE;
    case BS_AUTO3STATE: return KIND_AUTO3STATE;
    case BS_RADIOBUTTON: return KIND_RADIO;
    case BS_AUTORADIOBUTTON: return KIND_AUTORADIO;
    case BS_GROUPBOX: return KIND_GROUPBOX;
    default: return KIND_OTHER;
    }
}

bool IsCheckable(Kind k)
{
    return k == KIND_CHECK || k == KIND_AUTOCHECK || k == KIND_3STATE || k == KIND_AUTO3STATE ||
           k == KIND_RADIO || k == KIND_AUTORADIO;
}

bool IsRadio(Kind k) { return k == KIND_RADIO || k == KIND_AUTORADIO; }

bool IsPushButton(Kind k) { return k == KIND_PUSH || k == KIND_DEFPUSH; }

// The dialog `hwnd` while it is not destroyed (caller holds g_mutex).
Dialog *FindDialogLocked(HWND hwnd)
{
    auto it = g_dialogs.find(hwnd);
    // A closed dialog is still in the map, so being found is not enough.
    if (it == g_dialogs.end() || it->second->closed)
        return nullptr;
    return it->second.get();
}

// Accepts a NULL dialog so that the result of FindDialogLocked can be passed straight in; a NULL
// result then covers both a missing dialog and a missing control. With duplicate ids the first
// control in template order wins.
Control *FindControlLocked(Dialog *d, int id)
{
    if (d == nullptr)
        return nullptr;
    for (Control &c : d->controls)
        if (c.item.id == id)
            return &c;
    return nullptr;
}

// The control `hwnd` and its dialog (caller holds g_mutex).
Control *ControlFromHandleLocked(HWND hwnd, Dialog **dialog)
{
    // `*dialog` is written only when the control is found, so callers must test the result before
    // using it.
    auto it = g_controlOwner.find(hwnd);
    if (it == g_controlOwner.end() || it->second->closed)
        return nullptr;
    for (Control &c : it->second->controls) {
        if (c.hwnd == hwnd) {
            if (dialog != nullptr)
                *dialog = it->second.get();
            return &c;
        }
    }
    return nullptr;
}

std::shared_ptr<ThreadQueue> QueueLocked(DWORD threadId)
{
    // A reference into the map, so the queue made below is stored there and later calls for the
    // same thread share it.
    std::shared_ptr<ThreadQueue> &q = g_queues[threadId];
    if (!q)
        q = std::make_shared<ThreadQueue>();
    return q;
}

// Moves the focus of the dialog's thread (caller holds g_mutex).
void SetFocusLocked(Dialog *d, HWND hwnd)
{
    d->focus = hwnd;
    g_focus[d->threadId] = hwnd;
}

// Reads a window's whole text by growing the buffer fourfold until the text clearly fits. A result
// that fills the buffer may have been cut: 255 characters in 256 bytes are read again with 1024.
// It may be called with g_mutex held, since window.cpp's lock comes second in the lock order.
std::string WindowText(HWND hwnd)
{
    std::vector<char> buffer(256);
    for (;;) {
        int n = GetWindowTextA(hwnd, buffer.data(), (int)buffer.size());
        if (n < (int)buffer.size() - 1)
            return std::string(buffer.data(), (size_t)(n > 0 ? n : 0));
        buffer.resize(buffer.size() * 4);
    }
}

/* ---- queue ---- */

// Hands a message to the dialog's thread.
void PostToDialogLocked(Dialog *d, Message m)
{
    std::shared_ptr<ThreadQueue> q = QueueLocked(d->threadId);
    q->messages.push_back(std::move(m));
    q->wake.notify_all();
}

// The hook given to PlatCreateHookedWindow for each dialog window; it moves a message into the
// queue of the dialog's thread. It takes g_mutex, so by the lock order it must not be called under
// window.cpp's lock. Messages for a closed dialog are dropped.
void PostHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam, void *context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(window);
    if (d == nullptr)
        return;
    Message m;
    m.hwnd = window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    PostToDialogLocked(d, std::move(m));
}

// Calls the dialog procedure on the current thread, without the lock.
INT_PTR CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The procedure's address is copied under the lock and called after its release; calling it
    // with the lock held would deadlock as soon as it used a dialog function. A closed dialog or a
    // NULL procedure gives 0, the same as "not handled".
    DLGPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Dialog *d = FindDialogLocked(hwnd);
        if (d == nullptr)
            return 0;
        proc = d->proc;
    }
    return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

// A control's notification: sent at once on the dialog's thread, posted to
// it from any other thread.
void Notify(HWND dialog, int id, UINT code, HWND control)
{
    // The control id goes in the low word and the code in the high word: id 5 with EN_CHANGE
    // (0x0300) gives 0x03000005.
    WPARAM wParam = MAKEWPARAM(id, code);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Dialog *d = FindDialogLocked(dialog);
        if (d == nullptr)
            return;
        // From another thread the caller goes on before the procedure has seen the notification;
        // on the dialog's own thread the procedure has returned by the time Notify does.
        if (d->threadId != GetCurrentThreadId()) {
            Message m;
            m.hwnd = dialog;
            m.message = WM_COMMAND;
            m.wParam = wParam;
            m.lParam = (LPARAM)control;
            PostToDialogLocked(d, std::move(m));
            return;
        }
    }
    CallProc(dialog, WM_COMMAND, wParam, (LPARAM)control);
}

// The handle that goes with a Cancel command, or NULL when the dialog has no such control; the
// command is sent either way.
HWND CancelButton(HWND dialog)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Control *c = FindControlLocked(FindDialogLocked(dialog), IDCANCEL);
    return c != nullptr ? c->hwnd : nullptr;
}

// Handles one message of the thread's queue.
void Dispatch(const std::shared_ptr<ThreadQueue> &q, Message &m)
{
    if (m.work) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // RunOnDialogThread sets this flag under the same lock, so an action that timed out
            // before this point never starts, and one past it runs to its end.
            if (m.ticket->abandoned)
                return;
            // Listed before it runs, so that a dialog opened by the action can complete the ticket
            // from its own loop.
            q->running.push_back(m.ticket);
        }
        BOOL result = m.work();
        // Actions nest strictly, so the last entry is this one. A nested loop may have marked the
        // ticket done already; the shared pointer keeps it alive for this write even if the driver
        // has gone.
        std::lock_guard<std::mutex> lock(g_mutex);
        q->running.pop_back();
        m.ticket->result = result;
        m.ticket->done = true;
        g_changed.notify_all();
        return;
    }
    INT_PTR handled = CallProc(m.hwnd, m.message, m.wParam, m.lParam);
    // The dialog manager turns an unhandled close into Cancel.
    if (m.message == WM_CLOSE && !handled)
        CallProc(m.hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 (LPARAM)CancelButton(m.hwnd));
}

// The modal loop of `d`: serves the thread's queue until EndDialog.
void RunLoop(const std::shared_ptr<Dialog> &d)
{
    // The lock is held whenever the loop looks at `ended` or the queue, and given up while it
    // waits or dispatches. `ended` is tested between messages, so a handler that calls EndDialog
    // still runs to its end, and the messages behind it stay queued.
    std::unique_lock<std::mutex> lock(g_mutex);
    std::shared_ptr<ThreadQueue> q = QueueLocked(d->threadId);
    while (!d->ended) {
        if (q->messages.empty()) {
            // Waiting for input: an action that opened this (nested) dialog
            // has done all it will do until the user acts again.
            for (const std::shared_ptr<Ticket> &t : q->running) {
                // Example: a click on a button whose handler opens a second dialog. Its work
                // cannot return until that dialog closes, so the idle inner loop reports the click
                // as done with TRUE, and the driver can go on to operate the second dialog instead
                // of timing out.
                if (!t->done) {
                    t->done = true;
                    t->result = TRUE;
                }
            }
            g_changed.notify_all();
            // The wait can end without a message, for example through EndDialog, so the loop tests
            // both conditions again.
            q->wake.wait(lock);
            continue;
        }
        // Taken out of the queue before the lock is released, because other threads may add
        // messages and the handler may run a nested loop on this same queue.
        Message m = std::move(q->messages.front());
        q->messages.pop_front();
        lock.unlock();
        Dispatch(q, m);
        lock.lock();
    }
}

// Runs `work` on the dialog's thread and waits for it, at most timeoutMs.
BOOL RunOnDialogThread(HWND dialog, std::function<BOOL()> work, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    // Actions are refused until WM_INITDIALOG has finished and again from EndDialog on, when no
    // loop would serve them.
    if (d == nullptr || !d->open || d->ended)
        return FALSE;
    // On the dialog's own thread the work must run directly: a queued action would wait for a loop
    // that cannot turn until this call returns.
    if (d->threadId == GetCurrentThreadId()) {
        lock.unlock();
        return work();
    }
    auto ticket = std::make_shared<Ticket>();
    Message m;
    m.hwnd = dialog;
    m.work = std::move(work);
    m.ticket = ticket;
    PostToDialogLocked(d, std::move(m));
    // The deadline uses the real steady clock, not the platform clock, so switching to virtual
    // time does not shorten a driver's wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The wait releases the lock, so `d` may be gone afterwards; only the ticket, held by shared
    // pointer, is used from here on.
    g_changed.wait_until(lock, deadline, [&] { return ticket->done; });
    if (!ticket->done) {
        ticket->abandoned = true;
        return FALSE;
    }
    return ticket->result;
}

// The first control that takes the focus by Tab: enabled, with WS_TABSTOP.
HWND FirstTabStopLocked(Dialog *d)
{
    // The controls stand in template order, which is also the tab order. Hidden controls are
    // passed over, judged by the WS_VISIBLE style of the template.
    for (Control &c : d->controls)
        if ((c.item.style & WS_TABSTOP) != 0 && (c.item.style & WS_VISIBLE) != 0 && c.enabled)
            return c.hwnd;
    return nullptr;
}

// Stores the state without a notification; controls without a check state ignore it.
void SetCheckLocked(Control *c, UINT check)
{
    if (IsCheckable(c->kind))
        c->checked = check;
}

// The state change of a click (caller holds g_mutex); false when the
// control takes no clicks.
bool ClickStateLocked(Dialog *d, Control *c)
{
    switch (c->kind) {
    case KIND_AUTOCHECK:
        // Any state but checked, the indeterminate one included, becomes checked.
        c->checked = c->checked == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        break;
    case KIND_AUTO3STATE:
        // Runs through unchecked (0), checked (1), indeterminate (2) and back to 0.
        c->checked = (c->checked + 1) % 3;
        break;
    case KIND_AUTORADIO: {
        // The group runs from the nearest WS_GROUP control at or before
        // this one up to the next WS_GROUP control.
        size_t index = (size_t)(c - d->controls.data());
        size_t first = index;
        // Example: a group box with WS_GROUP at 0, radio buttons at 1 to 3, and a button with
        // WS_GROUP at 4. A click on 2 walks back to 0, then sets 2, clears 1 and 3, skips the
        // group box and stops at 4. Without any WS_GROUP the group is the whole dialog.
        while (first > 0 && (d->controls[first].item.style & WS_GROUP) == 0)
            first--;
        for (size_t i = first; i < d->controls.size(); i++) {
            if (i > first && (d->controls[i].item.style & WS_GROUP) != 0)
                break;
            if (IsRadio(d->controls[i].kind))
                d->controls[i].checked = i == index ? BST_CHECKED : BST_UNCHECKED;
        }
        break;
    }
    // These accept the click without a state change; the procedure acts on the BN_CLICKED that
    // follows.
    case KIND_PUSH:
    case KIND_DEFPUSH:
    case KIND_CHECK:
    case KIND_3STATE:
    case KIND_RADIO:
        break;
    default:
        return false;
    }
    return true;
}

// A user's click on control `id`, on the dialog's thread.
BOOL ClickOnThread(HWND dialog, int id)
{
    HWND control = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Dialog *d = FindDialogLocked(dialog);
        Control *c = FindControlLocked(d, id);
        // A missing dialog also gives a NULL control, so this first test protects the use of `d`
        // after it.
        if (c == nullptr || !d->enabled || !c->enabled)
            return FALSE;
        // An edit field takes the focus but sends no BN_CLICKED.
        if (c->kind == KIND_EDIT) {
            SetFocusLocked(d, c->hwnd);
            return TRUE;
        }
        if (!ClickStateLocked(d, c))
            return FALSE;
        SetFocusLocked(d, c->hwnd);
        control = c->hwnd;
    }
    // Sent after the state change and with the lock released, so the procedure can already read
    // the new check state.
    Notify(dialog, id, BN_CLICKED, control);
    return TRUE;
}

} // namespace

/* ---- DialogBoxParamA ---- */

INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner,
                               DLGPROC dialogProc, LPARAM initParam)
{
    DWORD error = 0;
    if (PlatFaultHit("DialogBoxParamA", &error)) {
        SetLastError(error);
        return -1;
    }
    // Templates are found by integer id only; a template name given as a string fails as not
    // found.
    if (templateName == nullptr || !IS_INTRESOURCE(templateName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    UINT templateId = (UINT)(ULONG_PTR)templateName;
    auto tmpl = std::make_unique<PLAT_DLGTEMPLATE>();
    if (!PlatLoadDialogTemplate(instance, templateId, tmpl.get()))
        return -1;
    if (owner != nullptr && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }

    auto d = std::make_shared<Dialog>();
    d->owner = owner;
    d->templateId = templateId;
    d->proc = dialogProc;
    d->threadId = GetCurrentThreadId();
    d->hwnd = PlatCreateHookedWindow("#32770", tmpl->caption, owner, PostHook, nullptr);
    if (d->hwnd == nullptr)
        return -1;
    // The controls are complete before the dialog is entered in g_dialogs, so no other thread can
    // see a half-built one and this loop needs no lock.
    for (int i = 0; i < tmpl->itemCount; i++) {
        const PLAT_DLGITEM &item = tmpl->items[i];
        Control c;
        c.item = item;
        c.kind = KindOf(item);
        c.enabled = (item.style & WS_DISABLED) == 0;
        c.readOnly = c.kind == KIND_EDIT && (item.style & ES_READONLY) != 0;
        c.limit = c.kind == KIND_EDIT ? EDIT_DEFAULT_LIMIT : 0;
        // A static with the bitmap style names its picture by ordinal. The id is recorded only if
        // the bitmap can be found, so an `imageId` of 0 also shows a missing resource.
        if (item.textOrdinal != 0 && c.kind == KIND_STATIC &&
            (item.style & SS_TYPEMASK) == SS_BITMAP &&
            PlatLoadBitmapInfo(instance, item.textOrdinal, nullptr, nullptr, nullptr))
            c.imageId = item.textOrdinal;
        c.hwnd = PlatCreateChildWindow(d->hwnd, item.className,
                                       item.textOrdinal != 0 ? "" : item.text, item.id);
        d->controls.push_back(c);
    }

    // A modal dialog disables its owner for as long as it is shown.
    bool ownerWasEnabled = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        d->serial = ++g_serial;
        g_dialogs[d->hwnd] = d;
        for (const Control &c : d->controls)
            g_controlOwner[c.hwnd] = d;
        QueueLocked(d->threadId);
        // The owner's earlier state is kept, so that an owner already disabled stays disabled
        // after the close. For a window that is not a dialog, insert reports TRUE only if it was
        // not in the disabled set before.
        if (owner != nullptr) {
            Dialog *od = FindDialogLocked(owner);
            if (od != nullptr) {
                ownerWasEnabled = od->enabled;
                od->enabled = false;
            } else {
                ownerWasEnabled = g_disabledWindows.insert(owner).second;
            }
        }
    }
    if ((tmpl->style & DS_SETFOREGROUND) != 0)
        SetForegroundWindow(d->hwnd);

    // Worked out before WM_INITDIALOG because the message carries it as wParam. It is worked out
    // again afterwards, since the procedure may have disabled that control; a procedure that
    // returns 0 keeps the focus it set itself.
    HWND firstTab = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        firstTab = FirstTabStopLocked(d.get());
    }
    if (CallProc(d->hwnd, WM_INITDIALOG, (WPARAM)firstTab, initParam) != 0) {
        // Handled: the dialog manager gives the focus to the first tab stop
        // as the procedure left the controls.
        std::lock_guard<std::mutex> lock(g_mutex);
        HWND focus = FirstTabStopLocked(d.get());
        if (focus != nullptr)
            SetFocusLocked(d.get(), focus);
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // From here PlatDialogWaitOpen can find the dialog and driver actions are accepted. If the
        // procedure called EndDialog during WM_INITDIALOG, `ended` is already set and the loop
        // below returns at once.
        d->open = true;
        g_changed.notify_all();
    }

    RunLoop(d);

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        d->open = false;
        g_changed.notify_all();
    }
    // Must come before `closed` is set: CallProc does not reach a closed dialog, and the procedure
    // may still want to read its controls.
    CallProc(d->hwnd, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        d->closed = true;
        for (const Control &c : d->controls)
            g_controlOwner.erase(c.hwnd);
        if (owner != nullptr) {
            // Looked up afresh, since the owner may itself have been closed while this dialog was
            // up.
            auto it = g_dialogs.find(owner);
            Dialog *od = it != g_dialogs.end() && !it->second->closed ? it->second.get() : nullptr;
            if (od != nullptr) {
                if (ownerWasEnabled)
                    od->enabled = true;
                // The owner, active again, gets back the focus it had.
                if (od->threadId == d->threadId)
                    g_focus[d->threadId] = od->focus;
            } else if (ownerWasEnabled) {
                g_disabledWindows.erase(owner);
            }
        }
        // If the thread's focus is still a handle that is neither a control nor an open dialog,
        // such as one of the controls just removed, the entry is dropped and GetFocus gives NULL.
        auto f = g_focus.find(d->threadId);
        if (f != g_focus.end() && g_controlOwner.count(f->second) == 0 &&
            FindDialogLocked(f->second) == nullptr)
            g_focus.erase(f);
        g_changed.notify_all();
    }
    DestroyWindow(d->hwnd);
    // The record outlives the window, and `result` is 0 unless EndDialog or PlatDialogEndAll set
    // it.
    return d->result;
}

BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The first call decides the result; a later one succeeds but changes nothing.
    if (!d->ended) {
        d->ended = true;
        d->result = result;
    }
    // Only marks and wakes. The window goes away when RunLoop next tests `ended` and
    // DialogBoxParamA finishes, so a handler may go on using the dialog after this call.
    QueueLocked(d->threadId)->wake.notify_all();
    g_changed.notify_all();
    return TRUE;
}

/* ---- controls ---- */

HWND WINAPI GetDlgItem(HWND dialog, int id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Control *c = FindControlLocked(d, id);
    if (c == nullptr) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return nullptr;
    }
    return c->hwnd;
}

int WINAPI GetDlgCtrlID(HWND control)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Control *c = ControlFromHandleLocked(control, nullptr);
        if (c != nullptr)
            return c->item.id;
    }
    // Reached for windows the engine does not hold as live controls; those get the id stored with
    // the window.
    if (!IsWindow(control)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return PlatWindowId(control);
}

UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount)
{
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        // The buffer is emptied even on failure, so a caller that ignores the result reads an
        // empty text.
        if (text != nullptr && maxCount > 0)
            text[0] = '\0';
        return 0;
    }
    int n = GetWindowTextA(control, text, maxCount);
    return n > 0 ? (UINT)n : 0;
}

BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    // Goes through the message path rather than setting the text directly, so an edit field
    // reports EN_UPDATE and EN_CHANGE.
    return SendDlgItemMessageA(dialog, id, WM_SETTEXT, 0, (LPARAM)(text != nullptr ? text : ""))
               ? TRUE
               : FALSE;
}

// Accepts blanks or tabs, an optional minus when signed, digits, and blanks or tabs again.
// Anything else, such as "+5", "12a" or an empty text, gives 0 with `*translated` FALSE, which is
// how a caller tells failure from a real 0. A signed " -5 " returns 0xFFFFFFFB, to be cast to int.
UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL *translated, BOOL isSigned)
{
    if (translated != nullptr)
        *translated = FALSE;
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr)
        return 0;
    std::string text = WindowText(control);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool negative = false;
    if (isSigned && i < text.size() && text[i] == '-') {
        negative = true;
        i++;
    }
    size_t digits = 0;
    unsigned long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (unsigned long long)(text[i] - '0');
        // Tested after each digit, so the 64-bit value itself cannot overflow however long the
        // text is: 4294967295 passes, 4294967296 fails.
        if (value > 0xFFFFFFFFull)
            return 0; // overflow
        digits++;
        i++;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    if (digits == 0 || i != text.size())
        return 0;
    if (isSigned) {
        // The negative side reaches one further: 2147483647 and -2147483648 are the limits.
        if ((!negative && value > 0x7FFFFFFFull) || (negative && value > 0x80000000ull))
            return 0;
        if (negative)
            value = (unsigned long long)(-(long long)value);
    }
    if (translated != nullptr)
        *translated = TRUE;
    return (UINT)value;
}

BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned)
{
    // Room for the longest result, "-2147483648", which takes 12 bytes with its zero.
    char text[16];
    if (isSigned)
        StringCchPrintfA(text, sizeof text, "%d", (int)value);
    else
        StringCchPrintfA(text, sizeof text, "%u", value);
    return SetDlgItemTextA(dialog, id, text);
}

BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check)
{
    // Only a missing dialog or control fails. A control without a check state ignores the message
    // and the result is still TRUE.
    if (GetDlgItem(dialog, id) == nullptr)
        return FALSE;
    SendDlgItemMessageA(dialog, id, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND dialog, int id)
{
    return (UINT)SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0);
}

BOOL WINAPI CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The range goes by id, not by WS_GROUP, and changes under one lock, so no other thread sees
    // two buttons checked halfway. No BN_CLICKED is sent, and a `checkId` outside the range clears
    // them all.
    for (Control &c : d->controls)
        if (c.item.id >= firstId && c.item.id <= lastId)
            SetCheckLocked(&c, c.item.id == checkId ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
}

LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam,
                                   LPARAM lParam)
{
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr)
        return 0;
    return SendMessageA(control, message, wParam, lParam);
}

// Works in two stages. What touches only the engine's own state is answered under the lock; text,
// clicks and messages to a dialog wait until the lock is released, because they call the dialog
// procedure or take the lock again.
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND dialog = nullptr;
    int id = 0;
    bool isControl = false;
    bool isEdit = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Dialog *d = nullptr;
        Control *c = ControlFromHandleLocked(window, &d);
        if (c == nullptr) {
            if (FindDialogLocked(window) == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return 0;
            }
            dialog = window;
        } else {
            isControl = true;
            dialog = d->hwnd;
            id = c->item.id;
            isEdit = c->kind == KIND_EDIT;
            switch (message) {
            case EM_LIMITTEXT:
                if (isEdit)
                    c->limit = wParam != 0 ? (UINT)wParam : EDIT_LIMIT_UNLIMITED;
                return 0;
            case EM_GETLIMITTEXT:
                return isEdit ? (LRESULT)c->limit : 0;
            case EM_SETREADONLY:
                if (!isEdit)
                    return 0;
                c->readOnly = wParam != 0;
                return TRUE;
            case BM_GETCHECK:
                return IsCheckable(c->kind) ? (LRESULT)c->checked : 0;
            case BM_SETCHECK:
                SetCheckLocked(c, (UINT)wParam);
                return 0;
            case BM_CLICK:
                // The state changes here, under the lock; the notification follows at the end of
                // the function. Unlike a driver's click, this moves no focus.
                if (!c->enabled || !ClickStateLocked(d, c))
                    return 0;
                break;
            case WM_SETTEXT:
            case WM_GETTEXT:
            case WM_GETTEXTLENGTH:
                break;
            // Other messages to a control are answered with 0 and do not reach the dialog
            // procedure.
            default:
                return 0;
            }
        }
    }
    // Shared by controls and dialogs: WM_SETTEXT to a dialog changes its caption without calling
    // its procedure.
    switch (message) {
    case WM_SETTEXT:
        if (!SetWindowTextA(window, (LPCSTR)lParam))
            return FALSE;
        // An edit field reports the new text as it reports typing.
        if (isEdit) {
            // On the dialog's thread the procedure runs inside this call, so a handler that sets
            // the field's text from EN_CHANGE is entered again.
            Notify(dialog, id, EN_UPDATE, window);
            Notify(dialog, id, EN_CHANGE, window);
        }
        return TRUE;
    case WM_GETTEXT:
        return GetWindowTextA(window, (LPSTR)lParam, (int)wParam);
    case WM_GETTEXTLENGTH:
        return (LRESULT)WindowText(window).size();
    default:
        break;
    }
    if (isControl) { // BM_CLICK
        Notify(dialog, id, BN_CLICKED, window);
        return 0;
    }
    // Anything else sent to a dialog goes to its procedure, on its thread.
    // The result lives on the heap: an abandoned wait must not leave the
    // dialog's thread writing into this frame.
    auto result = std::make_shared<LRESULT>(0);
    // Called from another thread, this waits for the dialog's thread; when the wait runs out, the
    // caller gets the initial 0.
    RunOnDialogThread(
        dialog,
        [=]() -> BOOL {
            *result = (LRESULT)CallProc(dialog, message, wParam, lParam);
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
    return *result;
}

// Returns the earlier state as Windows does: TRUE when the window was disabled before, whatever is
// asked for now.
BOOL WINAPI EnableWindow(HWND window, BOOL enable)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = nullptr;
    Control *c = ControlFromHandleLocked(window, &d);
    if (c != nullptr) {
        BOOL wasDisabled = c->enabled ? FALSE : TRUE;
        c->enabled = enable != FALSE;
        // A disabled window cannot keep the keyboard focus.
        if (!c->enabled && d->focus == window)
            SetFocusLocked(d, nullptr);
        return wasDisabled;
    }
    d = FindDialogLocked(window);
    if (d != nullptr) {
        BOOL wasDisabled = d->enabled ? FALSE : TRUE;
        d->enabled = enable != FALSE;
        return wasDisabled;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Windows outside the engine have no record, so being in the set is their disabled state.
    BOOL wasDisabled = g_disabledWindows.count(window) != 0 ? TRUE : FALSE;
    if (enable)
        g_disabledWindows.erase(window);
    else
        g_disabledWindows.insert(window);
    return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Control *c = ControlFromHandleLocked(window, nullptr);
    // A control answers for itself alone; that its dialog is disabled by a nested one does not
    // show here.
    if (c != nullptr)
        return c->enabled ? TRUE : FALSE;
    Dialog *d = FindDialogLocked(window);
    if (d != nullptr)
        return d->enabled ? TRUE : FALSE;
    if (!IsWindow(window))
        return FALSE;
    return g_disabledWindows.count(window) == 0 ? TRUE : FALSE;
}

HWND WINAPI SetFocus(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    DWORD thread = GetCurrentThreadId();
    HWND previous = g_focus.count(thread) != 0 ? g_focus[thread] : nullptr;
    // Clears the calling thread's focus only; the dialog's own remembered focus stays.
    if (window == nullptr) {
        g_focus.erase(thread);
        return previous;
    }
    Dialog *d = nullptr;
    Control *c = ControlFromHandleLocked(window, &d);
    if (c != nullptr) {
        if (!c->enabled) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The previous focus is that of the dialog's thread, which need not be the calling one.
        previous = g_focus.count(d->threadId) != 0 ? g_focus[d->threadId] : nullptr;
        SetFocusLocked(d, window);
        return previous;
    }
    d = FindDialogLocked(window);
    if (d != nullptr) {
        previous = g_focus.count(d->threadId) != 0 ? g_focus[d->threadId] : nullptr;
        SetFocusLocked(d, window);
        return previous;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    g_focus[thread] = window;
    return previous;
}

HWND WINAPI GetFocus(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Reports for the calling thread, so a driver on another thread asks PlatDialogFocusId
    // instead.
    auto it = g_focus.find(GetCurrentThreadId());
    return it != g_focus.end() ? it->second : nullptr;
}

/* ---- message boxes and help ---- */

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    DWORD error = 0;
    if (PlatFaultHit("MessageBoxA", &error)) {
        SetLastError(error);
        return 0;
    }
    // The box is recorded, not shown, and the caller never blocks; tests read it back with
    // PlatMessageBoxGet. Texts longer than the record's fields are cut, and a NULL caption becomes
    // "Error", the Windows default.
    PLAT_MESSAGE_BOX box{};
    box.owner = owner;
    StringCchCopyA(box.text, sizeof box.text, text != nullptr ? text : "");
    StringCchCopyA(box.caption, sizeof box.caption, caption != nullptr ? caption : "Error");
    box.type = type;
    // Answered at once, with the first button of its kind.
    switch (type & MB_TYPEMASK) {
    // The mask drops icon and default-button flags, so MB_YESNO with MB_DEFBUTTON2 still answers
    // IDYES. OK and OK/Cancel boxes take the default case.
    case MB_ABORTRETRYIGNORE: box.answer = IDABORT; break;
    case MB_YESNOCANCEL:
    case MB_YESNO: box.answer = IDYES; break;
    case MB_RETRYCANCEL: box.answer = IDRETRY; break;
    default: box.answer = IDOK; break;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_boxes.push_back(box);
    g_changed.notify_all();
    return box.answer;
}

BOOL WINAPI WinHelpA(HWND window, LPCSTR helpFile, UINT command, ULONG_PTR data)
{
    DWORD error = 0;
    if (PlatFaultHit("WinHelpA", &error)) {
        SetLastError(error);
        return FALSE;
    }
    PLAT_HELP_CALL call{};
    call.window = window;
    StringCchCopyA(call.file, sizeof call.file, helpFile != nullptr ? helpFile : "");
    call.command = command;
    call.data = data;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_helpCalls.push_back(call);
    g_changed.notify_all();
    return TRUE;
}

/* ---- driver ---- */

HWND PlatDialogWaitOpen(UINT templateId, LPCSTR caption, DWORD timeoutMs)
{
    // Waits for an open dialog that fits both conditions; a template id of 0 or a NULL caption
    // matches any. NULL when none appeared in time.
    std::string wanted = caption != nullptr ? caption : "";
    std::unique_lock<std::mutex> lock(g_mutex);
    HWND found = nullptr;
    auto match = [&]() {
        // With several matches the highest serial wins, so of two dialogs from one template the
        // one opened last is returned.
        unsigned long long best = 0;
        found = nullptr;
        for (auto &entry : g_dialogs) {
            Dialog *d = entry.second.get();
            if (!d->open || d->ended || d->closed)
                continue;
            if (templateId != 0 && d->templateId != templateId)
                continue;
            if (caption != nullptr && WindowText(d->hwnd) != wanted)
                continue;
            if (d->serial > best) {
                best = d->serial;
                found = d->hwnd;
            }
        }
        return found != nullptr;
    };
    // The return value is not needed: `match` runs once more at the deadline and leaves its answer
    // in `found`.
    g_changed.wait_until(lock,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                         match);
    return found;
}

BOOL PlatDialogWaitClosed(HWND dialog, DWORD timeoutMs, INT_PTR *result)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto it = g_dialogs.find(dialog);
    if (it == g_dialogs.end())
        return FALSE;
    // The shared pointer keeps the record alive through the wait, even if PlatDialogReset removes
    // it from the map meanwhile.
    std::shared_ptr<Dialog> d = it->second;
    bool closed = g_changed.wait_until(
        lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
        [&] { return d->closed; });
    // On a timeout `*result` is left as it was.
    if (closed && result != nullptr)
        *result = d->result;
    return closed ? TRUE : FALSE;
}

BOOL PlatDialogIsOpen(HWND dialog)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    return d != nullptr && d->open && !d->ended ? TRUE : FALSE;
}

UINT PlatDialogTemplateId(HWND dialog)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Looks in the map directly, so a closed dialog still answers until PlatDialogReset.
    auto it = g_dialogs.find(dialog);
    return it != g_dialogs.end() ? it->second->templateId : 0;
}

BOOL PlatDialogType(HWND dialog, int id, LPCSTR text)
{
    // Copied, because an action that was started can outlast the driver's wait and with it the
    // caller's buffer.
    std::string typed = text != nullptr ? text : "";
    return RunOnDialogThread(
        dialog,
        [dialog, id, typed]() -> BOOL {
            HWND control = nullptr;
            std::string kept;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                Dialog *d = FindDialogLocked(dialog);
                Control *c = FindControlLocked(d, id);
                if (c == nullptr || c->kind != KIND_EDIT || !d->enabled || !c->enabled ||
                    c->readOnly)
                    return FALSE;
                // A single-line field keeps the first line; it takes no more
                // than its limit and never half a double-byte character.
                size_t end = typed.find_first_of("\r\n");
                std::string line = typed.substr(0, end);
                size_t i = 0;
                while (i < line.size()) {
                    // A lead byte and its follower count as one step of two. With a limit of 4 and
                    // characters of 1, 2 and 2 bytes, `i` goes 0, 1, 3 and stops, since 3 + 2
                    // exceeds 4; three bytes are kept.
                    size_t step = IsDBCSLeadByteEx(CP_ACP, (BYTE)line[i]) && i + 1 < line.size()
                                      ? 2
                                      : 1;
                    if (i + step > c->limit)
                        break;
                    i += step;
                }
                kept = line.substr(0, i);
                SetFocusLocked(d, c->hwnd);
                control = c->hwnd;
            }
            // Replaces the whole text rather than adding to it, then notifies as typing does, with
            // the lock released.
            SetWindowTextA(control, kept.c_str());
            Notify(dialog, id, EN_UPDATE, control);
            Notify(dialog, id, EN_CHANGE, control);
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
}

BOOL PlatDialogClick(HWND dialog, int id)
{
    return RunOnDialogThread(
        dialog, [dialog, id]() -> BOOL { return ClickOnThread(dialog, id); },
        PLAT_DIALOG_WAIT_MS);
}

// Enter presses the focused push button, else the first default button in template order, else it
// sends IDOK with no control handle. A chosen button that is disabled swallows the key and the
// result is FALSE.
BOOL PlatDialogPressEnter(HWND dialog)
{
    return RunOnDialogThread(
        dialog,
        [dialog]() -> BOOL {
            int id = IDOK;
            HWND button = nullptr;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                Dialog *d = FindDialogLocked(dialog);
                if (d == nullptr || !d->enabled)
                    return FALSE;
                Control *target = nullptr;
                Dialog *fd = nullptr;
                // `focus` may be NULL or the dialog itself; neither is found as a control, and the
                // default button is used.
                Control *focused = ControlFromHandleLocked(d->focus, &fd);
                if (focused != nullptr && fd == d && IsPushButton(focused->kind))
                    target = focused;
                if (target == nullptr)
                    for (Control &c : d->controls)
                        if (c.kind == KIND_DEFPUSH) {
                            target = &c;
                            break;
                        }
                if (target != nullptr) {
                    if (!target->enabled)
                        return FALSE;
                    id = target->item.id;
                    button = target->hwnd;
                }
            }
            CallProc(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
}

// Sends the Cancel command to the procedure; whether the dialog then closes is the procedure's
// decision, and TRUE only says that the command was delivered.
BOOL PlatDialogPressEscape(HWND dialog)
{
    return RunOnDialogThread(
        dialog,
        [dialog]() -> BOOL {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                Dialog *d = FindDialogLocked(dialog);
                if (d == nullptr || !d->enabled)
                    return FALSE;
            }
            CallProc(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     (LPARAM)CancelButton(dialog));
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
}

BOOL PlatDialogClose(HWND dialog)
{
    return RunOnDialogThread(
        dialog,
        [dialog]() -> BOOL {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                Dialog *d = FindDialogLocked(dialog);
                if (d == nullptr || !d->enabled)
                    return FALSE;
            }
            // Calls the procedure directly and so bypasses Dispatch, which is why the turn from an
            // unhandled close into Cancel is repeated here.
            if (!CallProc(dialog, WM_CLOSE, 0, 0))
                CallProc(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         (LPARAM)CancelButton(dialog));
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
}

BOOL PlatDialogHelp(HWND dialog, int id)
{
    return RunOnDialogThread(
        dialog,
        [dialog, id]() -> BOOL {
            // Lives on this frame, so the procedure may use the pointer only while it handles
            // WM_HELP.
            HELPINFO info{};
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                Dialog *d = FindDialogLocked(dialog);
                Control *c = FindControlLocked(d, id);
                // The control's own enabled state is not asked for, so help also works on a
                // disabled control.
                if (c == nullptr || !d->enabled)
                    return FALSE;
                info.cbSize = sizeof info;
                info.iContextType = HELPINFO_WINDOW;
                info.iCtrlId = id;
                info.hItemHandle = (HANDLE)c->hwnd;
                info.MousePos.x = c->item.x;
                info.MousePos.y = c->item.y;
            }
            CallProc(dialog, WM_HELP, 0, (LPARAM)&info);
            return TRUE;
        },
        PLAT_DIALOG_WAIT_MS);
}

// An empty action queued behind everything posted before it: when it returns TRUE from another
// thread, the earlier messages have been taken from the queue. On the dialog's own thread it
// returns at once and drains nothing.
BOOL PlatDialogSync(HWND dialog, DWORD timeoutMs)
{
    return RunOnDialogThread(dialog, []() -> BOOL { return TRUE; }, timeoutMs);
}

namespace {

// Expects g_mutex to be held, since it reads the control and its dialog.
void FillState(const Control &c, int index, Dialog *d, PLAT_CONTROL_STATE *out)
{
    *out = PLAT_CONTROL_STATE{};
    out->id = c.item.id;
    out->tabIndex = index;
    StringCchCopyA(out->className, sizeof out->className, c.item.className);
    std::string text = WindowText(c.hwnd);
    StringCchCopyA(out->text, sizeof out->text, text.c_str());
    // The full length, even when the copy in `text` had to be cut.
    out->textLength = (int)text.size();
    out->style = c.item.style;
    out->exStyle = c.item.exStyle;
    out->x = c.item.x;
    out->y = c.item.y;
    out->cx = c.item.cx;
    out->cy = c.item.cy;
    out->enabled = c.enabled ? TRUE : FALSE;
    out->readOnly = c.readOnly ? TRUE : FALSE;
    // Compares with the dialog's remembered focus, so it holds even while a nested dialog is the
    // active one.
    out->focused = d->focus == c.hwnd ? TRUE : FALSE;
    out->checked = c.checked;
    out->limit = c.limit;
    out->imageId = c.imageId;
}

} // namespace

BOOL PlatDialogControlState(HWND dialog, int id, PLAT_CONTROL_STATE *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr)
        return FALSE;
    for (size_t i = 0; i < d->controls.size(); i++) {
        // With a shared id the first control answers; the others are reached by index through
        // PlatDialogControlAt.
        if (d->controls[i].item.id == id) {
            FillState(d->controls[i], (int)i, d, out);
            return TRUE;
        }
    }
    return FALSE;
}

int PlatDialogControlCount(HWND dialog)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    return d != nullptr ? (int)d->controls.size() : 0;
}

BOOL PlatDialogControlAt(HWND dialog, int index, PLAT_CONTROL_STATE *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr || index < 0 || index >= (int)d->controls.size())
        return FALSE;
    FillState(d->controls[(size_t)index], index, d, out);
    return TRUE;
}

int PlatDialogFocusId(HWND dialog)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Dialog *d = FindDialogLocked(dialog);
    if (d == nullptr || d->focus == nullptr)
        return 0;
    for (const Control &c : d->controls)
        if (c.hwnd == d->focus)
            return c.item.id;
    // The focus is on the dialog window itself, not on a control.
    return 0;
}

int PlatMessageBoxCount(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return (int)g_boxes.size();
}

BOOL PlatMessageBoxGet(int index, PLAT_MESSAGE_BOX *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (index < 0 || index >= (int)g_boxes.size())
        return FALSE;
    *out = g_boxes[(size_t)index];
    return TRUE;
}

// `count` is a total since the last PlatDialogReset, not a number of new boxes; a total already
// reached returns at once.
BOOL PlatMessageBoxWait(int count, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_until(
               lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
               [&] { return (int)g_boxes.size() >= count; })
               ? TRUE
               : FALSE;
}

int PlatHelpCallCount(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return (int)g_helpCalls.size();
}

BOOL PlatHelpCallGet(int index, PLAT_HELP_CALL *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (index < 0 || index >= (int)g_helpCalls.size())
        return FALSE;
    *out = g_helpCalls[(size_t)index];
    return TRUE;
}

// Ends each dialog that is still running, with a common result, and waits for them to close.
// Nested ones unwind from the inside: the inner DialogBoxParamA must return before the outer loop
// can see `ended`. Calling it on a dialog's thread would hold up that unwinding until the timeout.
void PlatDialogEndAll(INT_PTR result, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    for (auto &entry : g_dialogs) {
        Dialog *d = entry.second.get();
        // A dialog that has already ended keeps the result it was given.
        if (d->closed || d->ended)
            continue;
        d->ended = true;
        d->result = result;
        QueueLocked(d->threadId)->wake.notify_all();
    }
    g_changed.wait_until(lock,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                         [] {
                             for (auto &entry : g_dialogs)
                                 if (!entry.second->closed)
                                     return false;
                             return true;
                         });
}

// Forgets recorded boxes, help calls and closed dialogs between tests. Dialogs not yet closed
// stay, because their threads still use them; for the forgotten ones PlatDialogWaitClosed gives
// FALSE and PlatDialogTemplateId 0.
void PlatDialogReset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_boxes.clear();
    g_helpCalls.clear();
    for (auto it = g_dialogs.begin(); it != g_dialogs.end();) {
        if (it->second->closed)
            it = g_dialogs.erase(it);
        else
            ++it;
    }
}
