/*
 * Where a job received by the LPD or raw server goes.  The protocol code
 * knows only this: a job begins with its attributes, takes bytes, and ends
 * with success or a refusal with a reason; or it is aborted.  The LPD
 * server acknowledges a job's last file only when End succeeded, so that
 * "acknowledged" means "the place behind the sink has it".
 */
#ifndef OVNBR_SERVER_SINK_H
#define OVNBR_SERVER_SINK_H

#include <memory>
#include <string>
#include <vector>

#include "server/connection.h"

/* What the server knows of a job when it begins. */
struct JobAttributes {
    std::string kind;  /* "lpd" or "raw" */
    std::string queue; /* the LPD queue, or the queue a raw port feeds */
    std::string user;  /* the control file's P line ("" for raw) */
    std::string title; /* its J line, else its N line */
    std::string host;  /* the sending host's address, as the server saw it */
};

/* One job on its way.  Each call false with a one-line reason in *why. */
class JobSink {
public:
    virtual ~JobSink() = default;
    virtual bool Begin(const JobAttributes &attributes, std::string *why) = 0;
    virtual bool Write(const char *data, size_t size, std::string *why) = 0;
    /* True only when the whole job is where it goes. */
    virtual bool End(std::string *why) = 0;
    /* The job is not to happen: nothing of it stays. */
    virtual void Abort() = 0;
    /* For sinks that keep a job as the files it came in (KeepsFiles): the
     * bytes that follow are the file `name`, the control file when
     * `control`. */
    virtual bool File(const std::string &name, bool control, std::string *why)
    {
        (void)name, (void)control, (void)why;
        return true;
    }
    /* Of the file being written, the bytes stored: after a failed Write,
     * what is kept of it. */
    virtual unsigned long long Stored() const { return 0; }
};

/* The jobs' destination as a whole. */
class JobSinks {
public:
    virtual ~JobSinks() = default;
    /* Whether `queue` takes jobs now: asked at the receive-job command, so
     * that a sender hears of an unknown or closed queue before it sends. */
    virtual bool Check(const std::string &queue, std::string *why) = 0;
    virtual std::unique_ptr<JobSink> Open() = 0;
    /* The text that answers an LPD queue-state command (short or long);
     * false with a reason when there is none. */
    virtual bool QueueState(const std::string &queue, bool longForm, std::string *text,
                            std::string *why) = 0;
    /* Whether the sink knows what to do with a queue named `queue`: a
     * plain name, for sinks that take nothing more. */
    virtual bool TakesQueueName(const std::string &queue) const { return SafeName(queue); }
    /* As QueueState, of only the jobs that `names` names (job numbers and
     * user names, as an LPD command lists them); every job when empty.  A
     * sink that lists no jobs answers as QueueState does. */
    virtual bool QueueStateOf(const std::string &queue, bool longForm,
                              const std::vector<std::string> &names, std::string *text,
                              std::string *why)
    {
        (void)names;
        return QueueState(queue, longForm, text, why);
    }
    /* Removes the jobs of `queue` that `names` names and that belong to
     * `agent`, the user who asks; the agent's first job when `names` is
     * empty.  *text is the answer for the sender, a line per job; false
     * with a reason when no job can be removed here. */
    virtual bool Remove(const std::string &queue, const std::string &agent,
                        const std::vector<std::string> &names, std::string *text,
                        std::string *why)
    {
        (void)queue, (void)agent, (void)names, (void)text;
        *why = "no jobs are kept here to remove";
        return false;
    }
    /* Readies the destination once the server's listeners are bound and
     * before its first connection, so that a server that cannot listen
     * leaves nothing behind. */
    virtual bool Prepare(std::string *why)
    {
        (void)why;
        return true;
    }
    /* A job is kept as the files it came in rather than as one document:
     * its control file is written too and may be missing, the job is whole
     * when its sender finishes after a data file (not when the control
     * file's files are in), a data file announced as 0 bytes is an empty
     * counted file, and a raw job that breaks off is kept as it came.
     * Such sinks announce the jobs they store themselves. */
    virtual bool KeepsFiles() const { return false; }
    /* For a sink that keeps files: whether it can store a file the sender
     * calls `name`, one that holds no control byte, blank or '/' (all that
     * a sink taking one document asks of a name).  A sink that keeps names
     * as paths refuses here what it cannot keep safe. */
    virtual bool TakesFileName(const std::string &name) const { return SafeName(name); }
};

#endif
