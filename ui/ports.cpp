/*
 * AddPort, ConfigurePort and DeletePort.
 *
 *   SameMonitorName (static)   the monitor-name comparison of AddPort
 *   RunSetupDialog (static)    the dialog with the caller's input attached
 *   AnyPrinterHasJobs (static) the queued-job check of DeletePort
 */
#include "ui/ports.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/dialog.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "platform/window.h"
#include "ui/resource.h"
#include "ui/setup.h"

#define PORT_QUEUE_VALUE "PrtQName"
#define PORT_PROTOCOL_VALUE "Protocol"
#define PORT_SERVER_PORT_VALUE "SvrPort"

/* Slack the queued-job check adds to the spooler's size. */
#define PRINTER_LIST_SLACK 8

/* Equal texts, ignoring the case of the letters A to Z only. */
static BOOL SameMonitorName(LPCSTR a, LPCSTR b)
{
    if (a == NULL || b == NULL)
        return FALSE;
    for (;; a++, b++) {
        CHAR x = *a;
        CHAR y = *b;
        if (x >= 'a' && x <= 'z')
            x = (CHAR)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (CHAR)(y - 'a' + 'A');
        if (x != y)
            return FALSE;
        if (x == '\0')
            return TRUE;
    }
}

/* Shows setup dialog `dialogId` for `data` with this thread's input
 * attached to that of the owner's thread; the dialog's result, and -1 with
 * the dialog's last error when it could not be shown. */
static INT_PTR RunSetupDialog(HWND owner, UINT dialogId, PortSetupData *data)
{
    DWORD self = GetCurrentThreadId();
    DWORD ownerThread = GetWindowThreadProcessId(owner, NULL);
    AttachThreadInput(self, ownerThread, TRUE); /* a failure changes nothing */
    INT_PTR result = DialogBoxParamA(MonitorInstance, MAKEINTRESOURCEA(dialogId), owner,
                                     PortSetupDialogProc, (LPARAM)data);
    DWORD dialogError = GetLastError();
    AttachThreadInput(self, ownerThread, FALSE);
    if (result == -1)
        SetLastError(dialogError);
    return result;
}

/* Adds a port of this monitor through the setup dialog. */
BOOL WINAPI AddPort(LPSTR serverName, HWND owner, LPSTR monitorName)
{
    CHAR ownName[PORTS_MONITOR_NAME_SIZE];
    LoadStringA(MonitorInstance, IDS_PORT_DESCRIPTION, ownName, sizeof ownName);
    if (!SameMonitorName(monitorName, ownName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    /* The dialog's own calls leave their codes in the thread's last error;
     * the caller's code is what a failed AddPort reports. */
    DWORD callerError = GetLastError();

    PortSetupData data = {};
    data.svrPort = SETUP_DEFAULT_SVR_PORT;
    data.protocol = PROTOCOL_LPR_COUNTED;
    data.serverName = serverName;
    data.mode = SETUP_MODE_ADD;
    INT_PTR result = RunSetupDialog(owner, IDD_PORT_SETUP_ADD, &data);
    if (result == 1)
        return TRUE;
    SetLastError(data.storeError != 0 ? data.storeError : callerError);
    return FALSE;
}

/* Keeps the store's error of a failed read in *error (the first one),
 * unless the value is simply missing, where the default stands in. */
static void NoteReadFailure(int result, DWORD *error)
{
    if (result != 0 && !StoreValueMissing() && *error == 0)
        *error = GetStoreError();
}

/* Shows the setup dialog with the port's stored settings; FALSE when the
 * dialog could not be shown, and with the store's error when it refused to
 * save them (the port then keeps its old settings).  A cancelled dialog is
 * no failure. */
BOOL WINAPI ConfigurePort(LPSTR serverName, HWND owner, LPSTR portName)
{
    PortSetupData data = {};
    LPCSTR name = portName != NULL ? portName : "";
    DWORD value = 0;
    DWORD readError = 0;

    EnterCriticalSection(&MonitorLock);
    int result = GetMonitorString(PORTS_SUBKEY, name, data.address);
    NoteReadFailure(result, &readError);
    result = GetPortString(name, PORT_QUEUE_VALUE, data.queueName);
    NoteReadFailure(result, &readError);
    result = GetPortDword(name, PORT_PROTOCOL_VALUE, &value);
    NoteReadFailure(result, &readError);
    data.protocol = result == 0 ? (LONG)value : PROTOCOL_LPR_COUNTED;
    result = GetPortDword(name, PORT_SERVER_PORT_VALUE, &value);
    NoteReadFailure(result, &readError);
    data.svrPort = result == 0 ? value : SETUP_DEFAULT_SVR_PORT;
    LeaveCriticalSection(&MonitorLock);
    /* A dialog showing defaults for settings that are stored would write
     * the defaults over them at a plain OK. */
    if (readError != 0) {
        SetLastError(readError);
        return FALSE;
    }

    StringCchCopyA(data.portName, sizeof data.portName, name);
    data.serverName = NULL;
    data.mode = SETUP_MODE_CONFIGURE;
    if (RunSetupDialog(owner, IDD_PORT_SETUP_CONFIGURE, &data) == -1) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (data.storeError != 0) {
        SetLastError(data.storeError);
        return FALSE;
    }
    return TRUE;
}

/* Outcomes of the queued-job check. */
#define JOBS_NONE 0
#define JOBS_QUEUED 1
#define JOBS_UNKNOWN (-1) /* the printer list could not be had: *error says why */

/* Times the list is asked for again when it grew between the size and
 * the enumeration. */
#define PRINTER_LIST_TRIES 3

/* Whether any local printer has a job queued.  A list that cannot be had
 * is JOBS_UNKNOWN, never "no jobs": DeletePort must not guess. */
static int AnyPrinterHasJobs(DWORD *error)
{
    DWORD needed = 0;
    DWORD returned = 0;
    if (EnumPrintersA(PRINTER_ENUM_LOCAL, NULL, 2, NULL, 0, &needed, &returned))
        return JOBS_NONE; /* no printers at all */
    DWORD status = GetLastError();
    for (int tries = 0; status == ERROR_INSUFFICIENT_BUFFER; tries++) {
        if (tries == PRINTER_LIST_TRIES)
            break;
        /* A size the slack would wrap around is no size a block can have. */
        if (needed > 0xFFFFFFFFu - PRINTER_LIST_SLACK) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return JOBS_UNKNOWN;
        }
        LPBYTE block = (LPBYTE)AllocZeroed(needed + PRINTER_LIST_SLACK);
        if (block == NULL) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return JOBS_UNKNOWN;
        }
        if (EnumPrintersA(PRINTER_ENUM_LOCAL, NULL, 2, block, needed, &needed, &returned)) {
            int jobs = JOBS_NONE;
            const PRINTER_INFO_2A *printers = (const PRINTER_INFO_2A *)block;
            for (DWORD i = 0; i < returned && jobs == JOBS_NONE; i++)
                if (printers[i].cJobs != 0)
                    jobs = JOBS_QUEUED;
            GlobalFree(block);
            return jobs;
        }
        status = GetLastError(); /* a grown list asks for a new size */
        GlobalFree(block);
    }
    *error = status;
    return JOBS_UNKNOWN;
}

/* Removes a port unless any local printer has jobs queued (or that cannot
 * be known), the port is open, or the store keeps it. */
BOOL WINAPI DeletePort(LPSTR serverName, HWND owner, LPSTR portName)
{
    /* The printer list's size query leaves its own code behind; a name
     * that is not in the list gives the caller its code back. */
    DWORD callerError = GetLastError();
    DWORD error = 0;
    switch (AnyPrinterHasJobs(&error)) {
    case JOBS_QUEUED:
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    case JOBS_UNKNOWN:
        SetLastError(error);
        return FALSE;
    default:
        break;
    }
    BOOL removed = FALSE;
    EnterCriticalSection(&MonitorLock);
    PortRecord *record = FindPortRecord(portName);
    if (record == NULL) {
        error = callerError;
    } else if (record->openCount > 0 || (record->flags & PORT_IN_DOC)) {
        /* The spooler's handle is the record itself, and a document
         * outlives ClosePort: its EndDocPort still comes on that handle. */
        error = ERROR_BUSY;
    } else if (DeleteMonitorValue(PORTS_SUBKEY, record->name) != 0 &&
               GetStoreError() != ERROR_FILE_NOT_FOUND) {
        /* The value under Ports is what loads the port at the next start:
         * while it stays, so does the port. */
        error = GetStoreError();
    } else {
        /* A settings key that cannot be deleted now loads nothing. */
        removed = RemovePortRecord(portName) == 1;
    }
    LeaveCriticalSection(&MonitorLock);
    if (!removed)
        SetLastError(error);
    return removed;
}
