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
 * attached to that of the owner's thread; the dialog's result. */
static INT_PTR RunSetupDialog(HWND owner, UINT dialogId, PortSetupData *data)
{
    DWORD self = GetCurrentThreadId();
    DWORD ownerThread = GetWindowThreadProcessId(owner, NULL);
    AttachThreadInput(self, ownerThread, TRUE); /* a failure changes nothing */
    INT_PTR result = DialogBoxParamA(MonitorInstance, MAKEINTRESOURCEA(dialogId), owner,
                                     PortSetupDialogProc, (LPARAM)data);
    AttachThreadInput(self, ownerThread, FALSE);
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
    SetLastError(callerError);
    return FALSE;
}

/* Shows the setup dialog with the port's stored settings. */
BOOL WINAPI ConfigurePort(LPSTR serverName, HWND owner, LPSTR portName)
{
    PortSetupData data = {};
    LPCSTR name = portName != NULL ? portName : "";
    DWORD value = 0;

    EnterCriticalSection(&MonitorLock);
    if (GetMonitorString(PORTS_SUBKEY, name, data.address) != 0)
        data.address[0] = '\0';
    if (GetPortString(name, PORT_QUEUE_VALUE, data.queueName) != 0)
        data.queueName[0] = '\0';
    data.protocol = GetPortDword(name, PORT_PROTOCOL_VALUE, &value) == 0 ? (LONG)value
                                                                          : PROTOCOL_LPR_COUNTED;
    data.svrPort =
        GetPortDword(name, PORT_SERVER_PORT_VALUE, &value) == 0 ? value : SETUP_DEFAULT_SVR_PORT;
    LeaveCriticalSection(&MonitorLock);

    StringCchCopyA(data.portName, sizeof data.portName, name);
    data.serverName = NULL;
    data.mode = SETUP_MODE_CONFIGURE;
    RunSetupDialog(owner, IDD_PORT_SETUP_CONFIGURE, &data);
    return TRUE;
}

/* TRUE when any local printer has a job queued.  A printer list that cannot
 * be had counts as no jobs, so that the deletion goes ahead. */
static BOOL AnyPrinterHasJobs(void)
{
    DWORD needed = 0;
    DWORD returned = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, NULL, 2, NULL, 0, &needed, &returned);
    /* A size the slack would wrap around is no size a block can have. */
    if (needed > 0xFFFFFFFFu - PRINTER_LIST_SLACK)
        return FALSE;
    LPBYTE block = (LPBYTE)AllocZeroed(needed + PRINTER_LIST_SLACK);
    if (block == NULL)
        return FALSE;
    BOOL jobs = FALSE;
    if (EnumPrintersA(PRINTER_ENUM_LOCAL, NULL, 2, block, needed, &needed, &returned)) {
        const PRINTER_INFO_2A *printers = (const PRINTER_INFO_2A *)block;
        for (DWORD i = 0; i < returned; i++) {
            if (printers[i].cJobs != 0) {
                jobs = TRUE;
                break;
            }
        }
    }
    GlobalFree(block);
    return jobs;
}

/* Removes a port unless any local printer has jobs queued. */
BOOL WINAPI DeletePort(LPSTR serverName, HWND owner, LPSTR portName)
{
    if (AnyPrinterHasJobs()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    EnterCriticalSection(&MonitorLock);
    int removed = RemovePortRecord(portName);
    LeaveCriticalSection(&MonitorLock);
    return removed == 1 ? TRUE : FALSE;
}
