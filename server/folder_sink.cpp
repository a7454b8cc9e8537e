/*
 * Jobs into numbered folders (see folder_sink.h).
 *
 * Received jobs are their senders' documents: folders and files are the
 * receiver's alone, and made so that nothing planted in an inbox others
 * may write to (a link, a folder of theirs) takes a job's files.
 */
#include "server/folder_sink.h"

#include "server/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

namespace {

/* Removes a job's collecting folder and what it holds. */
void Discard(const std::string &folder)
{
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
}

/* `name` as a plain file name of this folder (see folder_sink.h). */
std::string StoredName(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = (unsigned char)name[i];
        if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0)) {
            out += (char)c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    /* Room for a suffix within the file system's 255 bytes. */
    if (out.size() > 200)
        out.resize(200);
    return out.empty() ? "_" : out;
}

class FolderJob : public JobSink {
public:
    explicit FolderJob(FolderSinks *sinks) : sinks_(sinks) {}
    ~FolderJob() override { Abort(); }

    bool Begin(const JobAttributes &attributes, std::string *why) override
    {
        job_.kind = attributes.kind;
        job_.queue = attributes.queue;
        job_.folder = sinks_->IncomingFolder(why);
        return !job_.folder.empty();
    }

    bool File(const std::string &name, bool control, std::string *why) override
    {
        (void)control;
        if (!CloseFile(why))
            return false;
        /* The folder is the job's own: a name is taken only by a file of
         * this job, which keeps it. */
        std::string plain = StoredName(name), stored = plain;
        for (int copy = 2;; copy++) {
            out_ = open((job_.folder + "/" + stored).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out_ >= 0 || errno != EEXIST || copy > 1000)
                break;
            stored = plain + "." + std::to_string(copy);
        }
        if (out_ < 0) {
            *why = sinks_->DiskFault(errno);
            return false;
        }
        if (stored != name)
            job_.renamed.push_back("'" + Printable(name) + "' as " + stored);
        job_.files.push_back({stored, 0});
        return true;
    }

    bool Write(const char *data, size_t size, std::string *why) override
    {
        /* A short write (the disk filling up) has stored part: it counts. */
        for (size_t done = 0; done < size;) {
            ssize_t w = write(out_, data + done, size - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                *why = sinks_->DiskFault(w < 0 ? errno : ENOSPC);
                return false;
            }
            done += (size_t)w;
            job_.files.back().second += (unsigned long long)w;
        }
        return true;
    }

    unsigned long long Stored() const override
    {
        return job_.files.empty() ? 0 : job_.files.back().second;
    }

    bool End(std::string *why) override
    {
        if (!CloseFile(why))
            return false;
        /* The folder is the store's now, stored or discarded. */
        ReceivedJob job = job_;
        job_.folder.clear();
        return sinks_->Store(job, why);
    }

    void Abort() override
    {
        if (out_ >= 0)
            close(out_);
        out_ = -1;
        if (!job_.folder.empty())
            Discard(job_.folder);
        job_.folder.clear();
    }

private:
    bool CloseFile(std::string *why)
    {
        if (out_ < 0)
            return true;
        int closed = close(out_);
        out_ = -1;
        if (closed != 0) {
            *why = sinks_->DiskFault(errno);
            return false;
        }
        return true;
    }

    FolderSinks *sinks_;
    ReceivedJob job_;
    int out_ = -1;
};

} // namespace

bool FolderSinks::Prepare(std::string *why)
{
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    /* Go on after the highest number already there, gaps and all: a
     * number is any name of digits alone, of whatever kind (a folder, a
     * file, a link that leads nowhere). */
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) {
        *why = "cannot read " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    long long highest = 0;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t length = std::strlen(name);
        if (length == 0 || length > 9 || std::strspn(name, "0123456789") != length)
            continue;
        long long n = std::atoll(name);
        if (n > highest)
            highest = n;
    }
    closedir(d);
    std::lock_guard<std::mutex> lock(mutex_);
    nextNumber_ = (int)highest + 1;
    return true;
}

bool FolderSinks::Check(const std::string &queue, std::string *why)
{
    /* Every plain queue name takes jobs: the folder is the queue. */
    (void)queue, (void)why;
    return true;
}

std::unique_ptr<JobSink> FolderSinks::Open() { return std::unique_ptr<JobSink>(new FolderJob(this)); }

bool FolderSinks::QueueState(const std::string &queue, bool longForm, std::string *text,
                             std::string *why)
{
    (void)queue, (void)why;
    /* Answered so that lpq and lprm do not hang. */
    *text = "ovnbr receive keeps no queue\n";
    Log("refused LPD command " + std::to_string(longForm ? 4 : 3) +
        ": only receive-job is served");
    return true;
}

bool FolderSinks::WaitJobs(int count, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return (int)jobs_.size() >= count; });
}

std::vector<ReceivedJob> FolderSinks::Jobs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

std::string FolderSinks::IncomingFolder(std::string *why)
{
    /* A fresh name of the receiver's own, only its owner's. */
    std::string folder = dir_ + "/.incoming-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        *why = "cannot create a folder for a job in " + dir_ + ": " + std::strerror(errno);
        return "";
    }
    return folder;
}

std::string FolderSinks::DiskFault(int error) const
{
    if (error == ENOSPC || error == EDQUOT)
        return "no space left in " + dir_;
    return "cannot write in " + dir_ + ": " + std::strerror(error);
}

bool FolderSinks::Store(ReceivedJob job, std::string *why)
{
    std::string incoming = job.folder;
    /* The claimed folder is empty and this receiver's: the job's folder
     * takes its place whole.  One that something was put in meanwhile is
     * left as it is, and the next number tried. */
    for (int tries = 0;; tries++) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.number = ClaimFolder(nextNumber_, &job.folder, why);
            if (job.number > 0)
                nextNumber_ = job.number + 1;
        }
        if (job.number == 0) {
            Discard(incoming);
            return false;
        }
        if (rename(incoming.c_str(), job.folder.c_str()) == 0)
            break;
        int error = errno;
        if ((error != ENOTEMPTY && error != EEXIST) || tries == 10) {
            *why = "cannot store job " + std::to_string(job.number) + " in " + job.folder + ": " +
                   std::strerror(error);
            rmdir(job.folder.c_str());
            Discard(incoming);
            return false;
        }
    }
    std::string line = "job " + std::to_string(job.number) + ": " + job.kind;
    if (job.kind == "lpd")
        line += " queue " + job.queue;
    for (auto &file : job.files)
        line += ", " + file.first + " (" + std::to_string(file.second) + " bytes)";
    line += " in " + job.folder;
    for (size_t i = 0; i < job.renamed.size(); i++)
        line += (i == 0 ? " (stored " : ", ") + job.renamed[i];
    Log(line + (job.renamed.empty() ? "" : ")"));
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    changed_.notify_all();
    return true;
}

int FolderSinks::ClaimFolder(int from, std::string *folder, std::string *why)
{
    /* Whatever holds a number (a folder or file of someone else's, a
     * link) is passed over; a bounded number of them. */
    for (int n = from; n < from + 1000 && n < 1000000000; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04d", n);
        *folder = dir_ + name;
        if (mkdir(folder->c_str(), 0700) == 0)
            return n;
        if (errno != EEXIST) {
            *why = "cannot store job " + std::to_string(n) + " in " + *folder + ": " +
                   std::strerror(errno);
            return 0;
        }
    }
    *why = "cannot store a job in " + dir_ + ": the next 1000 numbers are taken";
    return 0;
}

void FolderSinks::Log(const std::string &line)
{
    if (log_ != nullptr) {
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }
}
