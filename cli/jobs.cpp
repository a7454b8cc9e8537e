/*
 * jobs, cancel, pause, resume: the machine's queue, as the spooler's
 * queue window shows it and as its user changes it.
 *
 * They need the machine only, not the monitor module: the queue belongs to
 * the machine (every print's job is in it, whichever process drives it),
 * and the monitor sees a change at its next poll of the job, about once a
 * second.
 */
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/machine.h"
#include "platform/spooler.h"

namespace {

struct StatusWord {
    DWORD bit;
    const char *word;
};
const StatusWord kWords[] = {
    {JOB_STATUS_DELETING, "cancelling"}, {JOB_STATUS_PAUSED, "paused"},
    {JOB_STATUS_ERROR, "error"},         {JOB_STATUS_PRINTING, "printing"},
};

/* The status bits as words, most telling first; "waiting" when none. */
std::vector<std::string> StatusWords(DWORD status)
{
    std::vector<std::string> words;
    for (const StatusWord &w : kWords)
        if (status & w.bit)
            words.push_back(w.word);
    if (words.empty())
        words.push_back("waiting");
    return words;
}

std::string Time(long long seconds)
{
    time_t t = (time_t)seconds;
    struct tm local;
    char text[32];
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S",
                                                       &local) == 0)
        return "?";
    return text;
}

std::string UtcTime(long long seconds)
{
    time_t t = (time_t)seconds;
    struct tm utc;
    char text[32];
    if (gmtime_r(&t, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ",
                                                  &utc) == 0)
        return "";
    return text;
}

/* A column of the table: control characters would break the line. */
std::string Cell(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

bool OpenMachine(const std::string &root)
{
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) {
        Complain("cannot open the machine in " + root + ": " + PlatLastDiagnostic() +
                 " (choose another folder with --root)");
        return false;
    }
    return true;
}

/* The queued jobs of every process on the machine; false when the queue
 * cannot be read. */
bool ReadJobs(std::vector<PLAT_SPOOL_JOB> *jobs)
{
    for (int tries = 0; tries < 5; tries++) {
        int count = PlatSpoolerListJobs(nullptr, 0);
        if (count < 0)
            return false;
        jobs->assign((size_t)count + 8, PLAT_SPOOL_JOB());
        int again = PlatSpoolerListJobs(jobs->data(), (int)jobs->size());
        if (again < 0)
            return false;
        if (again <= (int)jobs->size()) {
            jobs->resize((size_t)again);
            return true;
        }
    }
    return false;
}

} // namespace

int ListJobsCommand(const std::string &root, bool json)
{
    if (!OpenMachine(root))
        return EXIT_ENVIRONMENT;
    std::vector<PLAT_SPOOL_JOB> jobs;
    if (!ReadJobs(&jobs)) {
        Complain(std::string("cannot read the machine's queue: ") + PlatLastDiagnostic());
        return EXIT_ENVIRONMENT;
    }
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < jobs.size(); i++) {
            const PLAT_SPOOL_JOB &j = jobs[i];
            std::string words;
            for (const std::string &w : StatusWords(j.status))
                words += (words.empty() ? "\"" : ", \"") + w + "\"";
            std::printf("%s\n  {\"id\": %u, \"port\": %s, \"printer\": %s, \"document\": %s, "
                        "\"user\": %s, \"pid\": %u, \"submitted\": \"%s\", \"status\": [%s], "
                        "\"status_bits\": %u, \"status_text\": %s}",
                        i ? "," : "", (unsigned)j.jobId, JsonText(j.portName).c_str(),
                        JsonText(j.printerName).c_str(), JsonText(j.document).c_str(),
                        JsonText(j.userName).c_str(), (unsigned)j.ownerPid,
                        UtcTime(j.submitted).c_str(), words.c_str(), (unsigned)j.status,
                        JsonText(j.statusText).c_str());
        }
        std::printf("%s]\n", jobs.empty() ? "" : "\n");
        return EXIT_OK;
    }
    if (jobs.empty()) {
        std::printf("no jobs\n");
        return EXIT_OK;
    }
    std::printf("%-6s %-14s %-10s %-8s %-19s  %-40s %s\n", "JOB", "PORT", "USER", "PID",
                "SUBMITTED", "STATUS", "DOCUMENT");
    for (const PLAT_SPOOL_JOB &j : jobs) {
        std::string status;
        for (const std::string &w : StatusWords(j.status))
            status += (status.empty() ? "" : ", ") + w;
        if (j.statusText[0] != '\0')
            status += ": " + Cell(j.statusText);
        std::printf("%-6u %-14s %-10s %-8u %-19s  %-40s %s\n", (unsigned)j.jobId,
                    Cell(j.portName).c_str(), Cell(j.userName).c_str(), (unsigned)j.ownerPid,
                    Time(j.submitted).c_str(), status.c_str(), Cell(j.document).c_str());
    }
    return EXIT_OK;
}

int ControlJobCommand(const std::string &root, JobControl control, DWORD jobId)
{
    if (!OpenMachine(root))
        return EXIT_ENVIRONMENT;
    /* A queue that cannot be read holds no answer about the job: saying
     * there is no such job would be a guess. */
    if (PlatSpoolerListJobs(nullptr, 0) < 0) {
        Complain(std::string("cannot read the machine's queue: ") + PlatLastDiagnostic());
        return EXIT_ENVIRONMENT;
    }
    PLAT_SPOOL_JOB job;
    if (!PlatSpoolerGetJob(jobId, &job) || !job.queued) {
        Complain("there is no job " + std::to_string(jobId) + " (see 'ovnbr jobs')");
        return EXIT_FAILED;
    }
    const char *done = "";
    BOOL changed = FALSE;
    switch (control) {
    case JOB_CANCEL:
        changed = PlatSpoolerDeleteJob(jobId);
        done = "cancelled";
        break;
    case JOB_PAUSE:
        changed = PlatSpoolerPauseJob(jobId);
        done = "paused";
        break;
    case JOB_RESUME:
        changed = PlatSpoolerResumeJob(jobId);
        done = "resumed";
        break;
    }
    if (!changed) {
        /* The job is there but could not be changed: the queue is only
         * readable for this user, or the job left meanwhile. */
        if (PlatSpoolerGetJob(jobId, &job) && job.queued) {
            Complain("job " + std::to_string(jobId) + " not changed: this user may not change "
                     "the queue of " + root);
            return EXIT_ENVIRONMENT;
        }
        Complain("there is no job " + std::to_string(jobId) + " (see 'ovnbr jobs')");
        return EXIT_FAILED;
    }
    std::printf("%s job %u (%s on '%s')\n", done, (unsigned)jobId, Cell(job.document).c_str(),
                Cell(job.portName).c_str());
    return EXIT_OK;
}
