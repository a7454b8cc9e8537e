/*
 * Jobs into CUPS (see cups_sink.h).
 *
 * Each job has a connection to the scheduler of its own, so that jobs on
 * several connections go in at once; libcups keeps its user and last error
 * per thread.  A refusal names the scheduler's own reason.
 */
#include "server/cups_sink.h"

#include "server/ipp_text.h"

#include <cups/cups.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

/* How long a pending cancellation is tried before it is given up. */
const std::chrono::hours kCancelGiveUp(24);

std::string Lower(std::string text)
{
    for (char &c : text)
        c = (char)std::tolower((unsigned char)c);
    return text;
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

/* A connection to the scheduler on which every wait for it ends after
 * `seconds` without progress (or once `stop` is set).  libcups itself
 * waits a minute and then may report the silence as success; what was
 * asked over a connection that timed out is never taken as answered. */
class Scheduler {
public:
    explicit Scheduler(double seconds, const std::atomic<bool> *stop = nullptr)
        : seconds_(seconds), stop_(stop)
    {
    }
    ~Scheduler() { Close(); }
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    bool Connect(std::string *why)
    {
        Close();
        silent_ = false;
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             (int)(seconds_ * 1000), nullptr);
        if (http_ == nullptr) {
            *why = std::string("the CUPS scheduler at ") + cupsServer() + " does not answer";
            return false;
        }
        /* Woken often enough to keep to the time-out and to a stop. */
        httpSetTimeout(http_, seconds_ < 1 ? seconds_ : 1, StillWaiting, this);
        return true;
    }
    void Close()
    {
        if (http_ != nullptr)
            httpClose(http_);
        http_ = nullptr;
    }
    http_t *Http() const { return http_; }
    /* Before each step: its time starts now. */
    void Arm()
    {
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds_));
    }
    /* Whether a wait ran out of time on this connection. */
    bool Silent() const { return silent_; }
    /* Why a step failed: `refused` with CUPS's reason when it answered,
     * else `asking` and the time it had. */
    std::string Fault(const std::string &refused, const std::string &asking) const
    {
        if (silent_)
            return asking + ": CUPS did not answer within " + Seconds(seconds_) + " s";
        return refused + ": " + cupsLastErrorString();
    }
    std::string Fault(const std::string &step) const { return Fault(step, step); }

private:
    static int StillWaiting(http_t *, void *data)
    {
        Scheduler *self = static_cast<Scheduler *>(data);
        if ((self->stop_ != nullptr && self->stop_->load()) || Clock::now() >= self->deadline_) {
            self->silent_ = true;
            return 0;
        }
        return 1;
    }

    double seconds_;
    const std::atomic<bool> *stop_;
    http_t *http_ = nullptr;
    Clock::time_point deadline_ = Clock::now();
    bool silent_ = false;
};

bool Succeeded(ipp_status_t status) { return status < 0x0100; }

/* Whether CUPS queue `name` would print a job now.  A stopped queue
 * takes jobs and keeps them waiting; they are refused here instead, so that
 * the sender keeps each job and delivers it once the queue runs again. */
bool QueueTakesJobs(Scheduler *scheduler, const std::string &name, std::string *why,
                    std::string *holdDefault = nullptr)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name.c_str());
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char *const wanted[] = {"printer-is-accepting-jobs", "printer-state",
                                         "printer-state-message", "job-hold-until-default"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4,
                  nullptr, wanted);
    scheduler->Arm();
    ipp_t *response = cupsDoRequest(scheduler->Http(), request, "/");
    ipp_status_t status = response != nullptr ? ippGetStatusCode(response) : cupsLastError();
    bool ok = false;
    if (response == nullptr || scheduler->Silent()) {
        *why = scheduler->Fault("asking CUPS about queue " + name);
    } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        *why = "no CUPS queue named " + name;
    } else if (!Succeeded(status)) {
        *why = scheduler->Fault("asking CUPS about queue " + name);
    } else {
        ipp_attribute_t *accepting =
            ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
        ipp_attribute_t *state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
        ipp_attribute_t *message = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
        const char *said = message != nullptr ? ippGetString(message, 0, nullptr) : nullptr;
        std::string reason = said != nullptr && said[0] != '\0' ? std::string(": ") + said : "";
        if (accepting != nullptr && !ippGetBoolean(accepting, 0))
            *why = "CUPS queue " + name + " is not accepting jobs" + reason + " (cupsaccept " +
                   name + ")";
        else if (state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED)
            *why = "CUPS queue " + name + " is stopped" + reason + " (cupsenable " + name + ")";
        else
            ok = true;
        ipp_attribute_t *hold = ippFindAttribute(response, "job-hold-until-default", IPP_TAG_ZERO);
        const char *until = hold != nullptr ? ippGetString(hold, 0, nullptr) : nullptr;
        if (holdDefault != nullptr)
            *holdDefault = until != nullptr ? until : "";
    }
    ippDelete(response);
    return ok;
}

enum CancelEnd { kCancelled, kEndedBefore, kUnanswered };

/* Cancels CUPS job `id` and forgets it; `said` takes CUPS's reason when
 * the job could not be cancelled (it had ended, or is not known). */
CancelEnd CancelJob(double seconds, const std::atomic<bool> *stop, const std::string &queue,
                    int id, std::string *said)
{
    Scheduler scheduler(seconds, stop);
    std::string why;
    if (!scheduler.Connect(&why))
        return kUnanswered;
    scheduler.Arm();
    ipp_status_t status = cupsCancelJob2(scheduler.Http(), queue.c_str(), id, 1);
    if (scheduler.Silent() || status == IPP_STATUS_ERROR_INTERNAL ||
        status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
        return kUnanswered;
    if (Succeeded(status))
        return kCancelled;
    *said = cupsLastErrorString();
    return kEndedBefore;
}

class CupsJob : public JobSink {
public:
    explicit CupsJob(CupsSinks *sinks) : sinks_(sinks), scheduler_(sinks->Timeout()) {}
    ~CupsJob() override { Cancel(); }

    bool Begin(const JobAttributes &attributes, std::string *why) override
    {
        queue_ = sinks_->CupsQueue(attributes.queue);
        bool raw = sinks_->PassedRaw(queue_);
        if (!scheduler_.Connect(why))
            return false;
        /* Raw jobs are asked here alone, LPD jobs again: the queue may have
         * stopped since their command. */
        if (!QueueTakesJobs(&scheduler_, queue_, why, &holdDefault_))
            return false;
        /* The job is the sender's: its user owns it in CUPS as it would
         * on the PC.  A job that names no one is nobody's, not the
         * gateway's own user's. */
        std::string user = attributes.user.empty() ? "anonymous"
                                                   : IppText(attributes.user, kIppNameMax);
        cupsSetUser(user.c_str());
        cups_option_t *options = nullptr;
        int count = 0;
        if (!attributes.host.empty())
            count = cupsAddOption("job-originating-host-name", attributes.host.c_str(), count,
                                  &options);
        /* Held until its document is answered with success: a scheduler
         * that stops answering may still take the document later, and the
         * job, refused to its sender by then, must not print as well. */
        count = cupsAddOption("job-hold-until", "indefinite", count, &options);
        std::string title =
            attributes.title.empty() ? "untitled" : IppText(attributes.title, kIppNameMax);
        scheduler_.Arm();
        id_ = cupsCreateJob(scheduler_.Http(), queue_.c_str(), title.c_str(), count, options);
        cupsFreeOptions(count, options);
        if (id_ == 0 || scheduler_.Silent()) {
            *why = scheduler_.Fault("CUPS queue " + queue_ + " refused the job",
                                    "making the job on CUPS queue " + queue_);
            return false;
        }
        scheduler_.Arm();
        if (cupsStartDocument(scheduler_.Http(), queue_.c_str(), id_, title.c_str(),
                              raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO,
                              1) != HTTP_STATUS_CONTINUE ||
            scheduler_.Silent()) {
            *why = scheduler_.Fault("CUPS queue " + queue_ + " refused the document",
                                    "beginning the document on CUPS queue " + queue_);
            Cancel();
            return false;
        }
        return true;
    }

    bool Write(const char *data, size_t size, std::string *why) override
    {
        scheduler_.Arm();
        if (cupsWriteRequestData(scheduler_.Http(), data, size) != HTTP_STATUS_CONTINUE ||
            scheduler_.Silent()) {
            *why = scheduler_.Fault("sending the document to CUPS");
            Cancel();
            return false;
        }
        return true;
    }

    bool End(std::string *why) override
    {
        /* The document's end goes out, then its answer is read: only a
         * success answer means CUPS has the job. */
        scheduler_.Arm();
        ipp_t *response = cupsGetResponse(scheduler_.Http(), ("/printers/" + queue_).c_str());
        std::string step = "CUPS queue " + queue_ + " did not take the document";
        bool ok = false;
        if (response == nullptr || scheduler_.Silent()) {
            *why = scheduler_.Fault(step, "ending the document on CUPS queue " + queue_);
        } else if (!Succeeded(ippGetStatusCode(response))) {
            ipp_attribute_t *message =
                ippFindAttribute(response, "status-message", IPP_TAG_TEXT);
            const char *said = message != nullptr ? ippGetString(message, 0, nullptr) : nullptr;
            *why = step + ": " +
                   (said != nullptr && said[0] != '\0' ? said
                                                       : ippErrorString(ippGetStatusCode(response)));
        } else {
            ok = true;
        }
        ippDelete(response);
        if (ok && !Release(why))
            ok = false;
        if (!ok) {
            Cancel();
            return false;
        }
        done_ = true;
        scheduler_.Close();
        return true;
    }

    void Abort() override { Cancel(); }

private:
    /* The job goes on as the queue would have it from the start: a queue
     * that holds its jobs by default (job-hold-until-default, for jobs
     * released at the printer) keeps it held until then. */
    bool Release(std::string *why)
    {
        if (holdDefault_ == "indefinite")
            return true;
        bool release = holdDefault_.empty() || holdDefault_ == "no-hold";
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/jobs/%d", id_);
        ipp_t *request = ippNewRequest(release ? IPP_OP_RELEASE_JOB : IPP_OP_SET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        if (!release)
            ippAddString(request, IPP_TAG_JOB,
                         holdDefault_.find(':') != std::string::npos ? IPP_TAG_NAME
                                                                     : IPP_TAG_KEYWORD,
                         "job-hold-until", nullptr, holdDefault_.c_str());
        scheduler_.Arm();
        ipp_t *response = cupsDoRequest(scheduler_.Http(), request, "/jobs/");
        bool ok = response != nullptr && !scheduler_.Silent() &&
                  Succeeded(ippGetStatusCode(response));
        ippDelete(response);
        if (!ok)
            *why = scheduler_.Fault("CUPS did not release job " + std::to_string(id_) +
                                        " of queue " + queue_,
                                    "releasing job " + std::to_string(id_) + " of CUPS queue " +
                                        queue_);
        return ok;
    }

    /* The job is not to print: the document's request is cut with its
     * connection, and the job made for it cancelled on a connection of its
     * own; once the scheduler answers again if it is silent now. */
    void Cancel()
    {
        bool silent = scheduler_.Silent();
        scheduler_.Close();
        if (done_ || id_ == 0)
            return;
        int id = id_;
        id_ = 0;
        std::string said;
        if (silent || CancelJob(sinks_->Timeout(), nullptr, queue_, id, &said) == kUnanswered)
            sinks_->CancelLater(queue_, id, cupsUser());
    }

    CupsSinks *sinks_;
    Scheduler scheduler_;
    std::string queue_, holdDefault_;
    int id_ = 0;
    bool done_ = false;
};

const char *const kStates[] = {"", "", "", "pending", "held", "printing", "stopped",
                                "canceled", "aborted", "completed"};

} // namespace

CupsSinks::CupsSinks(const std::map<std::string, std::string> &queues,
                     const std::set<std::string> &passRaw, double timeout, FILE *log)
    : queues_(queues), timeout_(timeout > 0 ? timeout : 60), log_(log)
{
    for (const std::string &queue : passRaw)
        passRaw_.insert(Lower(queue));
}

CupsSinks::~CupsSinks()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (canceller_.joinable())
        canceller_.join();
    for (const Pending &job : toCancel_)
        Log("left CUPS job " + std::to_string(job.id) + " of queue " + job.queue +
            " uncancelled: the scheduler did not answer");
}

std::string CupsSinks::CupsQueue(const std::string &queue) const
{
    auto mapped = queues_.find(queue);
    return mapped == queues_.end() ? queue : mapped->second;
}

bool CupsSinks::PassedRaw(const std::string &cupsQueue) const
{
    return passRaw_.count(Lower(cupsQueue)) != 0;
}

void CupsSinks::CancelLater(const std::string &queue, int id, const std::string &user)
{
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        toCancel_.push_back({queue, user, id, Clock::now()});
        if (!cancelling_) {
            ended.swap(canceller_);
            cancelling_ = true;
            canceller_ = std::thread([this] { Cancelling(); });
        }
    }
    if (ended.joinable())
        ended.join();
    wake_.notify_all();
    Log("CUPS job " + std::to_string(id) + " of queue " + queue +
        " is to be cancelled once the scheduler answers");
}

void CupsSinks::Cancelling()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        std::vector<Pending> round;
        round.swap(toCancel_);
        lock.unlock();
        std::vector<Pending> still;
        for (const Pending &job : round) {
            std::string said;
            /* As its owner, whom CUPS's policies let cancel it. */
            cupsSetUser(job.user.c_str());
            CancelEnd end = stopping_ ? kUnanswered
                                      : CancelJob(timeout_, &stopping_, job.queue, job.id, &said);
            std::string which = "CUPS job " + std::to_string(job.id) + " of queue " + job.queue;
            if (end == kCancelled)
                Log("cancelled " + which + " now that the scheduler answers");
            else if (end == kEndedBefore)
                Log("could not cancel " + which + ": " + said);
            else if (Clock::now() - job.since > kCancelGiveUp)
                Log("gave up cancelling " + which + ": the scheduler has not answered for a day");
            else
                still.push_back(job);
        }
        lock.lock();
        toCancel_.insert(toCancel_.end(), still.begin(), still.end());
        if (toCancel_.empty())
            break;
        wake_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_.load(); });
    }
    cancelling_ = false;
}

void CupsSinks::Log(const std::string &line)
{
    if (log_ != nullptr) {
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }
}

bool CupsSinks::Check(const std::string &queue, std::string *why)
{
    Scheduler scheduler(timeout_);
    return scheduler.Connect(why) && QueueTakesJobs(&scheduler, CupsQueue(queue), why);
}

std::unique_ptr<JobSink> CupsSinks::Open() { return std::unique_ptr<JobSink>(new CupsJob(this)); }

bool CupsSinks::QueueState(const std::string &queue, bool longForm, std::string *text,
                           std::string *why)
{
    std::string name = CupsQueue(queue);
    Scheduler scheduler(timeout_);
    if (!scheduler.Connect(why))
        return false;
    /* The first line says what keeps the queue's jobs waiting, if
     * anything does: a stopped queue holds them. */
    std::string waits;
    bool ready = QueueTakesJobs(&scheduler, name, &waits);
    if (scheduler.Silent()) {
        *why = waits;
        return false;
    }
    cups_job_t *jobs = nullptr;
    scheduler.Arm();
    int count = cupsGetJobs2(scheduler.Http(), &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (count < 0 || scheduler.Silent()) {
        if (count > 0)
            cupsFreeJobs(count, jobs);
        *why = scheduler.Fault("asking CUPS for the jobs");
        return false;
    }
    scheduler.Close();
    *text = queue + (ready ? " is ready" : ": " + waits) + (count == 0 ? " (no entries)\n" : "\n");
    if (count > 0 && !longForm)
        *text += "Rank    Owner      Job  Files                 Total Size\n";
    for (int i = 0; i < count; i++) {
        const cups_job_t &job = jobs[i];
        const char *state = job.state >= 0 && job.state < 10 ? kStates[job.state] : "";
        char line[512];
        /* CUPS gives the size in KiB, as an int. */
        long long bytes = (long long)job.size * 1024;
        if (longForm)
            std::snprintf(line, sizeof line, "\n%s: %-8s [job %d]\n\t%-40.40s %lld bytes\n",
                          job.user ? job.user : "", state, job.id, job.title ? job.title : "",
                          bytes);
        else
            std::snprintf(line, sizeof line, "%-7d %-10.10s %-4d %-21.21s %lld bytes\n", i + 1,
                          job.user ? job.user : "", job.id, job.title ? job.title : "",
                          bytes);
        *text += line;
    }
    cupsFreeJobs(count, jobs);
    return true;
}
