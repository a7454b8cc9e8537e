/*
 * What one attempt of a job path ended with, and what the loop around it
 * does next.  The spooled path (one send attempt per round of its send
 * loop) and the streamed path (one connection attempt per round of its
 * connect loop) share all of it:
 *
 *   ATTEMPT_*              the outcome of one attempt
 *   AttemptNextWait        the retry wait for the next attempt: 3, 6, 12, 24, 3 ...
 *   AttemptClassify        what the error pair of an attempt calls for
 *   AttemptWaitStep        the outcome of a retry wait (SleepAndPoll's result)
 *   AttemptWhilePaused     wait, once a second, until a held job is resumed
 */
#ifndef OVNBR_JOB_ATTEMPT_H
#define OVNBR_JOB_ATTEMPT_H

#include "job/joblink.h"
#include "monitor/port.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/types.h"
#include "transport/tcp.h"

/* Outcomes of one attempt. */
#define ATTEMPT_DONE 0        /* sent (spooled) or connected (streamed): the loop ends */
#define ATTEMPT_RETRY 1       /* the pause after a failure ran its full length */
#define ATTEMPT_RESUMED 2     /* the job was held or paused and the user resumed it */
#define ATTEMPT_JOB_DELETED 3 /* the job is being deleted: the loop ends */
#define ATTEMPT_TIMED_OUT 4   /* the server did not answer within its rounds */
#define ATTEMPT_GIVE_UP (-1)  /* the job link failed: the loop ends */

/* Retry waits in seconds: doubled after each full pause, and back to the
 * first after the longest, after a resumed job or after a timed-out
 * transfer, whose next attempt should not wait long. */
#define ATTEMPT_FIRST_WAIT 3
#define ATTEMPT_LONGEST_WAIT 24

/* A paused job is looked at again after this many milliseconds. */
#define ATTEMPT_PAUSED_POLL_MS 1000

/* Whether the outcome lets the loop make another attempt. */
static inline BOOL AttemptGoesOn(LONG outcome)
{
    return outcome == ATTEMPT_RETRY || outcome == ATTEMPT_RESUMED ||
           outcome == ATTEMPT_TIMED_OUT;
}

/* The retry wait of the attempt after one that ended with `outcome`; the
 * wait of the last attempt for outcomes that end the loop. */
static inline LONG AttemptNextWait(LONG outcome, LONG wait)
{
    switch (outcome) {
    case ATTEMPT_RETRY:
        wait *= 2;
        return wait > ATTEMPT_LONGEST_WAIT ? ATTEMPT_FIRST_WAIT : wait;
    case ATTEMPT_RESUMED:
    case ATTEMPT_TIMED_OUT:
        return ATTEMPT_FIRST_WAIT;
    default:
        return wait;
    }
}

/* What the error pair left by one attempt calls for. */
#define ATTEMPT_STEP_DONE 0         /* sent or connected (class 0, or one not named below) */
#define ATTEMPT_STEP_DELETED 1      /* class 3: the job is being deleted */
#define ATTEMPT_STEP_TIMED_OUT 2    /* class 5: the server did not answer in time */
#define ATTEMPT_STEP_GIVE_UP 3      /* class 1, code 250: the job could not be read */
#define ATTEMPT_STEP_NETWORK_WAIT 4 /* a network failure: wait the retry wait */
#define ATTEMPT_STEP_REFUSED_WAIT 5 /* class 2, refused by the server: wait likewise */
#define ATTEMPT_STEP_SPOOL_HOLD 6   /* the temporary job files failed: hold the job */
#define ATTEMPT_STEP_OTHER_HOLD 7   /* any other failure: hold the job */
#define ATTEMPT_STEP_PAUSED 8       /* class 6: the job was paused during the transfer */

/* The first matching row of the classification decides; the order matters
 * (code 250 is class 1 but ends the job rather than holding it). */
static inline int AttemptClassify(LONG errClass, LONG errCode)
{
    switch (errClass) {
    case ERR_CLASS_DELETED:
        return ATTEMPT_STEP_DELETED;
    case ERR_CLASS_WAIT_LIMIT:
        return ATTEMPT_STEP_TIMED_OUT;
    case ERR_CLASS_FAILED:
        if (errCode == ERR_CODE_JOB_STATUS)
            return ATTEMPT_STEP_GIVE_UP;
        /* Codes 1 to 6 and 10 to 12 are the connection's steps (some of
         * them never set today; 1 is the port's settings, unreadable just
         * now), 40 and 41 the local host name: all of them may pass by
         * themselves, so they are waited out and retried. */
        if ((errCode >= 1 && errCode <= ERR_CODE_RESOLVE) ||
            (errCode >= ERR_CODE_SEND && errCode <= ERR_CODE_RECEIVE + 1) ||
            errCode == ERR_CODE_LOCAL_NAME || errCode == ERR_CODE_LOCAL_RESOLVE)
            return ATTEMPT_STEP_NETWORK_WAIT;
        if (errCode >= ERR_CODE_FILE_OPEN && errCode <= ERR_CODE_FILE_READ)
            return ATTEMPT_STEP_SPOOL_HOLD;
        return ATTEMPT_STEP_OTHER_HOLD;
    case ERR_CLASS_REFUSED:
        return ATTEMPT_STEP_REFUSED_WAIT;
    case ERR_CLASS_PAUSED:
        return ATTEMPT_STEP_PAUSED;
    default:
        return ATTEMPT_STEP_DONE;
    }
}

/* The outcome of a retry wait, from SleepAndPoll's result; WAIT_JOB_PAUSED
 * is left to the caller, which then waits while the job is paused. */
static inline LONG AttemptWaitOutcome(LONG waitResult)
{
    switch (waitResult) {
    case WAIT_DONE:
        return ATTEMPT_RETRY;
    case WAIT_JOB_DELETED:
        return ATTEMPT_JOB_DELETED;
    default: /* WAIT_STATUS_UNREADABLE */
        return ATTEMPT_GIVE_UP;
    }
}

/* Read the job once a second while it is paused: ATTEMPT_RESUMED once it
 * is neither paused nor being deleted, ATTEMPT_JOB_DELETED when it is being
 * deleted (tested first: a paused job can be deleted), ATTEMPT_GIVE_UP when
 * its status cannot be read.  No lock is held across the pause. */
static inline LONG AttemptWhilePaused(PortRecord *record)
{
    for (;;) {
        DWORD status = 0;
        if (!ReadJobStatusRetry(record, &status, JOB_TEXT_TRIES))
            return ATTEMPT_GIVE_UP;
        if (status & JOB_STATUS_DELETING)
            return ATTEMPT_JOB_DELETED;
        if (!(status & JOB_STATUS_PAUSED))
            return ATTEMPT_RESUMED;
        Sleep(ATTEMPT_PAUSED_POLL_MS);
    }
}

#endif
