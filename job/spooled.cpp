/*
 * The spooled LPD job path (protocol 1).  An RFC 1179 job announces each
 * file's size before its bytes, so the job is collected in a temporary data
 * file while the spooler renders it and sent whole when the document ends.
 *
 *   SpooledStartDocPort     open the printer, gather the control file's
 *                           names, create the data file
 *   SpooledWritePort        append a block to the data file
 *   SpooledEndDocPort       send the job (retrying with status texts at
 *                           level 2), delete the temporary files, report
 *   SpooledSendAttempt      one submission, and the wait or hold after it
 *   SpooledReadPort, SpooledGetPrinterDataFromPort, SpooledSetPortTimeOuts
 *                           fixed refusals
 */
#include "job/spooled.h"

#include "job/attempt.h"
#include "job/document.h"
#include "job/joblink.h"
#include "job/spooldir.h"
#include "lpd/lpd.h"
#include "monitor/monitor.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "transport/tcp.h"

/* Status bits that make EndDocPort leave a job unsent: the user deleted it
 * while it was being spooled, or the spooler already gave up on it. */
#define SPOOLED_UNSENDABLE (JOB_STATUS_ERROR | JOB_STATUS_DELETING | JOB_STATUS_DELETED)

BOOL SpooledStartDocPort(PortRecord *record, LPSTR printerName, DWORD jobId, DWORD level,
                         LPBYTE docInfo)
{
    if (!DocBegin(record, printerName, level))
        return FALSE;
    LPSTR docName = docInfo != NULL ? ((DOC_INFO_1A *)docInfo)->pDocName : NULL;
    if (record->printerName == NULL || docName == NULL ||
        !DocOpenPrinter(record, printerName)) {
        DocAbandon(record);
        return FALSE;
    }
    record->jobId = jobId;
    DocLoadPortSettings(record);
    DocResetTransfer(record);
    record->serverPort = LPD_SERVER_PORT;
    DocLoadNames(record);
    ResolveSpoolDir(record->spoolDir);
    DocCopyName(record, docName);
    DocTakeJobNumber(record);

    CHAR path[DOC_TEMP_PATH_SIZE];
    if (DocTempPath(record, SPOOL_DATA_SUFFIX, path)) {
        /* OPEN_ALWAYS and a cut to length 0: a file left under the same
         * name by an earlier run must not lend its tail to this job. */
        HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE)
            SetEndOfFile(file);
        /* Held until EndDocPort deletes it: the file is closed while the
         * job waits to be sent again (see DocGuardTempFile). */
        if (file != INVALID_HANDLE_VALUE &&
            !DocGuardTempFile(record, SPOOL_DATA_SUFFIX, &record->dataGuard)) {
            DWORD error = GetLastError();
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            DeleteFileA(path);
            SetLastError(error);
        }
        record->handle = file;
    } else {
        SetLastError(ERROR_INVALID_NAME);
    }
    if (record->handle == INVALID_HANDLE_VALUE) {
        DocAbandon(record);
        return FALSE;
    }
    EnterCriticalSection(&MonitorLock);
    record->flags |= PORT_IN_DOC;
    LeaveCriticalSection(&MonitorLock);
    return TRUE;
}

BOOL SpooledWritePort(PortRecord *record, LPBYTE buffer, DWORD count, LPDWORD written)
{
    if (record->handle == NULL || record->handle == INVALID_HANDLE_VALUE) {
        if (written != NULL)
            *written = 0;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD moved = 0;
    BOOL ok = WriteFile(record->handle, buffer, count, &moved, NULL);
    if (written != NULL)
        *written = moved;
    return ok;
}

/* Wait the retry wait with the row's text on the job; the outcome of the
 * pause, or of the paused state when the user paused the job meanwhile. */
static LONG SpooledWait(PortRecord *record, LPCSTR text, LONG wait)
{
    if (!SetJobStatusTextRetry(record, text, JOB_TEXT_TRIES))
        return ATTEMPT_GIVE_UP;
    LONG result = SleepAndPoll(record, wait, JOB_TEXT_TRIES);
    if (result != WAIT_JOB_PAUSED)
        return AttemptWaitOutcome(result);
    if (!SetJobStatusTextRetry(record, JOB_TEXT_PAUSED, JOB_TEXT_TRIES))
        return ATTEMPT_GIVE_UP;
    return AttemptWhilePaused(record);
}

/* Pause the job with the row's text on it until the user resumes or
 * deletes it: failures that waiting alone will not mend.  The text goes on
 * first: whoever sees the job paused must see why, never the text of the
 * attempt that failed. */
static LONG SpooledHold(PortRecord *record, LPCSTR text)
{
    if (!SetJobStatusTextRetry(record, text, JOB_TEXT_TRIES))
        return ATTEMPT_GIVE_UP;
    ControlJob(record, JOB_CONTROL_PAUSE);
    return AttemptWhilePaused(record);
}

/* One submission of the whole job, then whatever its error pair calls
 * for; the attempt outcome. */
static LONG SpooledSendAttempt(PortRecord *record, LONG wait)
{
    /* The port may have been reconfigured while the job waited. */
    BOOL settings = DocLoadPortSettings(record);
    record->waitRounds = 0;
    if (!SetJobStatusTextRetry(record, JOB_TEXT_SENDING, JOB_TEXT_TRIES))
        return ATTEMPT_GIVE_UP;
    if (settings) {
        /* The control file is written, closed and read again within the
         * attempt; a guard that cannot be had leaves the attempt's own
         * open to report the trouble. */
        DocGuardTempFile(record, SPOOL_CONTROL_SUFFIX, &record->controlGuard);
        SubmitCountedJob(record); /* the error pair alone tells the outcome */
    } else {
        /* Never to a default address or queue: waited out like a network
         * failure, and read again at the next attempt. */
        record->errClass = ERR_CLASS_FAILED;
        record->errCode = ERR_CODE_SETTINGS;
    }

    switch (AttemptClassify(record->errClass, record->errCode)) {
    case ATTEMPT_STEP_DELETED:
        return ATTEMPT_JOB_DELETED;
    case ATTEMPT_STEP_TIMED_OUT:
        return ATTEMPT_TIMED_OUT;
    case ATTEMPT_STEP_GIVE_UP:
        return ATTEMPT_GIVE_UP;
    case ATTEMPT_STEP_NETWORK_WAIT:
        return SpooledWait(record, JOB_TEXT_NETWORK_ERROR, wait);
    case ATTEMPT_STEP_REFUSED_WAIT:
        /* The server is there but will not take the job now (queue
         * disabled, disk full): to the user it is still on its way. */
        return SpooledWait(record, JOB_TEXT_SENDING, wait);
    case ATTEMPT_STEP_SPOOL_HOLD:
        return SpooledHold(record, JOB_TEXT_SPOOL_ERROR);
    case ATTEMPT_STEP_OTHER_HOLD:
        return SpooledHold(record, JOB_TEXT_UNSPECIFIED_ERROR);
    case ATTEMPT_STEP_PAUSED:
        return SpooledHold(record, JOB_TEXT_PAUSED);
    default:
        return ATTEMPT_DONE;
    }
}

/* Level 2: the send loop with its status texts, unless the job was
 * deleted or failed while it was being spooled.  FALSE when the loop gave
 * up with the job unsent (the job link failed): that is no success. */
static BOOL SpooledSendWithRetries(PortRecord *record)
{
    DWORD status = 0;
    if (!ReadJobStatusRetry(record, &status, JOB_TEXT_TRIES))
        return FALSE;
    if (status & SPOOLED_UNSENDABLE)
        return TRUE;
    LONG wait = ATTEMPT_FIRST_WAIT;
    for (;;) {
        if (!SetJobStatusTextRetry(record, JOB_TEXT_SENDING, JOB_TEXT_TRIES))
            return FALSE;
        LONG outcome = SpooledSendAttempt(record, wait);
        if (!AttemptGoesOn(outcome))
            return outcome != ATTEMPT_GIVE_UP;
        wait = AttemptNextWait(outcome, wait);
    }
}

BOOL SpooledEndDocPort(PortRecord *record)
{
    if (!(record->flags & PORT_IN_DOC))
        return FALSE;
    FlushFileBuffers(record->handle);
    /* An empty document has nothing to print, and an LPD job announcing a
     * data file of 0 bytes is not empty to every server: LPRng takes the 0
     * as "until the connection closes" and never answers, so the job would
     * sit at "Sending..." until the user deletes it. */
    DWORD sizeHigh = 0;
    BOOL empty = GetFileSize(record->handle, &sizeHigh) == 0 && sizeHigh == 0;
    CloseHandle(record->handle);
    record->handle = INVALID_HANDLE_VALUE;

    BOOL sent = TRUE;
    if (record->docLevel == 2) {
        if (!empty)
            sent = SpooledSendWithRetries(record);
        /* A job whose status stopped answering because the spooler let it
         * go was deleted while the loop waited: nothing is left to send,
         * and its end is no failure. */
        if (!sent && JobLeftQueue(record))
            sent = TRUE;
        /* A job the loop gave up on stays queued, with the text that tells
         * why; only a job on its way out is told so. */
        if (sent)
            SetJobStatusTextRetry(record, JOB_TEXT_DELETING, JOB_TEXT_TRIES);
    } else if (record->docLevel == 1 && !empty) {
        /* A level-1 document has one submission and no status texts.  If
         * it fails, the job is not reported as sent to the printer: it stays
         * in the spooler's queue, which still holds its data, and the
         * failure is this call's result, instead of a lost job that looks
         * printed.  A job the user deleted meanwhile is no failure. */
        DocGuardTempFile(record, SPOOL_CONTROL_SUFFIX, &record->controlGuard);
        SubmitCountedJob(record);
        sent = record->errClass == ERR_CLASS_NONE || record->errClass == ERR_CLASS_DELETED;
    }

    CHAR path[DOC_TEMP_PATH_SIZE];
    DocCloseGuard(&record->controlGuard);
    if (DocTempPath(record, SPOOL_CONTROL_SUFFIX, path))
        DeleteFileA(path);
    DocCloseGuard(&record->dataGuard);
    if (DocTempPath(record, SPOOL_DATA_SUFFIX, path))
        DeleteFileA(path);

    DocFinish(record, sent);
    if (!sent) {
        SetLastError(ERROR_NET_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL SpooledReadPort(PortRecord *record, LPBYTE buffer, DWORD size, LPDWORD read)
{
    SetLastError(ERROR_INVALID_HANDLE); /* a network printer has nothing to read back */
    return FALSE;
}

BOOL SpooledGetPrinterDataFromPort(PortRecord *record, DWORD controlId, LPWSTR valueName,
                                   LPWSTR inBuffer, DWORD inSize, LPWSTR outBuffer,
                                   DWORD outSize, LPDWORD returned)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL SpooledSetPortTimeOuts(PortRecord *record, LPCOMMTIMEOUTS timeOuts, DWORD reserved)
{
    return FALSE;
}
