/*
 * The start and end steps of a document shared by the spooled and the
 * streamed job paths (see document.h).
 */
#include "job/document.h"

#include "config/config.h"
#include "job/spooldir.h"
#include "monitor/monitor.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "transport/tcp.h"

/* Value names of a port's subkey. */
#define PORT_QUEUE_VALUE "PrtQName"

#define JOB_NUMBER_TEXT_SIZE 8

BOOL DocBegin(PortRecord *record, LPSTR printerName, DWORD level)
{
    if (record->flags & PORT_IN_DOC)
        return FALSE;
    record->docLevel = level;
    record->printer = NULL;
    record->printerName = DupString(printerName);
    record->handle = INVALID_HANDLE_VALUE;
    return TRUE;
}

BOOL DocOpenPrinter(PortRecord *record, LPSTR printerName)
{
    /* The spooler may still be setting the printer up when the document
     * starts, so a refusal is tried again for about a minute. */
    BOOL opened = FALSE;
    for (int i = 0; i < DOC_OPEN_PRINTER_TRIES && !opened; i++) {
        Sleep(DOC_OPEN_PRINTER_PAUSE_MS);
        EnterCriticalSection(&MonitorLock);
        opened = OpenPrinterA(printerName, &record->printer, NULL) == TRUE;
        LeaveCriticalSection(&MonitorLock);
    }
    if (!opened)
        record->printer = NULL;
    Sleep(0);
    return opened;
}

BOOL DocLoadPortSettings(PortRecord *record)
{
    BOOL read = TRUE;
    EnterCriticalSection(&MonitorLock);
    if (GetMonitorString(PORTS_SUBKEY, record->name, record->address) != 0) {
        record->address[0] = '\0';
        read = read && StoreValueMissing();
    }
    if (GetPortString(record->name, PORT_QUEUE_VALUE, record->queueName) != 0) {
        record->queueName[0] = '\0';
        read = read && StoreValueMissing();
    }
    if (record->queueName[0] == '\0')
        StringCchCopyA(record->queueName, PORT_TEXT_SIZE, record->name);
    LeaveCriticalSection(&MonitorLock);
    return read;
}

void DocResetTransfer(PortRecord *record)
{
    record->pollInterval = DOC_POLL_INTERVAL_MS;
    record->lastTick = GetTickCount();
    record->errClass = ERR_CLASS_NONE;
    record->errCode = ERR_CODE_NONE;
    record->jobNumber = 0;
    record->socket = INVALID_SOCKET;
    record->sourcePort = SOURCE_PORT_HIGHEST;
    record->hostName[0] = '\0';
    record->dataFileName[0] = '\0';
    record->controlFileName[0] = '\0';
    StringCchCopyA(record->dataFileType, PORT_TEXT_SIZE, DOC_DATA_FILE_TYPE);
}

void DocLoadNames(PortRecord *record)
{
    DWORD size = PORT_TEXT_SIZE;
    if (GetUserNameA(record->userName, &size) != TRUE)
        record->userName[0] = '\0';
    record->userName[PORT_TEXT_SIZE - 1] = '\0';
    size = PORT_TEXT_SIZE;
    if (GetComputerNameA(record->hostName, &size) != TRUE)
        StringCchCopyA(record->hostName, PORT_TEXT_SIZE, DOC_UNKNOWN_HOST);
    record->hostName[PORT_TEXT_SIZE - 1] = '\0';
}

void DocCopyName(PortRecord *record, LPCSTR name)
{
    /* The control file's J and N lines use at most 131 bytes of it, but the
     * whole name is kept as far as it fits; a cut through a double-byte
     * character would leave a lead byte that swallows the next byte. */
    const DWORD limit = PORT_DOCNAME_SIZE - 1;
    DWORD length = 0;
    while (name[length] != '\0') {
        DWORD width =
            (IsDBCSLeadByteEx(CP_ACP, (BYTE)name[length]) && name[length + 1] != '\0') ? 2 : 1;
        if (length + width > limit)
            break;
        length += width;
    }
    CopyMemory(record->docName, name, length);
    record->docName[length] = '\0';
}

void DocTakeJobNumber(PortRecord *record)
{
    EnterCriticalSection(&MonitorLock);
    record->jobNumber = (LONG)NextJobNumber();
    LeaveCriticalSection(&MonitorLock);
    CHAR number[JOB_NUMBER_TEXT_SIZE];
    FormatJobNumber((DWORD)record->jobNumber, number, sizeof number);
    StringCchPrintfA(record->tempStem, PORT_TEXT_SIZE, "%s%s", SPOOL_FILE_PREFIX, number);
}

BOOL DocTempPath(const PortRecord *record, LPCSTR suffix, LPSTR path)
{
    return StringCchPrintfA(path, DOC_TEMP_PATH_SIZE, "%s%s%s", record->spoolDir,
                            record->tempStem, suffix) == S_OK;
}

BOOL DocGuardTempFile(const PortRecord *record, LPCSTR suffix, HANDLE *guard)
{
    if (*guard != NULL && *guard != INVALID_HANDLE_VALUE)
        return TRUE;
    CHAR path[DOC_TEMP_PATH_SIZE];
    *guard = INVALID_HANDLE_VALUE;
    if (!DocTempPath(record, suffix, path)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    *guard = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    return *guard != INVALID_HANDLE_VALUE;
}

void DocCloseGuard(HANDLE *guard)
{
    if (*guard != NULL && *guard != INVALID_HANDLE_VALUE)
        CloseHandle(*guard);
    *guard = INVALID_HANDLE_VALUE;
}

void DocAbandon(PortRecord *record)
{
    DWORD error = GetLastError();
    DocCloseGuard(&record->controlGuard);
    DocCloseGuard(&record->dataGuard);
    if (record->printer != NULL) {
        ClosePrinter(record->printer);
        record->printer = NULL;
    }
    if (record->printerName != NULL) {
        GlobalFree(record->printerName);
        record->printerName = NULL;
    }
    record->handle = INVALID_HANDLE_VALUE;
    SetLastError(error);
}

void DocFinish(PortRecord *record, BOOL sent)
{
    if (sent) {
        /* The record's own job id: the job that the spooler gave this
         * document, even if a status text went to another one. */
        EnterCriticalSection(&MonitorLock);
        SetJobA(record->printer, record->jobId, 0, NULL, JOB_CONTROL_SENT_TO_PRINTER);
        LeaveCriticalSection(&MonitorLock);
    }
    record->handle = INVALID_HANDLE_VALUE;
    ClosePrinter(record->printer);
    record->printer = NULL;
    if (record->printerName != NULL) {
        GlobalFree(record->printerName);
        record->printerName = NULL;
    }
    EnterCriticalSection(&MonitorLock);
    record->flags &= (BYTE)~PORT_IN_DOC;
    LeaveCriticalSection(&MonitorLock);
}
