/*
 * Windows build: the setup dialog's help (platform/win32/dialog.h).
 *
 * No free tool makes WinHelp files, so the monitor ships none; the
 * installation copies the package's README.TXT into the Windows HELP
 * folder instead, and a help request names that file.  A help file put in
 * place later is shown as the dialog asks.
 */
#include "platform/win32/dialog.h"
#include "platform/win32/text.h"

#undef WinHelpA

namespace {

const char kCaption[] = "TCP/IP Nimbrel Port Setup";
const char kDocument[] = "HELP\\OVNBRMON.TXT";

/* TRUE when `folder`\`name` exists. */
BOOL FileIn(LPCSTR folder, LPCSTR name)
{
    char path[MAX_PATH];
    if (FAILED(StringCchPrintfA(path, sizeof path, "%s\\%s", folder, name)))
        return FALSE;
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

BOOL WINAPI PlatWinHelpA(HWND window, LPCSTR helpFile, UINT command, ULONG_PTR data)
{
    char windows[MAX_PATH], system[MAX_PATH], help[MAX_PATH];
    UINT windowsLength = GetWindowsDirectoryA(windows, sizeof windows);
    UINT systemLength = GetSystemDirectoryA(system, sizeof system);
    if (windowsLength == 0 || windowsLength >= sizeof windows)
        windows[0] = '\0';
    if (systemLength == 0 || systemLength >= sizeof system)
        system[0] = '\0';
    if (FAILED(StringCchPrintfA(help, sizeof help, "%s\\HELP", windows)))
        help[0] = '\0';
    if (FileIn(windows, helpFile) || FileIn(help, helpFile) || FileIn(system, helpFile))
        return WinHelpA(window, helpFile, command, data);

    char text[2 * MAX_PATH];
    StringCchPrintfA(text, sizeof text,
                     "No help file is installed for this dialog.\n\n"
                     "Its help is the text file %s\\%s, which the installation copied "
                     "from README.TXT.",
                     windows, kDocument);
    MessageBoxA(window, text, kCaption, MB_OK | MB_ICONINFORMATION);
    return TRUE;
}
