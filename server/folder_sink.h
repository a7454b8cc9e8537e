/*
 * Jobs into numbered folders, as `ovnbr receive` keeps them: each job's
 * files under the names its sender gave (a raw job's bytes in "raw") in a
 * folder 0001, 0002... of the inbox, announced on one line.  A job collects
 * in a hidden folder of its own and gets its number only when it is whole,
 * so that a refused or broken job leaves no folder.  Numbers go on past
 * every entry of the inbox named as one, whatever it is, so that nothing
 * already there is taken over and no job is lost to it.
 *
 * A name is stored as it came when it is plain (letters, digits, '.', '-',
 * '_', not beginning with '.'); any other byte, such as those of a PC
 * named JOHN'S or BÜRO (0xDC in Windows-1252), is stored as %XX.  A file
 * whose name the job has stored already gets ".2", ".3"... added.  Either
 * is told in the job's log line.
 */
#ifndef OVNBR_SERVER_FOLDER_SINK_H
#define OVNBR_SERVER_FOLDER_SINK_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/sink.h"

/* One stored job. */
struct ReceivedJob {
    int number = 0;
    std::string folder;
    std::string kind; /* "lpd" or "raw" */
    std::string queue;
    std::vector<std::pair<std::string, unsigned long long>> files; /* name, size */
    std::vector<std::string> renamed; /* "'sent' as stored" for names not kept */
};

class FolderSinks : public JobSinks {
public:
    /* `log`, when not null, takes the line that announces each job. */
    FolderSinks(const std::string &dir, FILE *log) : dir_(dir), log_(log) {}
    /* Makes the inbox and continues the numbering of folders already there. */
    bool Prepare(std::string *why) override;
    bool Check(const std::string &queue, std::string *why) override;
    std::unique_ptr<JobSink> Open() override;
    bool QueueState(const std::string &queue, bool longForm, std::string *text,
                    std::string *why) override;
    bool KeepsFiles() const override { return true; }
    /* Every name the server lets through is stored in a safe form (see
     * StoredName), so only hidden names ('.', '..', '.x') are refused. */
    bool TakesFileName(const std::string &name) const override
    {
        return !name.empty() && name[0] != '.';
    }

    /* Waits until `count` jobs have been stored or `seconds` passed. */
    bool WaitJobs(int count, double seconds);
    std::vector<ReceivedJob> Jobs();

    /* For the jobs: a fresh folder to collect one in ("" with a reason),
     * why this side could not write, and the numbered folder a whole job
     * goes to. */
    std::string IncomingFolder(std::string *why);
    std::string DiskFault(int error) const;
    bool Store(ReceivedJob job, std::string *why);

private:
    void Log(const std::string &line);
    /* The first free number from `from` on, its folder made (empty) for
     * the job; 0 with a reason when there is none. */
    int ClaimFolder(int from, std::string *folder, std::string *why);

    std::string dir_;
    FILE *log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedJob> jobs_;
    int nextNumber_ = 1;
};

#endif
