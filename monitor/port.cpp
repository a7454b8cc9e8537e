/*
 * The port record and the port list; EnumPorts, OpenPort, ClosePort; the
 * heap helpers.
 *
 * A record is one zero-filled block: the PortRecord, then the port name
 * with its zero.  The record's address is the port handle the spooler
 * holds, so records are never moved or copied.
 */
#include "monitor/port.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "ui/resource.h"

PortRecord *PortList = NULL;
/* The last record of PortList, so that loading many ports does not walk the
 * list once per port; checked against the list before it is trusted. */
static PortRecord *PortListTail = NULL;

/* Port information texts are loaded into buffers of this size. */
#define PORT_INFO_TEXT_SIZE 260

/* A zero-filled fixed block from the global heap, or NULL. */
LPVOID AllocZeroed(DWORD bytes)
{
    return GlobalAlloc(GPTR, bytes);
}

/* A heap copy of `text` with its zero, or NULL for a NULL text or no memory. */
LPSTR DupString(LPCSTR text)
{
    if (text == NULL)
        return NULL;
    DWORD length = (DWORD)lstrlenA(text);
    LPSTR copy = (LPSTR)AllocZeroed(length + 1);
    if (copy != NULL)
        StringCchCopyA(copy, length + 1, text);
    return copy;
}

/* The first record whose name equals `name` ignoring case, or NULL. */
PortRecord *FindPortRecord(LPCSTR name)
{
    if (name == NULL)
        return NULL;
    for (PortRecord *record = PortList; record != NULL; record = record->next)
        if (lstrcmpiA(record->name, name) == 0)
            return record;
    return NULL;
}

/* A new record for `name`, appended at the tail; NULL when no memory. */
PortRecord *CreatePortRecord(LPCSTR name)
{
    if (name == NULL)
        return NULL;
    DWORD nameSize = (DWORD)lstrlenA(name) + 1;
    PortRecord *record = (PortRecord *)AllocZeroed((DWORD)sizeof(PortRecord) + nameSize);
    if (record == NULL)
        return NULL;
    record->name = (LPSTR)(record + 1);
    StringCchCopyA(record->name, nameSize, name);
    record->handle = INVALID_HANDLE_VALUE;
    record->dataGuard = INVALID_HANDLE_VALUE;
    record->controlGuard = INVALID_HANDLE_VALUE;
    /* No connection yet.  Zero would name a real socket on this platform. */
    record->socket = INVALID_SOCKET;

    if (PortList == NULL)
        PortListTail = NULL;
    PortRecord **link = PortListTail != NULL ? &PortListTail->next : &PortList;
    while (*link != NULL)
        link = &(*link)->next;
    *link = record;
    PortListTail = record;
    return record;
}

/* Unlinks and frees the record of `name` and deletes the port's registry
 * entries; 1 when a record was removed, 0 when none has that name. */
int RemovePortRecord(LPCSTR name)
{
    if (name == NULL)
        return 0;
    PortRecord *previous = NULL;
    PortRecord *record = PortList;
    while (record != NULL && lstrcmpiA(record->name, name) != 0) {
        previous = record;
        record = record->next;
    }
    if (record == NULL)
        return 0;
    if (previous == NULL)
        PortList = record->next;
    else
        previous->next = record->next;
    if (PortListTail == record)
        PortListTail = previous;

    /* The block goes last: `name` may be the record's own copy. */
    DeletePortKey(name);
    DeleteMonitorValue(PORTS_SUBKEY, name);
    GlobalFree(record);
    return 1;
}

/* Lists the ports at level 1 or 2 into the caller's buffer: structures from
 * the start, their texts placed downward from the buffer's end. */
BOOL WINAPI EnumPorts(LPSTR serverName, DWORD level, LPBYTE ports, DWORD bufferSize,
                      LPDWORD needed, LPDWORD returned)
{
    CHAR monitorName[PORT_INFO_TEXT_SIZE];
    CHAR description[PORT_INFO_TEXT_SIZE];
    monitorName[0] = '\0';
    description[0] = '\0';
    if (needed == NULL || returned == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level == 2) {
        LoadStringA(MonitorInstance, IDS_MONITOR_NAME, monitorName, PORT_INFO_TEXT_SIZE);
        LoadStringA(MonitorInstance, IDS_PORT_DESCRIPTION, description, PORT_INFO_TEXT_SIZE);
    }
    DWORD monitorLength = (DWORD)lstrlenA(monitorName);
    DWORD descriptionLength = (DWORD)lstrlenA(description);

    EnterCriticalSection(&MonitorLock);

    /* Summed in 64 bits: a wrapped 32-bit sum could pass the size check. */
    unsigned long long sum = 0;
    for (PortRecord *record = PortList; record != NULL; record = record->next) {
        DWORD nameLength = (DWORD)lstrlenA(record->name);
        if (level == 1)
            sum += sizeof(PORT_INFO_1A) + nameLength + 1;
        else if (level == 2)
            sum += sizeof(PORT_INFO_2A) + nameLength + monitorLength + descriptionLength + 3;
    }
    *needed = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)sum;
    if (sum > bufferSize || (ports == NULL && sum > 0)) {
        LeaveCriticalSection(&MonitorLock);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }

    *returned = 0;
    LPBYTE stringEnd = ports + bufferSize;
    DWORD index = 0;
    for (PortRecord *record = PortList; record != NULL; record = record->next, index++) {
        DWORD nameSize = (DWORD)lstrlenA(record->name) + 1;
        if (level == 1) {
            PORT_INFO_1A info;
            stringEnd -= nameSize;
            CopyMemory(stringEnd, record->name, nameSize);
            info.pName = (LPSTR)stringEnd;
            CopyMemory(ports + index * sizeof info, &info, sizeof info);
        } else if (level == 2) {
            PORT_INFO_2A info;
            stringEnd -= nameSize;
            CopyMemory(stringEnd, record->name, nameSize);
            info.pPortName = (LPSTR)stringEnd;
            stringEnd -= monitorLength + 1;
            CopyMemory(stringEnd, monitorName, monitorLength + 1);
            info.pMonitorName = (LPSTR)stringEnd;
            stringEnd -= descriptionLength + 1;
            CopyMemory(stringEnd, description, descriptionLength + 1);
            info.pDescription = (LPSTR)stringEnd;
            info.fPortType = PORT_TYPE_WRITE;
            info.Reserved = 0;
            CopyMemory(ports + index * sizeof info, &info, sizeof info);
        } else {
            LeaveCriticalSection(&MonitorLock);
            SetLastError(ERROR_INVALID_LEVEL);
            return FALSE;
        }
        (*returned)++;
    }
    LeaveCriticalSection(&MonitorLock);
    return TRUE;
}

/* Hands out the record of `portName` as the port handle.  The record is
 * counted open until ClosePort, so that DeletePort leaves it alone. */
BOOL WINAPI OpenPort(LPSTR portName, PHANDLE portHandle)
{
    if (portHandle == NULL)
        return FALSE;
    EnterCriticalSection(&MonitorLock);
    PortRecord *record = FindPortRecord(portName);
    if (record != NULL)
        record->openCount++;
    LeaveCriticalSection(&MonitorLock);
    if (record == NULL)
        return FALSE;
    *portHandle = (HANDLE)record;
    return TRUE;
}

/* Forgets the record's write handle (the document operations closed it;
 * an open document keeps it until its EndDocPort) and counts one handle
 * of it closed. */
BOOL WINAPI ClosePort(HANDLE portHandle)
{
    if (portHandle == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PortRecord *record = (PortRecord *)portHandle;
    EnterCriticalSection(&MonitorLock);
    /* A document's EndDocPort may still come on this handle: until then
     * the write handle is the open data file or connection it must close. */
    if (!(record->flags & PORT_IN_DOC))
        record->handle = INVALID_HANDLE_VALUE;
    if (record->openCount > 0)
        record->openCount--;
    LeaveCriticalSection(&MonitorLock);
    return TRUE;
}
