/*
 * The test spooler's SPOOLSS.DLL: the monitor asks the spooler's own
 * library for EnumPortsA when it checks a new port's name against the
 * ports that exist (Wine's spoolss.dll has no ANSI EnumPorts).  This one
 * hands the call to the test winspool.drv, whose port list is the
 * spooler's.
 */
#include <windows.h>

typedef BOOL(WINAPI *EnumPortsProc)(LPSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);

extern "C" __declspec(dllexport) BOOL WINAPI EnumPortsA(LPSTR serverName, DWORD level,
                                                        LPBYTE ports, DWORD size,
                                                        LPDWORD needed, LPDWORD returned)
{
    HMODULE spooler = LoadLibraryA("winspool.drv");
    EnumPortsProc proc =
        spooler != NULL ? (EnumPortsProc)(void *)GetProcAddress(spooler, "EnumPortsA") : NULL;
    if (proc == NULL) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return proc(serverName, level, ports, size, needed, returned);
}
