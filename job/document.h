/*
 * The steps that the spooled and the streamed job paths take alike at the
 * start and the end of a document.
 *
 *   DocBegin            keep the level and a copy of the printer name
 *   DocOpenPrinter      open the spooler's printer: 120 tries, 500 ms apart
 *   DocLoadPortSettings the port's address and LPD queue (under the lock)
 *   DocResetTransfer    the transmission fields of a new document
 *   DocLoadNames        this user's and this computer's names
 *   DocCopyName         the document name, cut whole-character to 259 bytes
 *   DocTakeJobNumber    the next LPD job number and the temporary file stem
 *   DocTempPath         spoolDir + tempStem + suffix
 *   DocGuardTempFile    hold a temporary file open against other processes'
 *                       deletion (creating it if missing)
 *   DocCloseGuard       let go of it, just before the document's own delete
 *   DocAbandon          undo a StartDocPort that failed
 *   DocFinish           report the job, close the printer, leave the document
 */
#ifndef OVNBR_JOB_DOCUMENT_H
#define OVNBR_JOB_DOCUMENT_H

#include "monitor/port.h"
#include "platform/types.h"

#define DOC_OPEN_PRINTER_TRIES 120  /* about a minute in all */
#define DOC_OPEN_PRINTER_PAUSE_MS 500
#define DOC_POLL_INTERVAL_MS 1000   /* between job-status polls of a transfer */
#define DOC_UNKNOWN_HOST "unknown"  /* the H line when the computer has no name */
#define DOC_DATA_FILE_TYPE "l"      /* RFC 1179 7.2: print file leaving control characters */
#define DOC_TEMP_PATH_SIZE (PORT_TEXT_SIZE + 16)

/* Steps 1 and 2 of StartDocPort: FALSE when the port is in a document
 * already (nothing is changed then); else the level, a copy of the printer
 * name (none without a name or memory), no printer and no handle. */
BOOL DocBegin(PortRecord *record, LPSTR printerName, DWORD level);

/* The printer by `printerName` into record->printer, each try under the
 * lock after a pause; TRUE once opened. */
BOOL DocOpenPrinter(PortRecord *record, LPSTR printerName);

/* address from the port's value under Ports (empty when missing) and
 * queueName from PrtQName, or the port name when that is missing or
 * empty.  FALSE when a value is there but could not be read: a default
 * must not stand in for it.  Takes MonitorLock itself. */
BOOL DocLoadPortSettings(PortRecord *record);

/* pollInterval, lastTick, the error pair, jobNumber, socket, sourcePort,
 * and the emptied hostName, dataFileName and controlFileName; dataFileType
 * "l".  serverPort is the caller's. */
void DocResetTransfer(PortRecord *record);

/* userName (empty when unknown) and hostName ("unknown" when unknown). */
void DocLoadNames(PortRecord *record);

/* docName := `name`, cut to the longest run of whole characters that fits
 * its 259 bytes, so that a double-byte character is never split. */
void DocCopyName(PortRecord *record, LPCSTR name);

/* jobNumber from the configuration store (under the lock) and tempStem
 * "OVNBR" + the number in three digits. */
void DocTakeJobNumber(PortRecord *record);

/* spoolDir + tempStem + `suffix` into `path` (DOC_TEMP_PATH_SIZE bytes);
 * FALSE when it does not fit, so that no file is made under a cut name. */
BOOL DocTempPath(const PortRecord *record, LPCSTR suffix, LPSTR path);

/* A document holds each of its temporary files open in a guard handle from
 * its creation until it deletes the file itself: every ovnbr process sweeps
 * the spool directory as it loads the monitor, and a counted job's files
 * are closed between its send attempts.  The guard reads, and shares
 * reading and writing, so the document's own opens (which share reading)
 * go through; it does not share deletion, so no other process deletes the
 * file while it is held.  A crashed process's guards go with it, and the
 * next sweep takes its files.
 *
 * DocGuardTempFile opens spoolDir + tempStem + `suffix` into *guard,
 * creating the file if missing, unless a guard is held already; TRUE when
 * held.  DocCloseGuard closes a held guard (NULL and INVALID_HANDLE_VALUE
 * are none) and leaves INVALID_HANDLE_VALUE. */
BOOL DocGuardTempFile(const PortRecord *record, LPCSTR suffix, HANDLE *guard);
void DocCloseGuard(HANDLE *guard);

/* A StartDocPort that failed: the printer closed if open, the name copy
 * freed, the guards closed; the thread's last error is kept as the failing
 * call left it. */
void DocAbandon(PortRecord *record);

/* The end of every EndDocPort: tell the spooler that the job went to the
 * printer when `sent` (under the lock), close the printer (outside it),
 * free the name copy, no handle, and leave the document (under it). */
void DocFinish(PortRecord *record, BOOL sent);

#endif
