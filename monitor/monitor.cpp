/*
 * The monitor's entry points and the dispatch of the document operations.
 *
 *   DllEntryPoint        keeps the instance handle, creates MonitorLock
 *   InitializeMonitorEx  loads the ports, fills the table, sweeps the spool
 *                        directory, starts Winsock
 *   Dispatch*            route a port's document to the job path of its
 *                        protocol: 1 spooled, 2 and 3 streamed
 */
#include "monitor/monitor.h"

#include "config/config.h"
#include "job/spooldir.h"
#include "job/spooled.h"
#include "job/streamed.h"
#include "monitor/port.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/winsock.h"
#include "ui/ports.h"

CRITICAL_SECTION MonitorLock;
HINSTANCE MonitorInstance = NULL;

/* Value names under Ports are read into this many characters; a longer
 * name ends the loading. */
#define PORT_VALUE_NAME_SIZE 256

extern "C" OVNBR_EXPORT BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason,
                                                  LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        MonitorInstance = instance;
        InitializeCriticalSection(&MonitorLock);
        DisableThreadLibraryCalls(instance);
    }
    /* Nothing is torn down at detach: the spooler never unloads a monitor
     * while a port may still be in use. */
    return TRUE;
}

/* One record per value under Ports, in enumeration order. */
static void LoadPorts(HKEY ports)
{
    for (DWORD index = 0;; index++) {
        CHAR name[PORT_VALUE_NAME_SIZE];
        DWORD nameSize = PORT_VALUE_NAME_SIZE;
        if (RegEnumValueA(ports, index, name, &nameSize, NULL, NULL, NULL, NULL) !=
            ERROR_SUCCESS)
            break;
        CreatePortRecord(name); /* a record without memory is skipped */
    }
}

static void FillTable(LPMONITOR monitor)
{
    monitor->pfnEnumPorts = EnumPorts;
    monitor->pfnOpenPort = OpenPort;
    monitor->pfnOpenPortEx = NULL;
    monitor->pfnStartDocPort = DispatchStartDocPort;
    monitor->pfnWritePort = DispatchWritePort;
    monitor->pfnReadPort = DispatchReadPort;
    monitor->pfnEndDocPort = DispatchEndDocPort;
    monitor->pfnClosePort = ClosePort;
    monitor->pfnAddPort = AddPort;
    monitor->pfnConfigurePort = ConfigurePort;
    monitor->pfnDeletePort = DeletePort;
    monitor->pfnGetPrinterDataFromPort = DispatchGetPrinterDataFromPort;
    monitor->pfnSetPortTimeOuts = DispatchSetPortTimeOuts;
}

extern "C" OVNBR_EXPORT BOOL WINAPI InitializeMonitorEx(LPSTR registryRoot, LPMONITOR monitor)
{
    EnterCriticalSection(&MonitorLock);

    HKEY monitors = NULL;
    HKEY self = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MONITORS_KEY_PATH, 0, KEY_ALL_ACCESS, &monitors) ==
            ERROR_SUCCESS &&
        RegOpenKeyExA(monitors, MONITOR_KEY_NAME, 0, KEY_ALL_ACCESS, &self) == ERROR_SUCCESS) {
        HKEY ports = NULL;
        HKEY config = NULL;
        DWORD disposition = 0;
        if (RegCreateKeyExA(self, PORTS_SUBKEY, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            NULL, &ports, &disposition) != ERROR_SUCCESS)
            ports = NULL;
        if (RegCreateKeyExA(self, CONFIG_SUBKEY, 0, NULL, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, NULL, &config, NULL) != ERROR_SUCCESS)
            config = NULL;
        /* A Ports key made just now holds nothing to load. */
        if (ports != NULL && disposition != REG_CREATED_NEW_KEY)
            LoadPorts(ports);
        if (config != NULL)
            RegCloseKey(config);
        if (ports != NULL)
            RegCloseKey(ports);
    }
    if (self != NULL)
        RegCloseKey(self);
    if (monitors != NULL)
        RegCloseKey(monitors);

    if (monitor != NULL)
        FillTable(monitor);
    SweepSpoolDir();

    LeaveCriticalSection(&MonitorLock);

    WSADATA data;
    return WSAStartup(0x0101, &data) == 0;
}

/* A port handle must be a record that OpenPort handed out. */
static PortRecord *RecordOf(HANDLE port)
{
    if (port == NULL || port == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_INVALID_HANDLE);
    return (port == NULL || port == INVALID_HANDLE_VALUE) ? NULL : (PortRecord *)port;
}

BOOL WINAPI DispatchStartDocPort(HANDLE port, LPSTR printerName, DWORD jobId, DWORD level,
                                 LPBYTE docInfo)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    DWORD protocol;
    EnterCriticalSection(&MonitorLock);
    /* The open document's WritePort and EndDocPort follow record->protocol:
     * a refused second StartDocPort must not move them to another path,
     * even when the port was reconfigured in between. */
    if (record->flags & PORT_IN_DOC) {
        LeaveCriticalSection(&MonitorLock);
        return FALSE;
    }
    if (GetPortDword(record->name, "Protocol", &protocol) != 0)
        protocol = PROTOCOL_LPR_COUNTED;
    record->protocol = (LONG)protocol;
    LeaveCriticalSection(&MonitorLock);

    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledStartDocPort(record, printerName, jobId, level, docInfo);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedStartDocPort(record, printerName, jobId, level, docInfo);
    default:
        return TRUE; /* an unknown protocol accepts documents and sends nothing */
    }
}

BOOL WINAPI DispatchWritePort(HANDLE port, LPBYTE buffer, DWORD count, LPDWORD written)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledWritePort(record, buffer, count, written);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedWritePort(record, buffer, count, written);
    default:
        /* The port takes the bytes and drops them.  Reporting them taken
         * keeps a spooler from offering the same block again forever. */
        if (written != NULL)
            *written = count;
        return TRUE;
    }
}

BOOL WINAPI DispatchReadPort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledReadPort(record, buffer, size, read);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedReadPort(record, buffer, size, read);
    default:
        return TRUE;
    }
}

BOOL WINAPI DispatchEndDocPort(HANDLE port)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledEndDocPort(record);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedEndDocPort(record);
    default:
        return TRUE;
    }
}

BOOL WINAPI DispatchGetPrinterDataFromPort(HANDLE port, DWORD controlId, LPWSTR valueName,
                                           LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                           DWORD outSize, LPDWORD returned)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledGetPrinterDataFromPort(record, controlId, valueName, inBuffer, inSize,
                                             outBuffer, outSize, returned);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedGetPrinterDataFromPort(record, controlId, valueName, inBuffer, inSize,
                                              outBuffer, outSize, returned);
    default:
        return TRUE;
    }
}

BOOL WINAPI DispatchSetPortTimeOuts(HANDLE port, LPCOMMTIMEOUTS timeOuts, DWORD reserved)
{
    PortRecord *record = RecordOf(port);
    if (record == NULL)
        return FALSE;
    switch (record->protocol) {
    case PROTOCOL_LPR_COUNTED:
        return SpooledSetPortTimeOuts(record, timeOuts, reserved);
    case PROTOCOL_LPR_STREAMED:
    case PROTOCOL_RAW:
        return StreamedSetPortTimeOuts(record, timeOuts, reserved);
    default:
        return TRUE;
    }
}
