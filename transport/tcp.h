/*
 * The TCP transport: one connection per attempt from a reserved local port
 * (1023 down to 600), non-blocking sends and receives, and every wait done
 * in one-second rounds that first ask the spooler whether the job was
 * paused or deleted.
 *
 * Every failing step leaves its reason in the record's error pair
 * (errClass, errCode); the job paths read the pair to choose a status text,
 * a retry or a pause.
 */
#ifndef OVNBR_TRANSPORT_TCP_H
#define OVNBR_TRANSPORT_TCP_H

#include "monitor/port.h"
#include "platform/types.h"

/* errClass: what kind of outcome ended the operation. */
#define ERR_CLASS_NONE 0       /* no failure */
#define ERR_CLASS_FAILED 1     /* a step failed; errCode tells which */
#define ERR_CLASS_REFUSED 2    /* the LPD server refused */
#define ERR_CLASS_DELETED 3    /* the job was being deleted */
#define ERR_CLASS_WAIT_LIMIT 5 /* a wait used up its rounds */
#define ERR_CLASS_PAUSED 6     /* the job was paused */

/* errCode: which step. */
#define ERR_CODE_NONE 0
#define ERR_CODE_SETTINGS 1       /* the port's settings could not be read */
#define ERR_CODE_SOCKET 4         /* no TCP socket could be created */
#define ERR_CODE_CONNECT 5        /* a pending connect did not complete in its round */
#define ERR_CODE_RESOLVE 6        /* the printer's host name does not resolve */
#define ERR_CODE_SEND 10          /* send failed */
#define ERR_CODE_RECEIVE 11       /* receive failed, or the peer closed */
#define ERR_CODE_FILE_OPEN 20     /* a job file could not be opened */
#define ERR_CODE_FILE_WRITE 21    /* writing the control file failed */
#define ERR_CODE_FILE_READ 22     /* reading a file being sent failed */
#define ERR_CODE_FILE_TOO_LARGE 24 /* a job file of 2^31 bytes or more */
#define ERR_CODE_BAD_VALUE 30     /* a name too long for a protocol line, or one that
                                     would add a line to it */
#define ERR_CODE_LOCAL_NAME 40    /* this computer's host name is not available */
#define ERR_CODE_LOCAL_RESOLVE 41 /* this computer's host name does not resolve */
#define ERR_CODE_JOB_REFUSED 100  /* the server refused the receive-job command */
#define ERR_CODE_FILE_REFUSED 101 /* the server refused a file or its contents */
#define ERR_CODE_DELETED 120      /* the job was being deleted when a wait polled it */
#define ERR_CODE_PAUSED 130       /* the job was paused when a wait polled it */
#define ERR_CODE_WAIT_LIMIT 140   /* a send or receive used up its waitRounds */
#define ERR_CODE_JOB_STATUS 250   /* the job's status could not be read */

/* Results of the waits. */
#define WAIT_READY 1
#define WAIT_DONE 0
#define WAIT_SELECT_FAILED (-1)
#define WAIT_JOB_DELETED (-2)
#define WAIT_ROUNDS_USED (-3)
#define WAIT_JOB_PAUSED (-4)
#define WAIT_STATUS_UNREADABLE (-5)

#define SOURCE_PORT_HIGHEST 1023 /* the reserved range an LPD server trusts */
#define SOURCE_PORT_LOWEST 600

/* Sets sourcePort to the next connection's start from PortNum and stores
 * the port after it there, in one step under MonitorLock. */
void TakeSourcePort(PortRecord *record);
SOCKET TcpConnect(PortRecord *record);
LONG TcpSend(PortRecord *record, const BYTE *data, LONG length);
LONG TcpReceive(PortRecord *record, BYTE *buffer, LONG length);
LONG TcpSendAll(PortRecord *record, const BYTE *data, LONG length);
LONG TcpReceiveAll(PortRecord *record, BYTE *buffer, LONG length);
LONG TcpWrite(PortRecord *record, const BYTE *data, LONG length, LPDWORD written);
/* Waits at most `milliseconds` for the peer (one poll of the job, then one
 * select) and takes what one receive gives, up to `length` bytes: the
 * count, 0 when nothing came in time or the peer closed, -1 when the job
 * is paused, deleted or unreadable or the socket failed.  Leaves the error
 * pair as it was: it reads what a peer adds to an answer already taken. */
LONG TcpReceiveWithin(PortRecord *record, BYTE *buffer, LONG length, DWORD milliseconds);
LONG TcpClose(PortRecord *record);
LONG WaitWritable(PortRecord *record, LONG rounds);
LONG WaitReadable(PortRecord *record, LONG rounds);
LONG SleepAndPoll(PortRecord *record, LONG seconds, DWORD tries);

#endif
