/*
 * The spooler's queue file: the printers and the queued jobs of one
 * machine root, shared by every process that prints on it.
 *
 * Private to the spooler stand-in (platform/spooler.cpp).  Like the hive
 * file (hive_file.h) it knows nothing of the Windows API.
 *
 *   SpoolFileOpen / SpoolFileClose   the lock file beside the queue
 *   SpoolFileLock / SpoolFileUnlock  advisory lock around one spooler call
 *   SpoolFileChanged                 whether another process wrote since
 *   SpoolFileLoad / SpoolFileStore   read the queue, or replace it atomically
 *   SpoolFileTakeJobId               a new job's id, kept in the lock file
 *   SpoolOwnerAlive                  whether a job's owner process still runs
 */
#ifndef OVNBR_PLATFORM_POSIX_SPOOL_FILE_H
#define OVNBR_PLATFORM_POSIX_SPOOL_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

/* One queued job as every process sees it. */
struct SpoolFileJob {
    uint32_t id;          /* unique per root, never reused */
    std::string printer;  /* the printer whose queue holds it */
    std::string port;     /* that printer's port when the job was submitted */
    std::string document;
    std::string user;
    long ownerPid;        /* the process that submitted it and drives it */
    uint64_t ownerStart;  /* that process's start time, so a reused pid is no owner */
    uint32_t status;      /* JOB_STATUS_* bits */
    bool hasText;
    std::string text;     /* the status text a monitor set */
    int64_t submitted;    /* seconds since 1970 */
    int64_t changed;      /* seconds since 1970 of the last change */
};

struct SpoolFilePrinter {
    std::string name;
    std::string port;
};

struct SpoolFileState {
    uint32_t nextJobId = 1;
    std::vector<SpoolFilePrinter> printers;
    std::vector<SpoolFileJob> jobs; /* in id order: the queue order */
};

struct SpoolFile {
    std::string path;     /* ROOT/spooler.queue */
    std::string lockPath; /* ROOT/spooler.queue.lock */
    int lockFd = -1;
    long lockPid = 0;      /* the process that opened lockFd */
    bool writable = false; /* false: a reader without the right to change it */
    uint64_t generation = 0; /* the version last loaded or stored */
    bool loaded = false;
    /* The queue file as last loaded or stored: a change made without the
     * lock is seen too. */
    bool fileExists = false;
    uint64_t fileIno = 0, fileSize = 0, fileMtime = 0;
    bool staleRemoved = false; /* killed writers' temporary files, at the first store */
};

/* Set up `file` for the queue of the machine in `root`.  A user who may
 * only read the root gets a read-only queue; false when not even that. */
bool SpoolFileOpen(SpoolFile *file, const std::string &root, std::string *error);
void SpoolFileClose(SpoolFile *file);

/* Exclusive for a process that may write, shared otherwise. */
bool SpoolFileLock(SpoolFile *file, std::string *error);
void SpoolFileUnlock(SpoolFile *file);

/* Under the lock: whether the queue is not the version last loaded or
 * stored by this process. */
bool SpoolFileChanged(SpoolFile *file);

/* Under the lock.  A missing queue reads as an empty one.  A damaged one
 * (empty, not a queue, one line that cannot be read) is an error naming the
 * file and line, and is left as it is.  The next job id is never below the
 * one the lock file keeps. */
bool SpoolFileLoad(SpoolFile *file, SpoolFileState *state, std::string *error);
/* Under the exclusive lock: written to a temporary file and renamed over
 * the queue, so that readers see one whole version or the other. */
bool SpoolFileStore(SpoolFile *file, const SpoolFileState &state, std::string *error);

/* Under the exclusive lock: a job id not below `atLeast` that no process
 * on the root was given, marked as taken in the lock file at once, before
 * the job is stored, so that no two processes are given one id whatever
 * becomes of that store. */
bool SpoolFileTakeJobId(SpoolFile *file, uint32_t atLeast, uint32_t *id, std::string *error);

/* The start time of process `pid` (clock ticks since boot), 0 when it is
 * not running. */
uint64_t SpoolProcessStart(long pid);
/* Whether the process that owns a job is still the one that submitted it. */
bool SpoolOwnerAlive(long pid, uint64_t start);

#endif
