/*
 * Jobs into CUPS: each job becomes a CUPS job on the scheduler that
 * CUPS_SERVER or client.conf names, streamed through libcups (create the
 * job, one document of format application/octet-stream so that CUPS types
 * and filters it, the bytes as they come, finish).  A queue passed raw
 * takes application/vnd.cups-raw instead: its printer gets the bytes as
 * they were sent, for a PC whose driver speaks the printer's language.
 *
 * A job is made held and released only when the scheduler answers its
 * document with success: only then is it taken.  Any other end (a refusal, no answer in time, the sender
 * breaking off) cancels the CUPS job made for it; a scheduler that does
 * not answer has it cancelled once it answers again.  Only the program
 * links it: builds without libcups have none.
 */
#ifndef OVNBR_SERVER_CUPS_SINK_H
#define OVNBR_SERVER_CUPS_SINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/sink.h"

class CupsSinks : public JobSinks {
public:
    /* `queues` maps LPD queue names to CUPS queues; others keep their name.
     * `passRaw` names the CUPS queues whose jobs are not filtered, in any
     * case, as CUPS matches queue names.  `timeout`: the seconds the
     * scheduler has to answer each step.  `log`, when not null, takes the
     * lines about jobs cancelled later. */
    CupsSinks(const std::map<std::string, std::string> &queues,
              const std::set<std::string> &passRaw, double timeout = 60,
              FILE *log = nullptr);
    ~CupsSinks() override;
    bool Check(const std::string &queue, std::string *why) override;
    std::unique_ptr<JobSink> Open() override;
    bool QueueState(const std::string &queue, bool longForm, std::string *text,
                    std::string *why) override;
    /* A plain name, or QUEUE/INSTANCE for an instance that lpoptions saved
     * options for. */
    bool TakesQueueName(const std::string &queue) const override;
    bool QueueStateOf(const std::string &queue, bool longForm,
                      const std::vector<std::string> &names, std::string *text,
                      std::string *why) override;
    bool Remove(const std::string &queue, const std::string &agent,
                const std::vector<std::string> &names, std::string *text,
                std::string *why) override;
    /* NAME=VALUE options given to CUPS with each job of an LPD queue, by
     * the queue's name as the sender gives it; after an instance's. */
    void SetQueueOptions(
        const std::map<std::string, std::vector<std::pair<std::string, std::string>>> &options);

    /* For the jobs: the CUPS queue an LPD queue means, whether that queue
     * is passed raw, and a job to cancel once the scheduler answers. */
    std::string CupsQueue(const std::string &queue) const;
    /* The instance of the CUPS queue an LPD queue means ("" for none),
     * and the options the job takes from the settings. */
    std::string CupsInstance(const std::string &queue) const;
    std::vector<std::pair<std::string, std::string>> QueueOptions(const std::string &queue) const;
    /* The options lpoptions saved for the instance an LPD queue means, or
     * for its CUPS queue; false when that instance was never saved or
     * CUPS does not answer.  Asked on one thread for all jobs, as whether
     * a queue takes jobs is. */
    bool SavedOptionsOf(const std::string &queue,
                        std::vector<std::pair<std::string, std::string>> *options,
                        std::string *why);
    bool PassedRaw(const std::string &cupsQueue) const;
    double Timeout() const { return timeout_; }
    void CancelLater(const std::string &queue, int id, const std::string &user);

private:
    struct Question;
    bool Ask(Question *question, std::string *why);
    void Cancelling();
    void Asking();
    void Log(const std::string &line);

    std::map<std::string, std::string> queues_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> options_;
    std::set<std::string> passRaw_; /* lower case */
    double timeout_;
    FILE *log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    struct Pending {
        std::string queue, user;
        int id;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Pending> toCancel_;
    /* Runs while there are jobs to cancel, and ends once there are none:
     * the sinks of settings a reload replaced are kept, and must not keep
     * a thread each. */
    std::thread canceller_;
    bool cancelling_ = false;
    /* Whether a queue takes jobs is asked by one thread of the sinks, one
     * question at a time on one connection, for every connection's
     * command: so that a connection that only waits (for a data file, for
     * a slot) holds none of libcups's state and connection of its own. */
    std::condition_variable asked_, answered_;
    std::vector<Question *> questions_;
    Question *asking_ = nullptr;
    std::thread asker_;
    bool askerRunning_ = false; /* ends when idle, started again by a question */
};

#endif
