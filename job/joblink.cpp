/*
 * The job link to the spooler.
 *
 *   ReadJobInfo          the two-call read of a job at level 2
 *   RunPasses            the pass loop shared by the retrying forms
 *   ReadJobStatus[Retry], TestJobStatus[Retry], SetJobStatusText[Retry]
 *   ControlJob, FindPrintingJob, JobLeftQueue, RefreshQueueWindow
 *
 * Each spooler call is made under MonitorLock, one call per hold: other
 * spooler threads run ports of their own and need the lock between our
 * calls, which is also why the operations yield (Sleep(0)) at fixed points.
 */
#include "job/joblink.h"

#include "monitor/monitor.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "platform/window.h"

/* The job's information at level 2 in a block sized by the spooler's own
 * report, or NULL.  A reported size of 0 (no such job) or above 64 KiB is
 * refused before anything is allocated.  The caller frees the block. */
static JOB_INFO_2A *ReadJobInfo(PortRecord *port, DWORD jobId) {
    DWORD needed = 0;
    EnterCriticalSection(&MonitorLock);
    GetJobA(port->printer, jobId, 2, NULL, 0, &needed);
    LeaveCriticalSection(&MonitorLock);
    if (needed == 0 || needed > JOB_INFO_MAX_SIZE) return NULL;

    LPBYTE block = (LPBYTE)AllocZeroed(needed);
    if (block == NULL) return NULL;
    EnterCriticalSection(&MonitorLock);
    BOOL read = GetJobA(port->printer, jobId, 2, block, needed, &needed);
    LeaveCriticalSection(&MonitorLock);
    if (!read) {
        GlobalFree(block);
        return NULL;
    }
    return (JOB_INFO_2A *)block;
}

/* One single operation of a retrying form, on the job `jobId`. */
typedef BOOL (*JOB_OPERATION)(PortRecord *port, DWORD jobId, void *context);

/* Passes of `operation`: the record's job, then the printing job; after
 * `tries` failed passes (0: never) give up, pausing 200 ms between passes. */
static BOOL RunPasses(PortRecord *port, JOB_OPERATION operation, void *context, DWORD tries) {
    DWORD passes = 0;
    for (;;) {
        if (operation(port, port->jobId, context)) return TRUE;
        DWORD printing = FindPrintingJob(port);
        if (printing != 0 && operation(port, printing, context)) return TRUE;
        passes++;
        if (tries != 0 && passes >= tries) return FALSE;
        Sleep(JOB_LINK_RETRY_PAUSE_MS);
    }
}

/* One read of the job's status bits. */
BOOL ReadJobStatus(PortRecord *port, DWORD jobId, DWORD *status) {
    Sleep(0);
    JOB_INFO_2A *info = ReadJobInfo(port, jobId);
    if (info == NULL) return FALSE;
    *status = info->Status;
    GlobalFree(info);
    return TRUE;
}

static BOOL ReadStatusOperation(PortRecord *port, DWORD jobId, void *context) {
    return ReadJobStatus(port, jobId, (DWORD *)context);
}

/* The job's status bits, with the printing job standing in for a stale id. */
BOOL ReadJobStatusRetry(PortRecord *port, DWORD *status, DWORD tries) {
    return RunPasses(port, ReadStatusOperation, status, tries);
}

/* One read of the job, tested against *mask. */
BOOL TestJobStatus(PortRecord *port, DWORD jobId, DWORD *mask, BOOL *hit) {
    Sleep(0);
    JOB_INFO_2A *info = ReadJobInfo(port, jobId);
    if (info == NULL) return FALSE;
    if (info->Status & *mask) *hit = 1;
    *mask = info->Status;
    GlobalFree(info);
    return TRUE;
}

typedef struct TestArgs {
    DWORD *mask;
    BOOL *hit;
} TestArgs;

static BOOL TestStatusOperation(PortRecord *port, DWORD jobId, void *context) {
    TestArgs *args = (TestArgs *)context;
    return TestJobStatus(port, jobId, args->mask, args->hit);
}

/* TestJobStatus with the printing job standing in for a stale id. */
BOOL TestJobStatusRetry(PortRecord *port, DWORD *mask, BOOL *hit, DWORD tries) {
    TestArgs args = {mask, hit};
    return RunPasses(port, TestStatusOperation, &args, tries);
}

/* Replace the job's status text, keeping every other member as read. */
BOOL SetJobStatusText(PortRecord *port, LPCSTR text, DWORD jobId) {
    JOB_INFO_2A *info = ReadJobInfo(port, jobId);
    if (info == NULL) return FALSE;
    Sleep(0);

    /* The spooler takes its own copy; ours lives until SetJobA returns. */
    CHAR statusText[JOB_TEXT_SIZE];
    StringCchCopyA(statusText, sizeof statusText, text);
    info->pStatus = statusText;
    EnterCriticalSection(&MonitorLock);
    BOOL written = SetJobA(port->printer, jobId, 2, (LPBYTE)info, 0);
    LeaveCriticalSection(&MonitorLock);
    if (written) {
        RefreshQueueWindow(port);
        Sleep(0);
    }
    GlobalFree(info);
    return written;
}

static BOOL SetTextOperation(PortRecord *port, DWORD jobId, void *context) {
    return SetJobStatusText(port, (LPCSTR)context, jobId);
}

/* SetJobStatusText with the printing job standing in for a stale id. */
BOOL SetJobStatusTextRetry(PortRecord *port, LPCSTR text, DWORD tries) {
    return RunPasses(port, SetTextOperation, (void *)text, tries);
}

/* A job-control command: one try on the record's job, one on the printing
 * job; no further passes. */
BOOL ControlJob(PortRecord *port, DWORD command) {
    Sleep(0);
    EnterCriticalSection(&MonitorLock);
    BOOL done = SetJobA(port->printer, port->jobId, 0, NULL, command);
    LeaveCriticalSection(&MonitorLock);
    if (!done) {
        DWORD printing = FindPrintingJob(port);
        if (printing != 0) {
            EnterCriticalSection(&MonitorLock);
            done = SetJobA(port->printer, printing, 0, NULL, command);
            LeaveCriticalSection(&MonitorLock);
        }
    }
    RefreshQueueWindow(port);
    Sleep(0);
    return done;
}

/* Walk the queue one job per call, from position 0, until a job marked
 * printing turns up (its id) or the queue ends (0). */
DWORD FindPrintingJob(PortRecord *port) {
    for (DWORD position = 0;; position++) {
        Sleep(0);
        DWORD needed = 0;
        DWORD returned = 0;
        EnterCriticalSection(&MonitorLock);
        EnumJobsA(port->printer, position, 1, 2, NULL, 0, &needed, &returned);
        LeaveCriticalSection(&MonitorLock);
        if (needed == 0 || needed > JOB_INFO_MAX_SIZE) return 0;

        LPBYTE block = (LPBYTE)AllocZeroed(needed);
        if (block == NULL) return 0;
        EnterCriticalSection(&MonitorLock);
        BOOL listed = EnumJobsA(port->printer, position, 1, 2, block, needed, &needed, &returned);
        LeaveCriticalSection(&MonitorLock);
        if (!listed) {
            GlobalFree(block);
            return 0;
        }
        DWORD jobId = ((JOB_INFO_2A *)block)->JobId;
        GlobalFree(block);

        DWORD status;
        if (!ReadJobStatus(port, jobId, &status)) return 0;
        if (status & JOB_STATUS_PRINTING) return jobId;
    }
}

/* The spooler refuses a job id it no longer has with
 * ERROR_INVALID_PARAMETER; any other failure says nothing about the job. */
BOOL JobLeftQueue(PortRecord *port) {
    DWORD needed = 0;
    EnterCriticalSection(&MonitorLock);
    BOOL read = GetJobA(port->printer, port->jobId, 2, NULL, 0, &needed);
    DWORD error = read ? ERROR_SUCCESS : GetLastError();
    LeaveCriticalSection(&MonitorLock);
    return !read && error == ERROR_INVALID_PARAMETER;
}

/* Post F5 to the printer's queue window, found by its title. */
BOOL RefreshQueueWindow(PortRecord *port) {
    /* FindWindowA with no title at all would match any window. */
    if (port->printerName == NULL) return FALSE;
    HWND window = FindWindowA(NULL, port->printerName);
    if (window == NULL) {
        /* A title cut short could name another printer's window, so a
         * name too long for the title buffer is not looked up paused. */
        CHAR title[QUEUE_TITLE_SIZE];
        if (FAILED(StringCchPrintfA(title, sizeof title, "%s%s", port->printerName,
                                    QUEUE_PAUSED_SUFFIX)))
            return FALSE;
        window = FindWindowA(NULL, title);
    }
    if (window == NULL) return FALSE;
    PostMessageA(window, WM_KEYDOWN, VK_F5, 1);
    return TRUE;
}
