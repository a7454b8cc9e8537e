/*
 * The MONITOR table of thirteen port operations that InitializeMonitorEx
 * fills (the Windows 95 form), and the type of that entry.  One declaration
 * for both builds: platform/printmon.h includes it after the port and
 * document types (its own on POSIX, winspool.h's on Windows), which the
 * table's signatures use.
 */
#ifndef OVNBR_PLATFORM_MONITOR_TABLE_H
#define OVNBR_PLATFORM_MONITOR_TABLE_H

typedef struct _MONITOR {
    BOOL (WINAPI *pfnEnumPorts)(LPSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                                LPDWORD pcbNeeded, LPDWORD pcReturned);
    BOOL (WINAPI *pfnOpenPort)(LPSTR pName, PHANDLE pHandle);
    BOOL (WINAPI *pfnOpenPortEx)(LPSTR pPortName, LPSTR pPrinterName, PHANDLE pHandle,
                                 struct _MONITOR *pMonitor);
    BOOL (WINAPI *pfnStartDocPort)(HANDLE hPort, LPSTR pPrinterName, DWORD JobId, DWORD Level,
                                   LPBYTE pDocInfo);
    BOOL (WINAPI *pfnWritePort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
    BOOL (WINAPI *pfnReadPort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
    BOOL (WINAPI *pfnEndDocPort)(HANDLE hPort);
    BOOL (WINAPI *pfnClosePort)(HANDLE hPort);
    BOOL (WINAPI *pfnAddPort)(LPSTR pName, HWND hWnd, LPSTR pMonitorName);
    BOOL (WINAPI *pfnConfigurePort)(LPSTR pName, HWND hWnd, LPSTR pPortName);
    BOOL (WINAPI *pfnDeletePort)(LPSTR pName, HWND hWnd, LPSTR pPortName);
    BOOL (WINAPI *pfnGetPrinterDataFromPort)(HANDLE hPort, DWORD ControlID, LPWSTR pValueName,
                                             LPWSTR lpInBuffer, DWORD cbInBuffer,
                                             LPWSTR lpOutBuffer, DWORD cbOutBuffer,
                                             LPDWORD lpcbReturned);
    BOOL (WINAPI *pfnSetPortTimeOuts)(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
} MONITOR, *LPMONITOR;

/* The monitor's exported entry, as the spooler looks it up by name. */
typedef BOOL (WINAPI *PFN_INITIALIZE_MONITOR_EX)(LPSTR pRegistryRoot, LPMONITOR pMonitor);

#endif
