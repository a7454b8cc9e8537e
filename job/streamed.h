/*
 * The streamed job path (protocols 2 and 3): the connection is opened
 * when the document starts and each block goes out as it is written.
 */
#ifndef OVNBR_JOB_STREAMED_H
#define OVNBR_JOB_STREAMED_H

#include "monitor/port.h"
#include "platform/printmon.h"
#include "platform/types.h"

BOOL StreamedStartDocPort(PortRecord *record, LPSTR printerName, DWORD jobId, DWORD level,
                         LPBYTE docInfo);
BOOL StreamedWritePort(PortRecord *record, LPBYTE buffer, DWORD count, LPDWORD written);
BOOL StreamedReadPort(PortRecord *record, LPBYTE buffer, DWORD size, LPDWORD read);
BOOL StreamedEndDocPort(PortRecord *record);
BOOL StreamedGetPrinterDataFromPort(PortRecord *record, DWORD controlId, LPWSTR valueName,
                                   LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                   DWORD outSize, LPDWORD returned);
BOOL StreamedSetPortTimeOuts(PortRecord *record, LPCOMMTIMEOUTS timeOuts, DWORD reserved);

#endif
