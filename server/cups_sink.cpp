/*
 * Jobs into CUPS (see cups_sink.h).
 *
 * Each job has a connection to the scheduler of its own, so that jobs on
 * several connections go in at once; libcups keeps its user and last error
 * per thread.  Whether a queue takes jobs, asked for every command before
 * a job begins, is asked by one thread of the sinks on a connection it
 * keeps: libcups gives every thread that calls it some 50 KiB (its
 * globals, a 32 KiB request buffer, deep stack frames) kept until the
 * thread ends, which a connection that then only waits need not hold.
 * A refusal names the scheduler's own reason.
 */
#include "server/cups_sink.h"

#include "server/ipp_text.h"

#include <cups/cups.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

/* Creates a job on CUPS queue `name`: its id, or 0.  Asked directly
 * rather than through cupsCreateJob, which first fetches the queue as a
 * destination and then every attribute it has (two more requests and
 * their answers, on every job), only to find the URI already known. */
int CreateJob(Scheduler *scheduler, const std::string &name, const std::string &title,
              int count, cups_option_t *options)
{
    char uri[HTTP_MAX_URI], resource[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name.c_str());
    std::snprintf(resource, sizeof resource, "/printers/%s", name.c_str());
    ipp_t *request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    cupsEncodeOptions2(request, count, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, count, options, IPP_TAG_JOB);
    scheduler->Arm();
    ipp_t *response = cupsDoRequest(scheduler->Http(), request, resource);
    int id = 0;
    if (response != nullptr && !scheduler->Silent() && Succeeded(ippGetStatusCode(response))) {
        ipp_attribute_t *job = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
        id = job != nullptr ? ippGetInteger(job, 0) : 0;
    }
    ippDelete(response);
    return id;
}

enum CancelEnd { kCancelled, kEndedBefore, kUnanswered };

/* Cancels CUPS job `id` and, with `purge`, forgets it; `said` takes
 * CUPS's reason when the job could not be cancelled (it had ended, or is
 * not known). */
CancelEnd CancelJob(double seconds, const std::atomic<bool> *stop, const std::string &queue,
                    int id, std::string *said, bool purge = true)
{
    Scheduler scheduler(seconds, stop);
    std::string why;
    if (!scheduler.Connect(&why))
        return kUnanswered;
    scheduler.Arm();
    ipp_status_t status = cupsCancelJob2(scheduler.Http(), queue.c_str(), id, purge ? 1 : 0);
    if (scheduler.Silent() || status == IPP_STATUS_ERROR_INTERNAL ||
        status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
        return kUnanswered;
    if (Succeeded(status))
        return kCancelled;
    *said = cupsLastErrorString();
    return kEndedBefore;
}

/* The options saved for CUPS queue `name` or its `instance` (lpoptions -p
 * NAME[/INSTANCE]), as libcups finds them for this program's user: in
 * CUPS's own lpoptions file (CUPS_SERVERROOT), and in ~/.cups when there
 * is a home.  libcups gives a destination's printer attributes and
 * defaults as its options as well: only what differs from the queue's own
 * defaults is taken, so that a job goes as CUPS would make it without them. */
bool SavedOptions(Scheduler *scheduler, const std::string &name, const std::string &instance,
                  std::vector<std::pair<std::string, std::string>> *options, std::string *why)
{
    cups_dest_t *dests = nullptr, *dest = nullptr;
    int count = 0;
    scheduler->Arm();
    if (instance.empty()) {
        /* The one queue: a job asks this, and the whole list costs a
         * request about every queue of the scheduler. */
        dest = cupsGetNamedDest(scheduler->Http(), name.c_str(), nullptr);
        dests = dest;
        count = dest != nullptr ? 1 : 0;
    } else {
        /* libcups makes up any instance asked for by name: only the list
         * tells which were saved. */
        count = cupsGetDests2(scheduler->Http(), &dests);
        dest = cupsGetDest(name.c_str(), instance.c_str(), count, dests);
    }
    ipp_t *response = nullptr;
    if (dest != nullptr && !scheduler->Silent()) {
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", name.c_str());
        ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                     nullptr, "printer-defaults");
        scheduler->Arm();
        response = cupsDoRequest(scheduler->Http(), request, "/");
    }
    bool ok = false;
    if (scheduler->Silent() || (dest != nullptr && response == nullptr)) {
        *why = scheduler->Fault("asking CUPS about queue " + name);
    } else if (dest == nullptr && !instance.empty()) {
        *why = "CUPS queue " + name + " has no instance " + instance + " (lpoptions -p " + name +
               "/" + instance + " -o NAME=VALUE saves one)";
    } else {
        ok = true;
        for (int i = 0; dest != nullptr && i < dest->num_options; i++) {
            const cups_option_t &o = dest->options[i];
            std::string option = o.name;
            if (option.rfind("printer-", 0) == 0 || option.rfind("marker-", 0) == 0 ||
                option == "device-uri" || option == "auth-info-required")
                continue;
            ipp_attribute_t *fallback =
                ippFindAttribute(response, (option + "-default").c_str(), IPP_TAG_ZERO);
            /* libcups gives an enum's number, ippAttributeString its name. */
            char value[1024];
            if (fallback != nullptr && ippGetValueTag(fallback) == IPP_TAG_ENUM &&
                ippGetCount(fallback) == 1)
                std::snprintf(value, sizeof value, "%d", ippGetInteger(fallback, 0));
            else if (fallback == nullptr || ippAttributeString(fallback, value, sizeof value) == 0)
                value[0] = '\0';
            if (fallback != nullptr && std::string(value) == o.value)
                continue;
            options->push_back({option, o.value});
        }
    }
    ippDelete(response);
    cupsFreeDests(count, dests);
    return ok;
}

/* The active jobs of CUPS queue `name` as CUPS shows them to `user`
 * (nullptr: to this program's user, who may see all of each job). */
int ActiveJobs(Scheduler *scheduler, const std::string &name, const char *user,
               cups_job_t **jobs, std::string *why)
{
    std::string self = cupsUser();
    cupsSetUser(user);
    scheduler->Arm();
    int count = cupsGetJobs2(scheduler->Http(), jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsSetUser(self.c_str());
    if (count < 0 || scheduler->Silent()) {
        if (count > 0)
            cupsFreeJobs(count, *jobs);
        *jobs = nullptr;
        *why = scheduler->Fault("asking CUPS for the jobs");
        return -1;
    }
    return count;
}

/* The job number a word of an LPD list gives, or -1 for a word that is
 * not one (a user name); a number too long for any job is 0, no job's. */
long JobNumber(const std::string &word)
{
    if (word.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return word.size() > 9 ? 0 : std::strtol(word.c_str(), nullptr, 10);
}

/* Whether `job` is one that an LPD list of job numbers and users names;
 * an empty list names every job. */
bool Named(const cups_job_t &job, const std::vector<std::string> &names)
{
    if (names.empty())
        return true;
    for (const std::string &name : names) {
        long number = JobNumber(name);
        if (number >= 0 ? number == job.id : job.user != nullptr && name == job.user)
            return true;
    }
    return false;
}

/* The user the queue state is asked as: one who owns no job, so that CUPS
 * shows each job as it would to any remote user, without what its policy
 * keeps private (JobPrivateValues) rather than all of it, as it would to
 * root. */
const char kRemoteViewer[] = "nobody";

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
        std::vector<std::pair<std::string, std::string>> given;
        if (!sinks_->SavedOptionsOf(attributes.queue, &given, why))
            return false;
        for (const auto &option : sinks_->QueueOptions(attributes.queue))
            given.push_back(option);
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
        for (const auto &option : given) {
            /* A hold the options ask for is kept as the queue's own would
             * be: the job is held here until CUPS has all of it. */
            if (option.first == "job-hold-until")
                holdDefault_ = option.second;
            else
                count = cupsAddOption(option.first.c_str(), option.second.c_str(), count,
                                      &options);
        }
        count = cupsAddOption("job-hold-until", "indefinite", count, &options);
        std::string title =
            attributes.title.empty() ? "untitled" : IppText(attributes.title, kIppNameMax);
        id_ = CreateJob(&scheduler_, queue_, title, count, options);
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

/* How long the asking thread keeps its connection once no one asks. */
const std::chrono::seconds kAskerIdle(5);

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

/* What a thread asks the asking thread: whether a queue takes jobs or,
 * with `options`, what options its instance (or the queue) has saved. */
struct CupsSinks::Question {
    std::string queue, instance, why;
    std::vector<std::pair<std::string, std::string>> *options = nullptr;
    bool answered = false, ok = false;
};

CupsSinks::~CupsSinks()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    asked_.notify_all();
    if (asker_.joinable())
        asker_.join();
    if (canceller_.joinable())
        canceller_.join();
    for (const Pending &job : toCancel_)
        Log("left CUPS job " + std::to_string(job.id) + " of queue " + job.queue +
            " uncancelled: the scheduler did not answer");
}

std::string CupsSinks::CupsQueue(const std::string &queue) const
{
    auto mapped = queues_.find(queue);
    std::string name = mapped == queues_.end() ? queue : mapped->second;
    size_t slash = name.find('/');
    if (slash == std::string::npos)
        return name;
    /* QUEUE/INSTANCE: an unmapped QUEUE keeps its name. */
    std::string printer = name.substr(0, slash);
    if (mapped == queues_.end()) {
        auto base = queues_.find(printer);
        if (base != queues_.end())
            printer = base->second.substr(0, base->second.find('/'));
    }
    return printer;
}

std::string CupsSinks::CupsInstance(const std::string &queue) const
{
    auto mapped = queues_.find(queue);
    std::string name = mapped == queues_.end() ? queue : mapped->second;
    size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

std::vector<std::pair<std::string, std::string>>
CupsSinks::QueueOptions(const std::string &queue) const
{
    auto found = options_.find(queue);
    return found == options_.end() ? std::vector<std::pair<std::string, std::string>>()
                                   : found->second;
}

void CupsSinks::SetQueueOptions(
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> &options)
{
    options_ = options;
}

bool CupsSinks::TakesQueueName(const std::string &queue) const
{
    size_t slash = queue.find('/');
    if (slash == std::string::npos)
        return SafeName(queue);
    return SafeName(queue.substr(0, slash)) && SafeName(queue.substr(slash + 1));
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

/* Asks the asking thread (see Asking) and waits for its answer, at most
 * the scheduler's time-out however many ask before: a silent scheduler
 * keeps no one waiting longer. */
bool CupsSinks::Ask(Question *question, std::string *why)
{
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(timeout_));
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        *why = "the gateway is stopping";
        return false;
    }
    questions_.push_back(question);
    if (!askerRunning_) {
        /* An asker that went idle no longer needs the lock: it is ending. */
        if (asker_.joinable())
            asker_.join();
        askerRunning_ = true;
        asker_ = std::thread([this] { Asking(); });
    }
    asked_.notify_all();
    answered_.wait_until(lock, deadline, [&] { return question->answered; });
    if (!question->answered) {
        /* Not asked yet, or being asked: either way forgotten here. */
        for (size_t i = 0; i < questions_.size(); i++)
            if (questions_[i] == question)
                questions_.erase(questions_.begin() + (long)i);
        if (asking_ == question)
            asking_ = nullptr;
        *why = "asking CUPS about queue " + question->queue + ": CUPS did not answer within " +
               Seconds(timeout_) + " s";
        return false;
    }
    *why = question->why;
    return question->ok;
}

bool CupsSinks::Check(const std::string &queue, std::string *why)
{
    Question question;
    question.queue = CupsQueue(queue);
    if (!Ask(&question, why))
        return false;
    /* An instance takes jobs only once its options were saved. */
    std::vector<std::pair<std::string, std::string>> options;
    return CupsInstance(queue).empty() || SavedOptionsOf(queue, &options, why);
}

bool CupsSinks::SavedOptionsOf(const std::string &queue,
                               std::vector<std::pair<std::string, std::string>> *options,
                               std::string *why)
{
    Question question;
    question.queue = CupsQueue(queue);
    question.instance = CupsInstance(queue);
    question.options = options;
    return Ask(&question, why);
}

void CupsSinks::Asking()
{
    Scheduler scheduler(timeout_, &stopping_);
    bool connected = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (questions_.empty()) {
            /* Idle: the thread and its connection go, so that the sinks
             * of settings a reload replaced keep neither. */
            if (!asked_.wait_for(lock, kAskerIdle,
                                 [&] { return stopping_ || !questions_.empty(); })) {
                askerRunning_ = false;
                return;
            }
            continue;
        }
        asking_ = questions_.front();
        questions_.erase(questions_.begin());
        std::string queue = asking_->queue, instance = asking_->instance, why;
        bool wantOptions = asking_->options != nullptr;
        std::vector<std::pair<std::string, std::string>> options;
        lock.unlock();
        bool ok = false;
        /* A kept connection the scheduler has closed since is made anew
         * once; a silent scheduler is not asked twice. */
        for (int attempt = 0; attempt < 2; attempt++) {
            why.clear();
            if (!connected && !(connected = scheduler.Connect(&why)))
                break;
            options.clear();
            ok = wantOptions ? SavedOptions(&scheduler, queue, instance, &options, &why)
                             : QueueTakesJobs(&scheduler, queue, &why);
            ipp_status_t last = cupsLastError();
            bool lost = !ok && (scheduler.Silent() || last == IPP_STATUS_ERROR_INTERNAL ||
                                last == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE);
            if (lost) {
                scheduler.Close();
                connected = false;
            }
            if (!lost || scheduler.Silent())
                break;
        }
        lock.lock();
        if (asking_ != nullptr) {
            asking_->ok = ok;
            asking_->why = why;
            if (wantOptions)
                *asking_->options = options;
            asking_->answered = true;
            asking_ = nullptr;
            answered_.notify_all();
        }
    }
}

std::unique_ptr<JobSink> CupsSinks::Open() { return std::unique_ptr<JobSink>(new CupsJob(this)); }

bool CupsSinks::QueueState(const std::string &queue, bool longForm, std::string *text,
                           std::string *why)
{
    return QueueStateOf(queue, longForm, {}, text, why);
}

bool CupsSinks::QueueStateOf(const std::string &queue, bool longForm,
                             const std::vector<std::string> &names, std::string *text,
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
    /* The jobs named are found by what CUPS knows of them, and shown as
     * it shows them to a remote user. */
    cups_job_t *all = nullptr, *shown = nullptr;
    int allCount = ActiveJobs(&scheduler, name, nullptr, &all, why);
    if (allCount < 0)
        return false;
    int shownCount = ActiveJobs(&scheduler, name, kRemoteViewer, &shown, why);
    if (shownCount < 0) {
        cupsFreeJobs(allCount, all);
        return false;
    }
    scheduler.Close();
    std::vector<const cups_job_t *> jobs;
    for (int i = 0; i < shownCount; i++)
        for (int j = 0; j < allCount; j++)
            if (all[j].id == shown[i].id && Named(all[j], names))
                jobs.push_back(&shown[i]);
    *text = queue + (ready ? " is ready" : ": " + waits) +
            (jobs.empty() ? (names.empty() ? " (no entries)\n" : " (no entries named)\n") : "\n");
    if (!jobs.empty() && !longForm)
        *text += "Rank    Owner      Job  Files                 Total Size\n";
    for (size_t i = 0; i < jobs.size(); i++) {
        const cups_job_t &job = *jobs[i];
        const char *state = job.state >= 0 && job.state < 10 ? kStates[job.state] : "";
        const char *user = job.user != nullptr ? job.user : "";
        const char *title = job.title != nullptr ? job.title : "";
        char line[512];
        /* CUPS gives the size in KiB, as an int. */
        long long bytes = (long long)job.size * 1024;
        if (longForm)
            std::snprintf(line, sizeof line, "\n%s: %-8s [job %d]\n\t%-40.40s %lld bytes\n",
                          user, state, job.id, title, bytes);
        else
            std::snprintf(line, sizeof line, "%-7zu %-10.10s %-4d %-21.21s %lld bytes\n", i + 1,
                          user, job.id, title, bytes);
        *text += line;
    }
    cupsFreeJobs(allCount, all);
    cupsFreeJobs(shownCount, shown);
    return true;
}

bool CupsSinks::Remove(const std::string &queue, const std::string &agent,
                       const std::vector<std::string> &names, std::string *text,
                       std::string *why)
{
    std::string name = CupsQueue(queue);
    Scheduler scheduler(timeout_);
    if (!scheduler.Connect(why))
        return false;
    cups_job_t *jobs = nullptr;
    int count = ActiveJobs(&scheduler, name, nullptr, &jobs, why);
    if (count < 0)
        return false;
    scheduler.Close();
    /* The agent owns the jobs its user sent: the P line, as the job's
     * CUPS user was made from it. */
    std::string owner = IppText(agent, kIppNameMax);
    std::vector<int> cancel;
    text->clear();
    if (names.empty()) {
        for (int i = 0; i < count && cancel.empty(); i++)
            if (jobs[i].user != nullptr && owner == jobs[i].user)
                cancel.push_back(jobs[i].id);
        if (cancel.empty())
            *text += queue + ": no job of " + owner + " to remove\n";
    }
    for (const std::string &named : names) {
        long id = JobNumber(named);
        bool number = id >= 0;
        bool all = !number && (named == "-" || named == "all" || named == owner);
        bool found = false;
        for (int i = 0; i < count; i++) {
            const cups_job_t &job = jobs[i];
            bool mine = job.user != nullptr && owner == job.user;
            if (number ? id != job.id : !(all ? mine : named == job.user))
                continue;
            found = true;
            if (!mine)
                *text += queue + ": job " + std::to_string(job.id) + " is not " + owner +
                         "'s: kept\n";
            else if (std::find(cancel.begin(), cancel.end(), job.id) == cancel.end())
                cancel.push_back(job.id);
        }
        if (!found)
            *text += queue + ": no job " + (number ? "" : "of ") + Printable(named) + "\n";
    }
    cupsFreeJobs(count, jobs);
    /* Cancelled as its owner, whom CUPS's policies let cancel it. */
    std::string self = cupsUser();
    cupsSetUser(owner.c_str());
    for (int id : cancel) {
        std::string said;
        /* Kept in the queue's history as cancelled, as CUPS's cancel does. */
        CancelEnd end = CancelJob(timeout_, &stopping_, name, id, &said, false);
        if (end == kCancelled)
            *text += queue + ": job " + std::to_string(id) + " removed\n";
        else if (end == kEndedBefore)
            *text += queue + ": job " + std::to_string(id) + " not removed: " + said + "\n";
        else
            *text += queue + ": job " + std::to_string(id) +
                     " not removed: CUPS did not answer\n";
    }
    cupsSetUser(self.c_str());
    return true;
}
