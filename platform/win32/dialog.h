/* Windows build: dialogs, controls, message boxes and help come from
 * windows.h (user32).  Help goes through PlatWinHelpA (help.cpp): no help
 * file ships with the monitor, and WinHelp's own answer to a missing one
 * ("cannot find the file") would not tell the user where to look. */
#ifndef OVNBR_PLATFORM_WIN32_DIALOG_H
#define OVNBR_PLATFORM_WIN32_DIALOG_H

#include "platform/win32/types.h"

/* WinHelpA when the help file is where WinHelp looks (the Windows folder,
 * its HELP folder, the system folder); otherwise a message box naming the
 * installed documentation.  TRUE when either was shown. */
BOOL WINAPI PlatWinHelpA(HWND window, LPCSTR helpFile, UINT command, ULONG_PTR data);
#define WinHelpA PlatWinHelpA

#endif
