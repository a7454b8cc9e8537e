#ifdef _WIN32
#include "platform/win32/spooler.h"
#else
/*
 * The print spooler: the client calls a monitor makes (printers, jobs,
 * ports), and the host's control of an in-process stand-in spooler.
 *
 * Conventions of the client calls, as on Windows: a call without a buffer
 * (or with one too small) fails with ERROR_INSUFFICIENT_BUFFER and reports
 * the bytes needed; the texts of the returned structures are placed in the
 * caller's buffer after the structures.  Every call first asks fault
 * injection under its Windows name; GetJobA, EnumJobsA, EnumPrintersA and
 * EnumPortsA also let a value fault replace the needed size they report.
 */
#ifndef OVNBR_PLATFORM_SPOOLER_H
#define OVNBR_PLATFORM_SPOOLER_H

#include "platform/clock.h"
#include "platform/printmon.h"
#include "platform/types.h"

#ifndef OVNBR_SYSTEMTIME_DEFINED
#define OVNBR_SYSTEMTIME_DEFINED
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
#endif

/* Job status bits. */
#define JOB_STATUS_PAUSED 0x00000001u
#define JOB_STATUS_ERROR 0x00000002u
#define JOB_STATUS_DELETING 0x00000004u
#define JOB_STATUS_SPOOLING 0x00000008u
#define JOB_STATUS_PRINTING 0x00000010u
#define JOB_STATUS_OFFLINE 0x00000020u
#define JOB_STATUS_PAPEROUT 0x00000040u
#define JOB_STATUS_PRINTED 0x00000080u
#define JOB_STATUS_DELETED 0x00000100u
#define JOB_STATUS_BLOCKED_DEVQ 0x00000200u
#define JOB_STATUS_USER_INTERVENTION 0x00000400u
#define JOB_STATUS_RESTART 0x00000800u

/* Job-control commands of SetJobA. */
#define JOB_CONTROL_PAUSE 1
#define JOB_CONTROL_RESUME 2
#define JOB_CONTROL_CANCEL 3
#define JOB_CONTROL_RESTART 4
#define JOB_CONTROL_DELETE 5
#define JOB_CONTROL_SENT_TO_PRINTER 6

#define PRINTER_ENUM_DEFAULT 0x00000001u
#define PRINTER_ENUM_LOCAL 0x00000002u
#define PRINTER_ENUM_CONNECTIONS 0x00000004u
#define PRINTER_ENUM_NAME 0x00000008u
#define PRINTER_ENUM_REMOTE 0x00000010u
#define PRINTER_ENUM_SHARED 0x00000020u
#define PRINTER_ENUM_NETWORK 0x00000040u

#define PRINTER_ATTRIBUTE_LOCAL 0x00000040u

typedef struct _JOB_INFO_2A {
    DWORD JobId;
    LPSTR pPrinterName;
    LPSTR pMachineName;
    LPSTR pUserName;
    LPSTR pDocument;
    LPSTR pNotifyName;
    LPSTR pDatatype;
    LPSTR pPrintProcessor;
    LPSTR pParameters;
    LPSTR pDriverName;
    LPVOID pDevMode;
    LPSTR pStatus; /* the status text a monitor sets; NULL when there is none */
    LPVOID pSecurityDescriptor;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD TotalPages;
    DWORD Size;
    SYSTEMTIME Submitted;
    DWORD Time;
    DWORD PagesPrinted;
} JOB_INFO_2A, *PJOB_INFO_2A, *LPJOB_INFO_2A;

typedef struct _PRINTER_INFO_2A {
    LPSTR pServerName;
    LPSTR pPrinterName;
    LPSTR pShareName;
    LPSTR pPortName;
    LPSTR pDriverName;
    LPSTR pComment;
    LPSTR pLocation;
    LPVOID pDevMode;
    LPSTR pSepFile;
    LPSTR pPrintProcessor;
    LPSTR pDatatype;
    LPSTR pParameters;
    LPVOID pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs; /* jobs in the printer's queue */
    DWORD AveragePPM;
} PRINTER_INFO_2A, *PPRINTER_INFO_2A, *LPPRINTER_INFO_2A;

/* ---- client side ---- */

/* `defaults` is accepted and ignored (the monitor passes NULL). */
BOOL WINAPI OpenPrinterA(LPSTR printerName, LPHANDLE printer, LPVOID defaults);
BOOL WINAPI ClosePrinter(HANDLE printer);
/* Level 2 only; an unknown job fails with ERROR_INVALID_PARAMETER and a
 * needed size of 0. */
BOOL WINAPI GetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD size,
                    LPDWORD needed);
/* Level 0: `command` only.  Level 2: the job's status text becomes
 * pStatus (NULL clears it), the other members are ignored, and a non-zero
 * `command` is carried out as well. */
BOOL WINAPI SetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD command);
/* The jobs at queue positions firstJob .. firstJob+noJobs-1 (from 0), level
 * 2; past the end of the queue: TRUE, none returned, 0 bytes needed. */
BOOL WINAPI EnumJobsA(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, LPBYTE jobs,
                      DWORD size, LPDWORD needed, LPDWORD returned);
/* PRINTER_ENUM_LOCAL at level 2; other sets of printers are empty. */
BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE printers, DWORD size,
                          LPDWORD needed, LPDWORD returned);
/* Level 1: LPT1:, COM1:, FILE:, then the ports of every monitor the host
 * added, as each monitor's EnumPorts lists them.  Also reachable as
 * GetProcAddress(LoadLibraryA("SPOOLSS.DLL"), "EnumPortsA"). */
BOOL WINAPI EnumPortsA(LPSTR serverName, DWORD level, LPBYTE ports, DWORD size,
                       LPDWORD needed, LPDWORD returned);

/* ---- host side ---- */

/* On a persistent machine (machine.h) the printers and the queued jobs are
 * the machine's: every process on the root sees and changes the same ones
 * (ROOT/spooler.queue), job ids are unique per root, and a queued job whose
 * owner process ended is dropped by the next call that sees it.  Handles,
 * monitors, the command log and the log of status texts stay per process,
 * and so does a job of this process that left its queue.  A user who may
 * only read the root sees the queue but cannot change it. */

/* Forget every printer, job, monitor, handle, scheduled change and logged
 * command, restart job ids at 1 (on a persistent machine: forget this
 * process's view of the machine's queue, which stays), and register the built-in module
 * "SPOOLSS.DLL" (again, replacing any module of that name). */
void PlatSpoolerReset(void);

/* A local printer on `port`; FALSE when the name is taken or empty. */
BOOL PlatSpoolerAddPrinter(LPCSTR printerName, LPCSTR portName);
/* A monitor whose ports EnumPortsA lists (its pfnEnumPorts is called at
 * level 1, without the spooler's lock held).  The table must outlive its
 * registration. */
BOOL PlatSpoolerAddMonitor(LPMONITOR monitor);

/* A new job at the end of the printer's queue, status 0; its id (ids count
 * from 1), or 0 when there is no such printer.  On a persistent machine the
 * job is stored in the machine's queue before its id is returned, and an id
 * is never given twice on one root; 0, with the reason as the diagnostic,
 * when the queue cannot be read or the job cannot be stored. */
DWORD PlatSpoolerSubmitJob(LPCSTR printerName, LPCSTR document, LPCSTR user);

/* What the user and the print processor do to a job.  FALSE for an id that
 * is not in a queue. */
BOOL PlatSpoolerPauseJob(DWORD jobId);    /* sets JOB_STATUS_PAUSED */
BOOL PlatSpoolerResumeJob(DWORD jobId);   /* clears JOB_STATUS_PAUSED */
BOOL PlatSpoolerDeleteJob(DWORD jobId);   /* sets JOB_STATUS_DELETING; it stays queued */
BOOL PlatSpoolerMarkPrinting(DWORD jobId); /* sets JOB_STATUS_PRINTING */
BOOL PlatSpoolerRemoveJob(DWORD jobId);   /* takes it out of the queue now */
BOOL PlatSpoolerSetJobStatus(DWORD jobId, DWORD status); /* replaces all bits */
BOOL PlatSpoolerSetJobStatusText(DWORD jobId, LPCSTR text); /* NULL clears it */

/* Reading a job, also after it left the queue (a job sent to the printer
 * or removed is kept until the next reset).  FALSE for an unknown id. */
typedef struct _PLAT_SPOOL_JOB {
    DWORD jobId;
    BOOL queued;    /* still in its printer's queue */
    DWORD position; /* 1-based queue position while queued */
    DWORD status;   /* JOB_STATUS_* bits */
    CHAR printerName[256];
    CHAR document[256];
    CHAR statusText[256]; /* "" when none */
    int textsSet;         /* status texts set through SetJobA so far in this process */
    CHAR portName[256];   /* the printer's port when the job was submitted */
    CHAR userName[256];
    DWORD ownerPid;       /* the process that submitted the job */
    long long submitted;  /* seconds since 1970 */
    long long changed;    /* seconds since 1970 of the last change */
} PLAT_SPOOL_JOB;
BOOL PlatSpoolerGetJob(DWORD jobId, PLAT_SPOOL_JOB *job);
/* The queued jobs of every printer, in queue order (ids ascending): copies
 * up to `max` into `out` and returns the count of all, or -1 when the
 * queue could not be read (PlatLastDiagnostic says why). */
int PlatSpoolerListJobs(PLAT_SPOOL_JOB *out, int max);
/* The index-th status text set through SetJobA for the job (oldest first),
 * into `text`; FALSE when there is none. */
BOOL PlatSpoolerJobText(DWORD jobId, int index, LPSTR text, DWORD size);

/* The commands received through SetJobA (level 0 or a level-2 call with a
 * command), oldest first, including refused ones. */
typedef struct _PLAT_SPOOL_COMMAND {
    DWORD jobId;   /* as the caller gave it */
    DWORD command; /* JOB_CONTROL_* */
    BOOL accepted; /* what SetJobA answered */
} PLAT_SPOOL_COMMAND;
/* Copies up to `max` into `out`; the count of all commands logged. */
int PlatSpoolerCommands(PLAT_SPOOL_COMMAND *out, int max);
/* How many times `command` was accepted for `jobId`. */
int PlatSpoolerCommandCount(DWORD jobId, DWORD command);

/* A change made to a job when the platform clock reaches `at`
 * (PlatClockNow's scale: for "at 5 s from now", PlatClockNow() + 5000). */
#define PLAT_SPOOL_PAUSE 1
#define PLAT_SPOOL_RESUME 2
#define PLAT_SPOOL_DELETE 3   /* as PlatSpoolerDeleteJob */
#define PLAT_SPOOL_REMOVE 4   /* as PlatSpoolerRemoveJob */
#define PLAT_SPOOL_PRINTING 5 /* as PlatSpoolerMarkPrinting */
/* A timer id, or 0 when the change cannot be scheduled. */
int PlatSpoolerSchedule(PLAT_MS at, DWORD jobId, int change);

/* The printer's queue window, titled with its name, or with its name
 * followed by " - Paused" (PlatCreateWindow; what the monitor posts to it
 * is read with PlatWindowPosted). */
HWND PlatSpoolerOpenQueueWindow(LPCSTR printerName, BOOL paused);

/* Printer handles not yet closed (for leak checks). */
int PlatOpenPrinterCount(void);

#endif
#endif /* _WIN32 */
