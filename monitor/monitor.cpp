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

/* A registry read at start-up that fails is made once more: a port left
 * out of the list could be added again over its stored settings. */
#define START_READ_TRIES 2

/* One record per value under Ports, in enumeration order; ERROR_SUCCESS,
 * or the error of a read that failed twice (the ports before it are
 * loaded). */
static LONG LoadPorts(HKEY ports)
{
    for (DWORD index = 0;; index++) {
        CHAR name[PORT_VALUE_NAME_SIZE];
        LONG status = ERROR_SUCCESS;
        for (int tries = 0; tries < START_READ_TRIES; tries++) {
            DWORD nameSize = PORT_VALUE_NAME_SIZE;
            status = RegEnumValueA(ports, index, name, &nameSize, NULL, NULL, NULL, NULL);
            if (status == ERROR_SUCCESS || status == ERROR_NO_MORE_ITEMS ||
                status == ERROR_MORE_DATA)
                break;
        }
        /* The end, or a name longer than any port's: the loading ends. */
        if (status == ERROR_NO_MORE_ITEMS || status == ERROR_MORE_DATA)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS)
            return status;
        CreatePortRecord(name); /* a record without memory is skipped */
    }
}

/* RegOpenKeyExA with full access, made once more after a failure; a key
 * that does not exist is no failure to try again. */
static LONG OpenKeyAgain(HKEY parent, LPCSTR name, HKEY *key)
{
    LONG status = ERROR_SUCCESS;
    for (int tries = 0; tries < START_READ_TRIES; tries++) {
        status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, key);
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
            break;
    }
    if (status != ERROR_SUCCESS)
        *key = NULL;
    return status;
}

/* RegCreateKeyExA of a subkey, made once more after a failure. */
static LONG CreateKeyAgain(HKEY parent, LPCSTR name, HKEY *key, DWORD *disposition)
{
    LONG status = ERROR_SUCCESS;
    for (int tries = 0; tries < START_READ_TRIES && (tries == 0 || status != ERROR_SUCCESS);
         tries++)
        status = RegCreateKeyExA(parent, name, 0, NULL, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, NULL, key, disposition);
    if (status != ERROR_SUCCESS)
        *key = NULL;
    return status;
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
    /* Without the monitor's key it is not installed and has no ports. */
    LONG status = OpenKeyAgain(HKEY_LOCAL_MACHINE, MONITORS_KEY_PATH, &monitors);
    if (status == ERROR_SUCCESS)
        status = OpenKeyAgain(monitors, MONITOR_KEY_NAME, &self);
    if (status == ERROR_FILE_NOT_FOUND)
        status = ERROR_SUCCESS;
    if (self != NULL) {
        HKEY ports = NULL;
        HKEY config = NULL;
        DWORD disposition = 0;
        status = CreateKeyAgain(self, PORTS_SUBKEY, &ports, &disposition);
        if (RegCreateKeyExA(self, CONFIG_SUBKEY, 0, NULL, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, NULL, &config, NULL) != ERROR_SUCCESS)
            config = NULL;
        /* A Ports key made just now holds nothing to load. */
        if (ports != NULL && disposition != REG_CREATED_NEW_KEY)
            status = LoadPorts(ports);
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
    int network = WSAStartup(0x0101, &data);
    /* Ports that could not be read are reported as a failed start, as
     * Winsock's is: the monitor works with the ports it has.  The last
     * error tells the two apart: the registry's, or Winsock's own. */
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return FALSE;
    }
    if (network != 0) {
        SetLastError((DWORD)network);
        return FALSE;
    }
    return TRUE;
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
    if (GetPortDword(record->name, "Protocol", &protocol) != 0) {
        /* A stored protocol that cannot be read now is not protocol 1: the
         * job would go to the wrong place.  The spooler tries again. */
        if (!StoreValueMissing()) {
            DWORD error = GetStoreError();
            LeaveCriticalSection(&MonitorLock);
            SetLastError(error);
            return FALSE;
        }
        protocol = PROTOCOL_LPR_COUNTED;
    }
    record->protocol = (LONG)protocol;
    /* What a streamed LPD server was found to take holds while the port
     * stays on streamed LPD: a job by another protocol means its settings
     * changed. */
    if (record->protocol != PROTOCOL_LPR_STREAMED)
        record->untilCloseTaken = FALSE;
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
