/*
 * The test spooler's own winspool.drv: the spooler calls the monitor makes
 * (OpenPrinterA, ClosePrinter, GetJobA, SetJobA, EnumJobsA, EnumPrintersA,
 * EnumPortsA) answered from an in-memory model of printers and jobs, and
 * the host calls (TestSpool*) through which the test spooler sets the
 * scene and reads what the monitor did.
 *
 * Placed beside the test program and selected with
 * WINEDLLOVERRIDES="winspool.drv=n", it replaces Wine's spooler client for
 * the whole process.  One lock guards the model; no call blocks.
 */
#ifndef OVNBR_WINDOWS_TESTSPOOL_H
#define OVNBR_WINDOWS_TESTSPOOL_H

#include <windows.h>

#ifdef OVNBR_TESTSPOOL_BUILD
#define TESTSPOOL_API extern "C" __declspec(dllexport)
#else
#define TESTSPOOL_API extern "C" __declspec(dllimport)
#endif

typedef BOOL (WINAPI *TESTSPOOL_ENUM_PORTS)(LPSTR name, DWORD level, LPBYTE ports, DWORD size,
                                            LPDWORD needed, LPDWORD returned);

/* A local printer on `port`; FALSE when the name is taken or empty. */
TESTSPOOL_API BOOL TestSpoolAddPrinter(LPCSTR printerName, LPCSTR portName);
/* The monitor whose ports EnumPortsA lists after LPT1:, COM1:, FILE:. */
TESTSPOOL_API void TestSpoolAddMonitor(TESTSPOOL_ENUM_PORTS enumPorts);
/* A new job at the end of the printer's queue, status 0; its id (from 1),
 * or 0 when there is no such printer. */
TESTSPOOL_API DWORD TestSpoolSubmitJob(LPCSTR printerName, LPCSTR document, LPCSTR user);
/* Sets (set TRUE) or clears the status bits `bits` of a job. */
TESTSPOOL_API BOOL TestSpoolSetStatus(DWORD jobId, DWORD bits, BOOL set);
TESTSPOOL_API BOOL TestSpoolGetStatus(DWORD jobId, DWORD *status);
/* The next `count` OpenPrinterA calls fail with ERROR_INVALID_PRINTER_NAME. */
TESTSPOOL_API void TestSpoolRefuseOpen(int count);
TESTSPOOL_API int TestSpoolOpenRefusals(void); /* refusals made so far */
/* Status texts set through SetJobA level 2, oldest first (NULL clears
 * count as ""). */
TESTSPOOL_API int TestSpoolTextCount(DWORD jobId);
TESTSPOOL_API BOOL TestSpoolText(DWORD jobId, int index, LPSTR text, DWORD size);
/* Every job command received through SetJobA, accepted or not. */
TESTSPOOL_API int TestSpoolCommandCount(void);
TESTSPOOL_API BOOL TestSpoolCommand(int index, DWORD *jobId, DWORD *command, BOOL *accepted);
/* Printer handles not closed yet. */
TESTSPOOL_API int TestSpoolOpenPrinters(void);

#endif
