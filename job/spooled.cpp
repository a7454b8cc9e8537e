/*
 * Not built yet: every operation refuses with ERROR_CALL_NOT_IMPLEMENTED so
 * that nothing can take a document as printed.
 */
#include "job/spooled.h"

#include "platform/kernel.h"

static BOOL NotYet(void)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL SpooledStartDocPort(PortRecord *, LPSTR, DWORD, DWORD, LPBYTE) { return NotYet(); }
BOOL SpooledWritePort(PortRecord *, LPBYTE, DWORD, LPDWORD written)
{
    if (written != NULL)
        *written = 0;
    return NotYet();
}
BOOL SpooledReadPort(PortRecord *, LPBYTE, DWORD, LPDWORD) { return NotYet(); }
BOOL SpooledEndDocPort(PortRecord *) { return NotYet(); }
BOOL SpooledGetPrinterDataFromPort(PortRecord *, DWORD, LPWSTR, LPWSTR, DWORD, LPWSTR, DWORD, LPDWORD)
{
    return NotYet();
}
BOOL SpooledSetPortTimeOuts(PortRecord *, LPCOMMTIMEOUTS, DWORD) { return NotYet(); }
