/*
 * The monitor's entry points, its one lock, and the dispatch of the
 * document operations to the job path of the port's protocol.
 */
#ifndef OVNBR_MONITOR_MONITOR_H
#define OVNBR_MONITOR_MONITOR_H

#include "platform/kernel.h"
#include "platform/printmon.h"
#include "platform/types.h"

/* The monitor's one process-wide recursive lock: held around every walk or
 * change of the port list, every configuration transaction and every call
 * into the spooler's printer and job functions, never across a wait. */
extern CRITICAL_SECTION MonitorLock;
/* The module's instance handle, kept at attach; resources are found by it. */
extern HINSTANCE MonitorInstance;

/* InitializeMonitorEx fills the table in every case; FALSE when Winsock
 * did not start or the ports could not all be read (a read is tried twice;
 * the last error is the registry's), the monitor then working with the
 * ports it has. */
extern "C" {
OVNBR_EXPORT BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);
OVNBR_EXPORT BOOL WINAPI InitializeMonitorEx(LPSTR registryRoot, LPMONITOR monitor);
}

/* Dispatched table operations (slots 3, 4, 5, 6, 11, 12). */
BOOL WINAPI DispatchStartDocPort(HANDLE port, LPSTR printerName, DWORD jobId, DWORD level,
                                 LPBYTE docInfo);
BOOL WINAPI DispatchWritePort(HANDLE port, LPBYTE buffer, DWORD count, LPDWORD written);
BOOL WINAPI DispatchReadPort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read);
BOOL WINAPI DispatchEndDocPort(HANDLE port);
BOOL WINAPI DispatchGetPrinterDataFromPort(HANDLE port, DWORD controlId, LPWSTR valueName,
                                           LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                           DWORD outSize, LPDWORD returned);
BOOL WINAPI DispatchSetPortTimeOuts(HANDLE port, LPCOMMTIMEOUTS timeOuts, DWORD reserved);

#endif
