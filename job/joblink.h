/*
 * The job link: the monitor's channel back to the spooler's job of the
 * document open on a port.
 *
 *   ReadJobStatus, ReadJobStatusRetry             the job's status bits
 *   TestJobStatus, TestJobStatusRetry             status bits against a mask
 *   SetJobStatusText, SetJobStatusTextRetry       the text in the queue window
 *   ControlJob                                    a job-control command
 *   FindPrintingJob                               the fallback job
 *   JobLeftQueue                                  whether the spooler has let the job go
 *   RefreshQueueWindow                            make the queue window redraw
 *
 * Every operation uses the record's printer, jobId and printerName, valid
 * from a successful StartDocPort to its EndDocPort.  When the spooler no
 * longer knows the record's job, the first job of the queue marked
 * printing stands in for it; that id is never stored in the record.
 */
#ifndef OVNBR_JOB_JOBLINK_H
#define OVNBR_JOB_JOBLINK_H

#include "monitor/port.h"
#include "platform/spooler.h"
#include "platform/types.h"

/* Status texts shown in the printer's queue window. */
#define JOB_TEXT_SENDING "Sending..."
#define JOB_TEXT_NETWORK_ERROR "Cannot print(Network Error)"
#define JOB_TEXT_SPOOL_ERROR "Cannot print(Spool Error)"
#define JOB_TEXT_UNSPECIFIED_ERROR "Cannot print(Unspecified Error)"
#define JOB_TEXT_PAUSED "Paused"
#define JOB_TEXT_DELETING "Deleting..."

#define JOB_TEXT_TRIES 5             /* tries every caller gives the retrying forms */
#define JOB_LINK_RETRY_PAUSE_MS 200  /* pause between passes of the retrying forms */
#define JOB_INFO_MAX_SIZE 65536      /* largest job information block taken */
#define JOB_TEXT_SIZE 256            /* a status text: 255 characters and the zero */
#define QUEUE_TITLE_SIZE 256         /* the queue window's title */
#define QUEUE_PAUSED_SUFFIX " - Paused" /* title of a paused printer's queue window */

/* One read of the job's status bits by `jobId`; TRUE with *status. */
BOOL ReadJobStatus(PortRecord *port, DWORD jobId, DWORD *status);
/* Passes of ReadJobStatus with the record's job, then the printing job,
 * until one succeeds or `tries` passes failed (0: no limit). */
BOOL ReadJobStatusRetry(PortRecord *port, DWORD *status, DWORD tries);

/* One read of the job by `jobId`: *hit becomes 1 when a bit of *mask is set
 * in its status (else it is left alone), then *mask becomes the whole
 * status.  On failure neither changes. */
BOOL TestJobStatus(PortRecord *port, DWORD jobId, DWORD *mask, BOOL *hit);
BOOL TestJobStatusRetry(PortRecord *port, DWORD *mask, BOOL *hit, DWORD tries);

/* Replace the job's status text (cut to 255 characters); the queue window
 * is refreshed after a successful write. */
BOOL SetJobStatusText(PortRecord *port, LPCSTR text, DWORD jobId);
BOOL SetJobStatusTextRetry(PortRecord *port, LPCSTR text, DWORD tries);

/* Send a job-control command to the record's job, or failing that to the
 * printing job; the queue window is refreshed whatever the outcome. */
BOOL ControlJob(PortRecord *port, DWORD command);

/* The id of the first job in the printer's queue with JOB_STATUS_PRINTING,
 * or 0. */
DWORD FindPrintingJob(PortRecord *port);

/* TRUE when the spooler says it has no job by the record's id: the job
 * left the queue (deleted and gone).  FALSE while it has the job, and when
 * it cannot say. */
BOOL JobLeftQueue(PortRecord *port);

/* Post F5 to the printer's queue window (titled with the printer's name,
 * or with " - Paused" after it); FALSE when no such window exists. */
BOOL RefreshQueueWindow(PortRecord *port);

#endif
