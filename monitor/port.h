/*
 * The port record and the port list.
 *
 *   PortRecord        one configured port and its current document
 *   PortList          the list of records, in load and creation order
 *   FindPortRecord, CreatePortRecord, RemovePortRecord
 *   EnumPorts, OpenPort, ClosePort      (monitor table slots 0, 1, 7)
 *   AllocZeroed, DupString              heap helpers used everywhere
 *
 * The list operations expect the caller to hold MonitorLock.
 */
#ifndef OVNBR_MONITOR_PORT_H
#define OVNBR_MONITOR_PORT_H

#include "platform/printmon.h"
#include "platform/types.h"

#define PORT_IN_DOC 0x08 /* StartDocPort succeeded, EndDocPort not yet run */

#define PROTOCOL_LPR_COUNTED 1  /* LPD, data file collected and sent with its size */
#define PROTOCOL_LPR_STREAMED 2 /* LPD, data file streamed under a fixed huge size */
#define PROTOCOL_RAW 3          /* plain TCP to SvrPort */

#define PORT_TEXT_SIZE 256    /* every text field: 255 characters and the zero */
#define PORT_DOCNAME_SIZE 260 /* docName: 259 characters and the zero */

typedef struct PortRecord {
    struct PortRecord *next; /* next record of PortList; NULL at the tail */
    LPSTR name;              /* the port name, stored behind the record */
    HANDLE handle;           /* WritePort's target: protocol 1 the data file,
                                2 and 3 the socket; INVALID_HANDLE_VALUE if none */
    BYTE flags;              /* PORT_IN_DOC */
    LONG openCount;          /* OpenPort handles that ClosePort has not yet closed */
    LPSTR printerName;       /* DupString copy of StartDocPort's printer name */
    HANDLE printer;          /* spooler printer handle of the current document */
    HANDLE dataGuard;        /* the temporary data file and control file held */
    HANDLE controlGuard;     /* open (GuardJobFile); INVALID_HANDLE_VALUE if not */
    DWORD jobId;             /* spooler job id of the current document */
    DWORD docLevel;          /* StartDocPort's level (1 or 2) */
    LONG protocol;           /* Protocol value, read at each StartDocPort; 0 before */
    LONG waitSeconds;        /* one select round: seconds */
    LONG waitMicroseconds;   /* one select round: microseconds */
    LONG waitRounds;         /* most select rounds of the next send or receive; 0 = no limit */
    BOOL untilClose;         /* streamed LPD: this attempt announces its data file with 0
                                bytes, "until the close", since the server refused the
                                fixed count */
    BOOL untilCloseTaken;    /* streamed LPD: the port's server refused the fixed count and
                                then took 0, so the port's jobs start with 0; in memory
                                alone, for announcedAddress and announcedQueue */
    DWORD lastTick;          /* GetTickCount of the last job-status poll */
    DWORD pollInterval;      /* milliseconds between job-status polls (1000) */
    LONG errClass;           /* error pair: kind of the last transmission failure */
    LONG errCode;            /* error pair: step that failed */
    LONG jobNumber;          /* LPD job number 0..999 (SeqNum) */
    SOCKET socket;           /* the TCP connection; INVALID_SOCKET if none */
    DWORD serverPort;        /* destination TCP port: 515, or SvrPort (9100) */
    LONG sourcePort;         /* local port of the next bind (PortNum walk) */
    CHAR address[PORT_TEXT_SIZE];         /* host name or dotted address (Ports\<name>) */
    CHAR userName[PORT_TEXT_SIZE];        /* control file P line */
    CHAR queueName[PORT_TEXT_SIZE];       /* LPD queue (PrtQName, else the port name) */
    CHAR spoolDir[PORT_TEXT_SIZE];        /* temporary files' directory, ends in '\' */
    CHAR hostName[PORT_TEXT_SIZE];        /* this computer, H line and LPD file names */
    CHAR tempStem[PORT_TEXT_SIZE];        /* "OVNBR" + job number, e.g. OVNBR007 */
    CHAR dataFileName[PORT_TEXT_SIZE];    /* dfA<nnn><host> */
    CHAR controlFileName[PORT_TEXT_SIZE]; /* cfA<nnn><host> */
    CHAR dataFileType[PORT_TEXT_SIZE];    /* print command letter, "l" */
    CHAR docName[PORT_DOCNAME_SIZE];      /* document name */
    CHAR announcedAddress[PORT_TEXT_SIZE]; /* the address and queue that untilClose and */
    CHAR announcedQueue[PORT_TEXT_SIZE];   /* untilCloseTaken were learned from */
} PortRecord;

extern PortRecord *PortList;

PortRecord *FindPortRecord(LPCSTR name);
PortRecord *CreatePortRecord(LPCSTR name);
int RemovePortRecord(LPCSTR name);

BOOL WINAPI EnumPorts(LPSTR serverName, DWORD level, LPBYTE ports, DWORD bufferSize,
                      LPDWORD needed, LPDWORD returned);
BOOL WINAPI OpenPort(LPSTR portName, PHANDLE portHandle);
BOOL WINAPI ClosePort(HANDLE portHandle);

LPVOID AllocZeroed(DWORD bytes);
LPSTR DupString(LPCSTR text);

#endif
