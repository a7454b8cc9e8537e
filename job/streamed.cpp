/*
 * The streamed job path (protocols 2 and 3).  Nothing is kept on disk: the
 * connection is made when the document starts (for streamed LPD with the
 * control file and the announcement of a data file of fixed huge size),
 * each block goes out as the spooler writes it, and the close ends the job.
 * No status text is shown but "Deleting..." at the end of a level-2 job.
 *
 *   StreamedStartDocPort    open the printer, then connect, retrying with
 *                           growing waits until connected or the job ends
 *   StreamedOpenAttempt     one connection attempt and the wait or hold after it
 *   StreamedWritePort       send a block on the connection
 *   StreamedEndDocPort      close the connection, report the job
 *   StreamedReadPort, StreamedGetPrinterDataFromPort, StreamedSetPortTimeOuts
 *                           fixed refusals
 */
#include "job/streamed.h"

#include "config/config.h"
#include "job/attempt.h"
#include "job/document.h"
#include "job/joblink.h"
#include "job/spooldir.h"
#include "lpd/lpd.h"
#include "monitor/monitor.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "transport/tcp.h"

#define PORT_SERVER_PORT_VALUE "SvrPort"
#define RAW_DEFAULT_PORT 9100 /* the usual raw printing port (JetDirect) */

/* The most bytes handed to one TcpWrite: its length is a signed 32-bit
 * count, a spooler's block is an unsigned one. */
#define STREAMED_MAX_PIECE 0x40000000u

/* One connection attempt, then whatever its error pair calls for; the
 * attempt outcome.  A failed attempt is closed before any wait or hold: a
 * server that takes one connection at a time would be blocked meanwhile. */
static LONG StreamedOpenAttempt(PortRecord *record, LONG wait)
{
    /* The port may have been reconfigured while the job waited. */
    BOOL settings = DocLoadPortSettings(record);
    if (record->protocol == PROTOCOL_RAW) {
        DWORD port = RAW_DEFAULT_PORT;
        EnterCriticalSection(&MonitorLock);
        if (GetPortDword(record->name, PORT_SERVER_PORT_VALUE, &port) != 0) {
            port = RAW_DEFAULT_PORT;
            settings = settings && StoreValueMissing();
        }
        LeaveCriticalSection(&MonitorLock);
        record->serverPort = port;
    }
    record->waitRounds = 0;
    if (settings) {
        /* Streamed LPD writes its control file, closes it and reads it
         * again while the server answers; held from its creation (see
         * DocGuardTempFile).  Without the guard the attempt's own open
         * reports the trouble. */
        if (record->protocol == PROTOCOL_LPR_STREAMED)
            DocGuardTempFile(record, SPOOL_CONTROL_SUFFIX, &record->controlGuard);
        OpenStreamedJob(record); /* the error pair alone tells the outcome */
    } else {
        /* Never to a default address or port: waited out like a network
         * failure, and read again at the next attempt. */
        record->errClass = ERR_CLASS_FAILED;
        record->errCode = ERR_CODE_SETTINGS;
    }

    int step = AttemptClassify(record->errClass, record->errCode);
    if (step != ATTEMPT_STEP_DONE) {
        DocCloseGuard(&record->controlGuard); /* CloseStreamedJob deletes the file */
        CloseStreamedJob(record);
    }
    switch (step) {
    case ATTEMPT_STEP_DELETED:
        return ATTEMPT_JOB_DELETED;
    case ATTEMPT_STEP_TIMED_OUT:
        return ATTEMPT_TIMED_OUT;
    case ATTEMPT_STEP_GIVE_UP:
        return ATTEMPT_GIVE_UP;
    case ATTEMPT_STEP_NETWORK_WAIT:
    case ATTEMPT_STEP_REFUSED_WAIT: {
        LONG result = SleepAndPoll(record, wait, JOB_TEXT_TRIES);
        if (result != WAIT_JOB_PAUSED)
            return AttemptWaitOutcome(result);
        return AttemptWhilePaused(record);
    }
    case ATTEMPT_STEP_SPOOL_HOLD:
    case ATTEMPT_STEP_OTHER_HOLD:
    case ATTEMPT_STEP_PAUSED:
        ControlJob(record, JOB_CONTROL_PAUSE);
        return AttemptWhilePaused(record);
    default:
        return ATTEMPT_DONE;
    }
}

BOOL StreamedStartDocPort(PortRecord *record, LPSTR printerName, DWORD jobId, DWORD level,
                          LPBYTE docInfo)
{
    if (!DocBegin(record, printerName, level))
        return FALSE;
    LPSTR docName = docInfo != NULL ? ((DOC_INFO_1A *)docInfo)->pDocName : NULL;
    if (record->printerName == NULL || docName == NULL ||
        !DocOpenPrinter(record, printerName)) {
        DocAbandon(record);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    record->jobId = jobId;
    DocLoadPortSettings(record);
    DocResetTransfer(record);
    if (record->protocol == PROTOCOL_LPR_STREAMED) {
        /* Only streamed LPD has a control file, and so names and a job
         * number; a raw job is its bytes alone. */
        record->serverPort = LPD_SERVER_PORT;
        DocLoadNames(record);
        ResolveSpoolDir(record->spoolDir);
        DocCopyName(record, docName);
        DocTakeJobNumber(record);
    }
    /* A job's first announcement carries the fixed count, unless this
     * port's server refused it before and took 0 (OpenStreamedJob forgets
     * that when the port's address or queue changed). */
    record->untilClose = record->untilCloseTaken;

    LONG wait = ATTEMPT_FIRST_WAIT;
    for (;;) {
        LONG outcome = StreamedOpenAttempt(record, wait);
        if (outcome == ATTEMPT_DONE) {
            if (record->socket != INVALID_SOCKET)
                record->handle = (HANDLE)record->socket;
            break;
        }
        if (!AttemptGoesOn(outcome))
            break;
        wait = AttemptNextWait(outcome, wait);
    }

    if (record->handle == INVALID_HANDLE_VALUE) {
        DocAbandon(record);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    EnterCriticalSection(&MonitorLock);
    record->flags |= PORT_IN_DOC;
    LeaveCriticalSection(&MonitorLock);
    return TRUE;
}

BOOL StreamedWritePort(PortRecord *record, LPBYTE buffer, DWORD count, LPDWORD written)
{
    if (written != NULL)
        *written = 0;
    if (record->handle == NULL || record->handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    /* A block beyond TcpWrite's signed count goes in pieces; a failed
     * piece reports the pieces before it as written.  A block of 0 bytes is
     * a failed send, as TcpWrite counts it. */
    DWORD total = 0;
    do {
        DWORD left = count - total;
        LONG piece = (LONG)(left > STREAMED_MAX_PIECE ? STREAMED_MAX_PIECE : left);
        DWORD moved = 0;
        if (TcpWrite(record, buffer + total, piece, &moved) != 0 || moved == 0) {
            if (written != NULL)
                *written = total;
            SetLastError(ERROR_NET_WRITE_FAULT);
            return FALSE;
        }
        total += moved;
    } while (total < count);
    /* A failed WritePort reports nothing written, yet part of its block
     * may have gone out, and the spooler then writes the whole block
     * again: the stream may hold bytes twice.  The failure's pair stays
     * for the rest of the document: a streamed LPD close then resets the
     * connection, so the server drops the job instead of printing it.  A
     * raw printer has nothing to drop: it prints what it got. */
    if (written != NULL)
        *written = total;
    return TRUE;
}

BOOL StreamedEndDocPort(PortRecord *record)
{
    if (!(record->flags & PORT_IN_DOC))
        return FALSE;
    /* A pair still set means a write failed in this document, or (set by
     * the close) the LPD server refused the data file at its end.  A
     * streamed LPD close then resets the connection, the server drops what
     * it got, and unless the job itself is gone it was not printed and
     * must be tried again from its start.  A raw printer prints every byte
     * as it arrives, and neither the orderly end nor a reset takes back
     * what it already has: a job tried again would print twice (once cut
     * short), so a raw job is reported sent with what went out. */
    DocCloseGuard(&record->controlGuard); /* CloseStreamedJob deletes the file */
    CloseStreamedJob(record);
    BOOL broken = record->protocol == PROTOCOL_LPR_STREAMED &&
                  record->errClass != ERR_CLASS_NONE && record->errClass != ERR_CLASS_DELETED;
    if (broken) {
        DocFinish(record, FALSE);
        SetLastError(ERROR_NET_WRITE_FAULT);
        return FALSE;
    }
    if (record->docLevel == 2)
        SetJobStatusTextRetry(record, JOB_TEXT_DELETING, JOB_TEXT_TRIES);
    DocFinish(record, TRUE);
    return TRUE;
}

BOOL StreamedReadPort(PortRecord *record, LPBYTE buffer, DWORD size, LPDWORD read)
{
    SetLastError(ERROR_INVALID_HANDLE); /* what the printer sends back is drained, not read */
    return FALSE;
}

BOOL StreamedGetPrinterDataFromPort(PortRecord *record, DWORD controlId, LPWSTR valueName,
                                    LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                    DWORD outSize, LPDWORD returned)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL StreamedSetPortTimeOuts(PortRecord *record, LPCOMMTIMEOUTS timeOuts, DWORD reserved)
{
    return FALSE;
}
