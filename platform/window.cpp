/*
 * The window table: top-level and child windows, lookup by title, posted
 * messages, the user-data slot, foreground and thread-input bookkeeping.
 */
#include "platform/window.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace {

// Keeps one process-wide table of windows keyed by handle, next to a list of the same handles in
// creation order. Creation calls go through one helper that fills an entry, and later calls look
// the handle up again under a single mutex. A posted message either joins the window's own queue,
// for the host to read back, or goes to the hook given at creation. Destroying a window takes its
// children with it and keeps table, order list and foreground handle in step.
struct Window {
    std::string className;
    std::string title;
    HWND owner = nullptr;
    HWND parent = nullptr; /* child windows only */
    int id = 0;
    DWORD threadId = 0;
    LONG_PTR userData = 0;
    // Set only at creation. Null means messages are recorded in `posted`; otherwise they go to the
    // hook and `posted` stays empty.
    PLAT_POST_HOOK hook = nullptr;
    void *hookContext = nullptr;
    std::vector<PLAT_POSTED> posted;
};

std::mutex g_mutex;
std::map<HWND, Window> g_windows;
std::vector<HWND> g_order; /* creation order, for FindWindowA */
// Handles go up in steps of 0x10: 0x10010, then 0x10020. PlatWindowsReset leaves the counter
// alone, so a handle kept from before a reset does not name a window made after it.
uintptr_t g_nextHandle = 0x10010;
HWND g_foreground = nullptr;
// Net attach count per (attaching thread, target thread); the pair is ordered, so the two
// directions count separately.
std::map<std::pair<DWORD, DWORD>, int> g_attachments;

// The caller must hold g_mutex, and may use the pointer only while holding it, since another
// thread could erase the entry afterwards.
Window *Find(HWND hwnd)
{
    auto it = g_windows.find(hwnd);
    return it == g_windows.end() ? nullptr : &it->second;
}

HWND Create(LPCSTR className, LPCSTR title, HWND owner, HWND parent, int id,
            PLAT_POST_HOOK hook, void *context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    HWND hwnd = (HWND)g_nextHandle;
    g_nextHandle += 0x10;
    Window &w = g_windows[hwnd];
    w.className = className ? className : "";
    w.title = title ? title : "";
    w.owner = owner;
    w.parent = parent;
    w.id = id;
    w.threadId = GetCurrentThreadId();
    w.hook = hook;
    w.hookContext = context;
    g_order.push_back(hwnd);
    return hwnd;
}

// Runs with g_mutex already held; the mutex is not recursive, so the recursion comes here and not
// to DestroyWindow. It follows parent links, not owner links.
void DestroyLocked(HWND hwnd)
{
    // Children are collected first because each recursive call erases from g_windows, which would
    // invalidate the iterator of a loop still walking it.
    std::vector<HWND> children;
    for (auto &entry : g_windows)
        if (entry.second.parent == hwnd)
            children.push_back(entry.first);
    for (HWND child : children)
        DestroyLocked(child);
    g_windows.erase(hwnd);
    // A handle is listed once, so the search stops at the first match; the erase also invalidates
    // `it`.
    for (auto it = g_order.begin(); it != g_order.end(); ++it) {
        if (*it == hwnd) {
            g_order.erase(it);
            break;
        }
    }
    if (g_foreground == hwnd)
        g_foreground = nullptr;
}

} // namespace

// A null class or title matches anything. If two windows share a title, the one created later is
// returned.
HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName)
{
    DWORD error;
    if (PlatFaultHit("FindWindowA", &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    /* Newest first, as the top of the Z order is searched first; titles
     * and classes compare without regard to case, as on Windows. */
    for (auto it = g_order.rbegin(); it != g_order.rend(); ++it) {
        // Relies on g_order holding only handles present in g_windows: operator[] would otherwise
        // insert a blank window.
        const Window &w = g_windows[*it];
        // Only a parent hides a window from the search; one that merely has an owner is still
        // found.
        if (w.parent != nullptr)
            continue;
        if (className != nullptr && lstrcmpiA(className, w.className.c_str()) != 0)
            continue;
        if (windowName != nullptr && lstrcmpiA(windowName, w.title.c_str()) != 0)
            continue;
        return *it;
    }
    return nullptr;
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD error;
    if (PlatFaultHit("PostMessageA", &error)) {
        SetLastError(error);
        return FALSE;
    }
    // Copied out under the lock so that the hook can be called once it is released.
    PLAT_POST_HOOK hook = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Window *w = Find(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->hook == nullptr) {
            w->posted.push_back(PLAT_POSTED{message, wParam, lParam});
            return TRUE;
        }
        hook = w->hook;
        context = w->hookContext;
    }
    // Called without g_mutex, so the hook may itself use the window functions here; with the lock
    // held they would deadlock.
    hook(window, message, wParam, lParam, context);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Find(window) != nullptr;
}

BOOL WINAPI DestroyWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    DestroyLocked(window);
    return TRUE;
}

BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->title = text ? text : "";
    return TRUE;
}

// Returns the characters copied, without the terminator. For the title "Printer" and maxCount 4, n
// drops from 7 to 3, the buffer gets "Pri" and a null, and 3 is returned.
int WINAPI GetWindowTextA(HWND window, LPSTR text, int maxCount)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr || text == nullptr || maxCount <= 0) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    int n = (int)w->title.size();
    if (n > maxCount - 1)
        n = maxCount - 1;
    // std::string::copy adds no terminator, hence the separate write after it.
    w->title.copy(text, (size_t)n);
    text[n] = '\0';
    return n;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr || index != GWLP_USERDATA) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR old = w->userData;
    w->userData = value;
    // A returned 0 may be the old value or a failure; clearing the last error lets the caller tell
    // them apart.
    SetLastError(0);
    return old;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr || index != GWLP_USERDATA) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return w->userData;
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Every window in the table was made by this process, so its own id is the answer.
    if (processId != nullptr)
        *processId = GetCurrentProcessId();
    return w->threadId;
}

BOOL WINAPI SetForegroundWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(window) == nullptr)
        return FALSE;
    g_foreground = window;
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_foreground;
}

BOOL WINAPI AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL attach)
{
    DWORD error;
    if (PlatFaultHit("AttachThreadInput", &error)) {
        SetLastError(error);
        return FALSE;
    }
    /* Windows refuses to attach a thread to itself or to no thread. */
    if (idAttach == 0 || idAttachTo == 0 || idAttach == idAttachTo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // A new pair starts at 0. Two attaches and one detach leave 1.
    g_attachments[{idAttach, idAttachTo}] += attach ? 1 : -1;
    return TRUE;
}

HWND WINAPI GetParent(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child gives its parent, a top-level window its owner; null with no error set means it has
    // neither.
    return w->parent != nullptr ? w->parent : w->owner;
}

HWND PlatCreateWindow(LPCSTR className, LPCSTR title)
{
    return Create(className, title, nullptr, nullptr, 0, nullptr, nullptr);
}

HWND PlatCreateHookedWindow(LPCSTR className, LPCSTR title, HWND owner, PLAT_POST_HOOK hook,
                            void *context)
{
    return Create(className, title, owner, nullptr, 0, hook, context);
}

// `parent` must not be null, because a null parent is what marks a window as top-level.
HWND PlatCreateChildWindow(HWND parent, LPCSTR className, LPCSTR text, int id)
{
    return Create(className, text, nullptr, parent, id, nullptr, nullptr);
}

// Gives 0 for an unknown handle as well as for windows created without an id.
int PlatWindowId(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    return w ? w->id : 0;
}

HWND PlatWindowOwner(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    return w ? w->owner : nullptr;
}

// The result may exceed `max`: with 5 posted and `max` 3, three are copied and 5 is returned. A
// `max` of 0 just counts and leaves `out` untouched. Reading does not empty the queue.
int PlatWindowPosted(HWND window, PLAT_POSTED *out, int max)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w == nullptr)
        return 0;
    for (int i = 0; i < max && i < (int)w->posted.size(); i++)
        out[i] = w->posted[(size_t)i];
    return (int)w->posted.size();
}

void PlatWindowClearPosted(HWND window)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Window *w = Find(window);
    if (w != nullptr)
        w->posted.clear();
}

int PlatThreadInputAttachments(DWORD idAttach, DWORD idAttachTo)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Uses find, not operator[], so that asking about a pair does not add it.
    auto it = g_attachments.find({idAttach, idAttachTo});
    return it == g_attachments.end() ? 0 : it->second;
}

void PlatWindowsReset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_windows.clear();
    g_order.clear();
    g_foreground = nullptr;
    g_attachments.clear();
}
