/*
 * The spooled LPD job path (protocol 1): the job is collected in a
 * temporary data file and sent with its exact size when the document ends.
 */
#ifndef OVNBR_JOB_SPOOLED_H
#define OVNBR_JOB_SPOOLED_H

#include "monitor/port.h"
#include "platform/printmon.h"
#include "platform/types.h"

BOOL SpooledStartDocPort(PortRecord *record, LPSTR printerName, DWORD jobId, DWORD level,
                         LPBYTE docInfo);
BOOL SpooledWritePort(PortRecord *record, LPBYTE buffer, DWORD count, LPDWORD written);
BOOL SpooledReadPort(PortRecord *record, LPBYTE buffer, DWORD size, LPDWORD read);
BOOL SpooledEndDocPort(PortRecord *record);
BOOL SpooledGetPrinterDataFromPort(PortRecord *record, DWORD controlId, LPWSTR valueName,
                                   LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                   DWORD outSize, LPDWORD returned);
BOOL SpooledSetPortTimeOuts(PortRecord *record, LPCOMMTIMEOUTS timeOuts, DWORD reserved);

#endif
