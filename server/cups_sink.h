/*
 * Jobs into CUPS: each job becomes a CUPS job on the scheduler that
 * CUPS_SERVER or client.conf names, streamed through libcups (create the
 * job, one document of format application/octet-stream so that CUPS types
 * and filters it, the bytes as they come, finish).  Only the program links
 * it: builds without libcups have none.
 */
#ifndef OVNBR_SERVER_CUPS_SINK_H
#define OVNBR_SERVER_CUPS_SINK_H

#include <map>
#include <string>

#include "server/sink.h"

class CupsSinks : public JobSinks {
public:
    /* `queues` maps LPD queue names to CUPS queues; others keep their name. */
    explicit CupsSinks(const std::map<std::string, std::string> &queues) : queues_(queues) {}
    bool Check(const std::string &queue, std::string *why) override;
    std::unique_ptr<JobSink> Open() override;
    bool QueueState(const std::string &queue, bool longForm, std::string *text,
                    std::string *why) override;

private:
    std::string CupsQueue(const std::string &queue) const;
    std::map<std::string, std::string> queues_;
};

#endif
