#ifdef _WIN32
#include "platform/win32/dialog.h"
#else
/*
 * Dialog boxes, headless: modal dialogs made from a module's dialog
 * templates, their controls, message boxes and context help, plus the
 * input driver through which a test or the command-line program plays the
 * user.
 *
 *   Windows side    DialogBoxParamA, EndDialog, the control functions
 *                   (GetDlgItem, Get/SetDlgItemTextA, Get/SetDlgItemInt,
 *                   CheckDlgButton, ..., SendMessageA), EnableWindow,
 *                   SetFocus, MessageBoxA, WinHelpA
 *   Host side       PlatDialog*: wait for a dialog, type, click, press
 *                   Enter or Escape, ask for help, read control state,
 *                   read message boxes and help calls
 *
 * Threads.  DialogBoxParamA runs a modal message loop on the calling
 * thread, and the dialog procedure only ever runs on that thread.  What is
 * posted to a dialog (PostMessageA, a finished WSAAsyncGetHostByName) and
 * every driver action go through that thread's queue; a nested dialog (an
 * About box opened by a button) keeps serving the queue for the outer
 * dialogs, as a Windows modal loop dispatches every message of its thread.
 * A notification that a control function would send to the dialog
 * procedure from another thread (SetDlgItemTextA's EN_UPDATE) is posted to
 * the dialog's thread instead.
 *
 * The driver's calls run on any other thread.  Each posts its action to the
 * dialog's thread and waits, at most PLAT_DIALOG_WAIT_MS of real time by
 * default, until the action has been handled or the dialog's thread waits
 * for input again inside a nested dialog.  No driver call ever blocks
 * without a time-out.
 *
 * Faults (fault.h): "DialogBoxParamA" (returns -1), "MessageBoxA" (returns
 * 0, shows nothing), "WinHelpA" (returns FALSE, records nothing).
 */
#ifndef OVNBR_PLATFORM_DIALOG_H
#define OVNBR_PLATFORM_DIALOG_H

#include "platform/types.h"
#include "platform/window.h"

typedef INT_PTR (CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#ifndef MAKEWPARAM
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#endif

#define ERROR_CONTROL_ID_NOT_FOUND 1421L

/* ---- styles (the values of the Windows headers) ---- */
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_CONTEXTHELP 0x00000400u
#define WS_EX_STATICEDGE 0x00020000u
#define DS_SYSMODAL 0x0002u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_SETFOREGROUND 0x0200u
#define DS_CENTER 0x0800u
#define DS_CONTEXTHELP 0x2000u
#define ES_AUTOHSCROLL 0x0080u
#define ES_MULTILINE 0x0004u
#define ES_READONLY 0x0800u
#define ES_NUMBER 0x2000u
#define BS_TYPEMASK 0x000Fu
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define SS_TYPEMASK 0x001Fu
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_BITMAP 0x000Eu
#define SS_CENTERIMAGE 0x0200u

/* ---- command ids, notifications and control messages ---- */
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400

#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002

/* ---- message boxes ---- */
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u

/* ---- help ---- */
#define HELP_CONTEXT 0x0001u
#define HELP_QUIT 0x0002u
#define HELP_CONTEXTPOPUP 0x0008u
#define HELP_CONTEXTMENU 0x000Au
#define HELP_FINDER 0x000Bu
#define HELP_WM_HELP 0x000Cu

#define HELPINFO_WINDOW 0x0001
#define HELPINFO_MENUITEM 0x0002

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

/* What WM_HELP carries in its second parameter. */
typedef struct tagHELPINFO {
    UINT cbSize;
    int iContextType;  /* HELPINFO_WINDOW */
    int iCtrlId;       /* the control asked about */
    HANDLE hItemHandle; /* its window */
    DWORD_PTR dwContextId;
    POINT MousePos;
} HELPINFO, *LPHELPINFO;

/* ---- Windows side ---- */

/* Runs dialog `templateName` (MAKEINTRESOURCEA id) of `instance` (NULL: the
 * main program) modally on the calling thread; returns EndDialog's result,
 * or -1 with the last error when the template is missing or the owner is
 * not a window. */
INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner,
                               DLGPROC dialogProc, LPARAM initParam);
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);

HWND WINAPI GetDlgItem(HWND dialog, int id);
int WINAPI GetDlgCtrlID(HWND control);
UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount);
BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
/* Leading blanks are skipped, then decimal digits are read (after a '-'
 * when `isSigned`); only trailing blanks may follow them.  Anything else,
 * no digit at all, or a value beyond UINT_MAX (INT_MIN..INT_MAX when
 * signed) fails: 0 and *translated FALSE. */
UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL *translated, BOOL isSigned);
BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check);
UINT WINAPI IsDlgButtonChecked(HWND dialog, int id);
BOOL WINAPI CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);
LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam,
                                   LPARAM lParam);
/* Controls answer WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH, EM_LIMITTEXT,
 * EM_GETLIMITTEXT, EM_SETREADONLY, BM_GETCHECK, BM_SETCHECK, BM_CLICK; a
 * dialog hands the message to its procedure (on the dialog's thread). */
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/* Returns whether the window was disabled before. */
BOOL WINAPI EnableWindow(HWND window, BOOL enable);
BOOL WINAPI IsWindowEnabled(HWND window);
/* The previous focus, or NULL (a disabled window: ERROR_INVALID_PARAMETER). */
HWND WINAPI SetFocus(HWND window);
HWND WINAPI GetFocus(void);

/* Recorded for the driver and answered at once with the first button of
 * its type (IDOK for MB_OK). */
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
/* Recorded for the driver; no help viewer is started. */
BOOL WINAPI WinHelpA(HWND window, LPCSTR helpFile, UINT command, ULONG_PTR data);

/* ---- host side: the input driver ---- */

#define PLAT_DIALOG_WAIT_MS 5000u /* the default bound of every driver wait */

/* Waits until a dialog made from template `templateId` (0: any) with the
 * caption `caption` (NULL: any) has finished WM_INITDIALOG and is still
 * open; returns the newest such dialog, or NULL after `timeoutMs`. */
HWND PlatDialogWaitOpen(UINT templateId, LPCSTR caption, DWORD timeoutMs);
/* Waits until `dialog` has closed; TRUE with its EndDialog result. */
BOOL PlatDialogWaitClosed(HWND dialog, DWORD timeoutMs, INT_PTR *result);
BOOL PlatDialogIsOpen(HWND dialog);
UINT PlatDialogTemplateId(HWND dialog);

/* User actions.  Each is handled on the dialog's thread; FALSE when the
 * dialog is not open, the control is missing, disabled (or its dialog is,
 * under a nested dialog) or, for typing, read-only or not an edit field,
 * or when the dialog's thread did not take the action within the wait. */

/* Types `text` into edit field `id` as its whole new content: the field
 * takes the focus, the text is cut at the field's limit (never inside a
 * double-byte character) and at its first line break, and the field sends
 * EN_UPDATE and EN_CHANGE. */
BOOL PlatDialogType(HWND dialog, int id, LPCSTR text);
/* Clicks control `id`: a check box toggles, an automatic radio button is
 * checked and the others of its group unchecked, the control takes the
 * focus, then the dialog gets BN_CLICKED.  Labels and group boxes take no
 * click. */
BOOL PlatDialogClick(HWND dialog, int id);
/* Enter: clicks the focused push button, else the default push button
 * (IDOK when the dialog has none); nothing when that button is disabled. */
BOOL PlatDialogPressEnter(HWND dialog);
/* Escape: IDCANCEL, as the dialog manager sends it. */
BOOL PlatDialogPressEscape(HWND dialog);
/* The caption's close box: WM_CLOSE, which becomes IDCANCEL when the
 * dialog procedure leaves it to the platform. */
BOOL PlatDialogClose(HWND dialog);
/* Context help on control `id` (the caption's "?" button, then a click on
 * the control): WM_HELP with a HELPINFO naming the control. */
BOOL PlatDialogHelp(HWND dialog, int id);
/* Waits until the dialog's thread has handled everything posted to it
 * before this call. */
BOOL PlatDialogSync(HWND dialog, DWORD timeoutMs);

typedef struct _PLAT_CONTROL_STATE {
    int id;
    int tabIndex; /* position in the template: the tab order */
    CHAR className[32];
    CHAR text[256]; /* cut to 255 characters */
    int textLength; /* the whole text's length */
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy; /* dialog units */
    BOOL enabled;
    BOOL readOnly;
    BOOL focused;
    UINT checked; /* BST_* */
    UINT limit;   /* edit fields: the most characters the user can type */
    UINT imageId; /* static bitmap: the bitmap resource's id */
} PLAT_CONTROL_STATE;

/* State of control `id`, or of the control at tab position `index`. */
BOOL PlatDialogControlState(HWND dialog, int id, PLAT_CONTROL_STATE *out);
int PlatDialogControlCount(HWND dialog);
BOOL PlatDialogControlAt(HWND dialog, int index, PLAT_CONTROL_STATE *out);
/* The id of the control that has the focus; 0 when none has. */
int PlatDialogFocusId(HWND dialog);

typedef struct _PLAT_MESSAGE_BOX {
    HWND owner;
    CHAR text[1024];
    CHAR caption[256];
    UINT type;
    int answer;
} PLAT_MESSAGE_BOX;

/* Message boxes shown since the last reset, oldest first. */
int PlatMessageBoxCount(void);
BOOL PlatMessageBoxGet(int index, PLAT_MESSAGE_BOX *out);
/* Waits until at least `count` message boxes have been shown. */
BOOL PlatMessageBoxWait(int count, DWORD timeoutMs);

typedef struct _PLAT_HELP_CALL {
    HWND window;
    CHAR file[MAX_PATH];
    UINT command;
    ULONG_PTR data;
} PLAT_HELP_CALL;

int PlatHelpCallCount(void);
BOOL PlatHelpCallGet(int index, PLAT_HELP_CALL *out);

/* Ends every open dialog with `result` without asking its procedure (for
 * tearing a test down), then waits until they have closed. */
void PlatDialogEndAll(INT_PTR result, DWORD timeoutMs);
/* Forgets the recorded message boxes, help calls and closed dialogs. */
void PlatDialogReset(void);

#endif
#endif /* _WIN32 */
