#ifdef _WIN32
#include "platform/win32/window.h"
#else
/*
 * Windows: the table of top-level windows, lookup by title, posted
 * messages, the user-data slot, and the foreground and thread-input
 * bookkeeping that the monitor asks for.
 *
 * A window made with PlatCreateWindow has no procedure: what is posted to
 * it is recorded for the host to read (a printer's queue window is such a
 * window).  The dialog engine (dialog.h) makes windows whose posted
 * messages go to their dialog's message loop instead.
 */
#ifndef OVNBR_PLATFORM_WINDOW_H
#define OVNBR_PLATFORM_WINDOW_H

#include "platform/types.h"

typedef LRESULT (CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_SETFONT 0x0030
#define WM_HELP 0x0053
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_USER 0x0400

#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_F1 0x70
#define VK_F5 0x74

#define GWLP_USERDATA (-21)
#define GWL_USERDATA (-21)

HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName);
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI IsWindow(HWND window);
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text);
int WINAPI GetWindowTextA(HWND window, LPSTR text, int maxCount);
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index);
DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId);
BOOL WINAPI SetForegroundWindow(HWND window);
HWND WINAPI GetForegroundWindow(void);
BOOL WINAPI AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL attach);

/* ---- host side ---- */

/* A top-level window without a procedure, owned by the calling thread. */
HWND PlatCreateWindow(LPCSTR className, LPCSTR title);

typedef struct _PLAT_POSTED {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
} PLAT_POSTED;

/* Messages posted to a window without a procedure, oldest first: copies up
 * to `max` into `out` and returns how many were posted in all. */
int PlatWindowPosted(HWND window, PLAT_POSTED *out, int max);
void PlatWindowClearPosted(HWND window);

/* AttachThreadInput calls as made, for tests: attach count minus detach
 * count between the two threads. */
int PlatThreadInputAttachments(DWORD idAttach, DWORD idAttachTo);

/* For the dialog engine: route what is posted to `window` to a hook
 * instead of recording it. */
typedef void (*PLAT_POST_HOOK)(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                               void *context);
HWND PlatCreateHookedWindow(LPCSTR className, LPCSTR title, HWND owner, PLAT_POST_HOOK hook,
                            void *context);
HWND PlatWindowOwner(HWND window);

/* Child windows (a dialog's controls): never found by FindWindowA,
 * destroyed with their parent.  `id` is the control id. */
HWND PlatCreateChildWindow(HWND parent, LPCSTR className, LPCSTR text, int id);
HWND WINAPI GetParent(HWND window);
int PlatWindowId(HWND window);

/* Destroy every window (between tests). */
void PlatWindowsReset(void);

#endif
#endif /* _WIN32 */
