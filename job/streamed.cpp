/*
 * Not built yet: every operation refuses with ERROR_CALL_NOT_IMPLEMENTED so
 * that nothing can take a document as printed.
 */
#include "job/streamed.h"

#include "platform/kernel.h"

static BOOL NotYet(void)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL StreamedStartDocPort(PortRecord *, LPSTR, DWORD, DWORD, LPBYTE) { return NotYet(); }
BOOL StreamedWritePort(PortRecord *, LPBYTE, DWORD, LPDWORD written)
{
    if (written != NULL)
        *written = 0;
    return NotYet();
}
BOOL StreamedReadPort(PortRecord *, LPBYTE, DWORD, LPDWORD) { return NotYet(); }
BOOL StreamedEndDocPort(PortRecord *) { return NotYet(); }
BOOL StreamedGetPrinterDataFromPort(PortRecord *, DWORD, LPWSTR, LPWSTR, DWORD, LPWSTR, DWORD, LPDWORD)
{
    return NotYet();
}
BOOL StreamedSetPortTimeOuts(PortRecord *, LPCOMMTIMEOUTS, DWORD) { return NotYet(); }
