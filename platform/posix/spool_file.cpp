/*
 * The spooler's queue file, shared by the processes of one machine root.
 *
 * Contents: the text form (Encode, Decode, FormatState, ParseState); the
 * lock file and the change check (SpoolFileOpen, SpoolFileLock,
 * SpoolFileChanged); reading and atomic replacement (SpoolFileLoad,
 * SpoolFileStore); owner processes (SpoolProcessStart, SpoolOwnerAlive).
 *
 * ---- The text form ----
 *
 *     ovnbr-queue 1
 *     next 13
 *     printer NAME PORT
 *     job ID PRINTER PORT DOCUMENT USER PID START STATUS HASTEXT TEXT SUBMITTED CHANGED
 *
 * Fields are separated by one blank.  A text field has every byte below
 * 0x21, 0x7F, '%' and bytes 0x80 and above written as %HH, and the empty
 * text written as a lone '%', so no document name or status text can add
 * a field or a line.  Numbers are decimal; STATUS is the job's status bits.
 *
 * ---- Sharing the file ----
 *
 * As with the registry hive: every spooler call holds an flock on
 * ROOT/spooler.queue.lock (exclusive for a process that may write, shared
 * for one that may only read), reloads the queue when the write counter in
 * the lock file moved (or the file was changed behind the lock's back),
 * and a change is written to a fresh temporary name beside the queue and
 * renamed over it.  The lock file also keeps the next job id, so that a
 * queue file that was emptied or moved aside hands out no id again.  A new
 * job's id is taken there before the job is stored, so that no two
 * processes are given one id even when a store fails (a full disk) and
 * leaves the queue file as it was.
 *
 * A queue file that cannot be read is never taken as an empty queue: that
 * would end every running print's job.  The load fails, naming the line,
 * and nothing writes over the file until it is mended or moved aside.  The queue is not flushed to the disk: its jobs
 * belong to running processes, which a crash of the machine ends too, so a
 * queue lost with it loses nothing that could still print.
 */
#include "platform/posix/spool_file.h"

#include "platform/posix/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace {

const char kHeader[] = "ovnbr-queue 1";
const size_t kGenerationSize = 21; /* twenty digits and a line feed */
const size_t kCountersSize = kGenerationSize + 11; /* and the next id: ten digits, a line feed */

std::string Encode(const std::string &text)
{
    if (text.empty())
        return "%";
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Decode(const std::string &field, std::string *text)
{
    text->clear();
    if (field == "%")
        return true;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] != '%') {
            *text += field[i];
            continue;
        }
        if (i + 2 >= field.size())
            return false;
        int high = HexDigit(field[i + 1]), low = HexDigit(field[i + 2]);
        if (high < 0 || low < 0)
            return false;
        *text += (char)(high * 16 + low);
        i += 2;
    }
    return true;
}

bool Number(const std::string &field, unsigned long long *value)
{
    if (field.empty() || field.size() > 20)
        return false;
    for (char c : field)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    *value = strtoull(field.c_str(), nullptr, 10);
    return errno == 0;
}

std::vector<std::string> Split(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::string FormatState(const SpoolFileState &state)
{
    std::ostringstream out;
    out << kHeader << "\n" << "next " << state.nextJobId << "\n";
    for (const SpoolFilePrinter &p : state.printers)
        out << "printer " << Encode(p.name) << " " << Encode(p.port) << "\n";
    for (const SpoolFileJob &j : state.jobs)
        out << "job " << j.id << " " << Encode(j.printer) << " " << Encode(j.port) << " "
            << Encode(j.document) << " " << Encode(j.user) << " " << j.ownerPid << " "
            << j.ownerStart << " " << j.status << " " << (j.hasText ? 1 : 0) << " "
            << Encode(j.text) << " " << j.submitted << " " << j.changed << "\n";
    return out.str();
}

bool ParseJob(const std::vector<std::string> &f, SpoolFileJob *job)
{
    unsigned long long id, pid, start, status, hasText, submitted, changed;
    if (f.size() != 13 || !Number(f[1], &id) || id == 0 || id > 0xFFFFFFFFull ||
        !Decode(f[2], &job->printer) || !Decode(f[3], &job->port) ||
        !Decode(f[4], &job->document) || !Decode(f[5], &job->user) || !Number(f[6], &pid) ||
        pid == 0 || pid > 0x7FFFFFFFull || !Number(f[7], &start) || !Number(f[8], &status) ||
        status > 0xFFFFFFFFull || !Number(f[9], &hasText) || hasText > 1 ||
        !Decode(f[10], &job->text) || !Number(f[11], &submitted) || !Number(f[12], &changed))
        return false;
    job->id = (uint32_t)id;
    job->ownerPid = (long)pid;
    job->ownerStart = start;
    job->status = (uint32_t)status;
    job->hasText = hasText != 0;
    job->submitted = (int64_t)submitted;
    job->changed = (int64_t)changed;
    return true;
}

/* A line as it may be quoted in a message: bounded, control bytes shown
 * as '?'. */
std::string Shown(const std::string &line)
{
    std::string out = line.substr(0, 40);
    for (char &c : out)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F)
            c = '?';
    return line.size() > 40 ? "'" + out + "...'" : "'" + out + "'";
}

/* The queue in `text`; false with the line at fault in *error.  Nothing
 * of a damaged queue is taken: a job skipped here would look to every
 * other process as a job that ended, and be cancelled under its print. */
bool ParseState(const std::string &text, SpoolFileState *state, std::string *error)
{
    *state = SpoolFileState();
    if (text.empty()) {
        *error = "line 1: the file is empty (it should begin with '" + std::string(kHeader) +
                 "')";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (line != kHeader) {
        *error = "line 1: not a queue file (it should begin with '" + std::string(kHeader) +
                 "')";
        return false;
    }
    if (text.back() != '\n') {
        *error = "the last line is cut short";
        return false;
    }
    std::map<uint32_t, bool> ids;
    for (unsigned long number = 2; std::getline(in, line); number++) {
        std::vector<std::string> f = Split(line);
        unsigned long long next;
        bool good = false;
        if (f[0] == "next") {
            good = f.size() == 2 && Number(f[1], &next) && next > 0 && next <= 0xFFFFFFFFull;
            if (good)
                state->nextJobId = (uint32_t)next;
        } else if (f[0] == "printer") {
            SpoolFilePrinter p;
            good = f.size() == 3 && Decode(f[1], &p.name) && Decode(f[2], &p.port) &&
                   !p.name.empty();
            if (good)
                state->printers.push_back(p);
        } else if (f[0] == "job") {
            SpoolFileJob job;
            good = ParseJob(f, &job) && ids.emplace(job.id, true).second;
            if (good)
                state->jobs.push_back(job);
        }
        if (!good) {
            *error = "line " + std::to_string(number) + ": not a line of the queue (" +
                     Shown(line) + ")";
            *state = SpoolFileState();
            return false;
        }
    }
    /* Ids are never handed out twice, even when the "next" line was lost. */
    for (const SpoolFileJob &j : state->jobs)
        if (j.id >= state->nextJobId)
            state->nextJobId = j.id + 1;
    return true;
}

std::string Describe(const std::string &path, const char *what, int error)
{
    return "spooler queue " + path + ": " + what + ": " + strerror(error);
}

/* Keeps a file that every user of the machine reads readable by them,
 * whatever the umask of the process that made it (a CUPS backend runs with
 * 077).  Only its owner can change the mode; others leave it. */
void KeepReadable(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0644)
        fchmod(fd, 0644);
}

bool OpenLockFile(SpoolFile *file, std::string *error)
{
    file->writable = true;
    file->lockFd =
        open(file->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (file->lockFd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        /* A user who may read the machine but not change it still sees its
         * queue.  No lock file yet means nothing was ever queued. */
        file->writable = false;
        file->lockFd = open(file->lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (file->lockFd < 0 && errno == ENOENT) {
            file->lockPid = (long)getpid();
            return true;
        }
    }
    if (file->lockFd < 0) {
        *error = Describe(file->lockPath, "cannot open the lock file", errno);
        return false;
    }
    struct stat st;
    if (fstat(file->lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file->lockFd);
        file->lockFd = -1;
        *error = Describe(file->lockPath, "cannot open the lock file", EINVAL) +
                 " (it is not a regular file)";
        return false;
    }
    if (file->writable)
        KeepReadable(file->lockFd);
    file->lockPid = (long)getpid();
    return true;
}

/* The lock file holds the queue's write counter and, beside it, the next
 * job id: a copy that outlives a queue file that was emptied, damaged or
 * moved aside, so that job numbers are not handed out again. */
void ReadCounters(const SpoolFile *file, uint64_t *generation, uint32_t *next)
{
    char text[kCountersSize + 1];
    *generation = 0;
    *next = 0;
    ssize_t got = file->lockFd >= 0 ? pread(file->lockFd, text, kCountersSize, 0) : 0;
    if (got <= 0)
        return;
    text[got] = '\0';
    *generation = strtoull(text, nullptr, 10);
    if (got == (ssize_t)kCountersSize) {
        unsigned long long value = strtoull(text + kGenerationSize, nullptr, 10);
        *next = value <= 0xFFFFFFFFull ? (uint32_t)value : 0;
    }
}

uint64_t ReadGeneration(const SpoolFile *file)
{
    uint64_t generation;
    uint32_t next;
    ReadCounters(file, &generation, &next);
    return generation;
}

/* What tells one version of the queue file from another written behind
 * the lock's back (an editor, `: > spooler.queue`). */
void Identify(const struct stat *st, SpoolFile *file)
{
    file->fileExists = st != nullptr;
    file->fileIno = st != nullptr ? (uint64_t)st->st_ino : 0;
    file->fileSize = st != nullptr ? (uint64_t)st->st_size : 0;
    file->fileMtime = st != nullptr ? (uint64_t)st->st_mtim.tv_sec * 1000000000ull +
                                          (uint64_t)st->st_mtim.tv_nsec
                                    : 0;
}

bool SameIdentity(const SpoolFile *file)
{
    struct stat st;
    SpoolFile now;
    Identify(stat(file->path.c_str(), &st) == 0 ? &st : nullptr, &now);
    return now.fileExists == file->fileExists && now.fileIno == file->fileIno &&
           now.fileSize == file->fileSize && now.fileMtime == file->fileMtime;
}

} // namespace

bool SpoolFileOpen(SpoolFile *file, const std::string &root, std::string *error)
{
    SpoolFileClose(file);
    file->path = root + "/spooler.queue";
    file->lockPath = file->path + ".lock";
    file->generation = 0;
    file->loaded = false;
    file->staleRemoved = false;
    return OpenLockFile(file, error);
}

void SpoolFileClose(SpoolFile *file)
{
    if (file->lockFd >= 0)
        close(file->lockFd);
    file->lockFd = -1;
    file->loaded = false;
}

bool SpoolFileLock(SpoolFile *file, std::string *error)
{
    /* A forked child takes a lock description of its own (see hive_file). */
    if (file->lockPid != (long)getpid()) {
        if (file->lockFd >= 0)
            close(file->lockFd);
        file->lockFd = -1;
        file->loaded = false;
        if (!OpenLockFile(file, error))
            return false;
    }
    if (file->lockFd < 0)
        return true; /* a reader of a queue that was never written */
    while (flock(file->lockFd, file->writable ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            *error = Describe(file->lockPath, "cannot lock", errno);
            return false;
        }
    }
    return true;
}

void SpoolFileUnlock(SpoolFile *file)
{
    if (file->lockFd >= 0)
        flock(file->lockFd, LOCK_UN);
}

bool SpoolFileChanged(SpoolFile *file)
{
    return !file->loaded || ReadGeneration(file) != file->generation || !SameIdentity(file);
}

bool SpoolFileLoad(SpoolFile *file, SpoolFileState *state, std::string *error)
{
    uint64_t generation;
    uint32_t next;
    ReadCounters(file, &generation, &next);
    file->loaded = false;
    int fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    std::string text;
    struct stat st;
    if (fd < 0 && errno != ENOENT) {
        *error = Describe(file->path, "cannot read", errno);
        if (errno == ELOOP)
            *error += " (it is a symbolic link, which is never followed)";
        return false;
    }
    if (fd >= 0) {
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = Describe(file->path, "cannot read", EINVAL) + " (not a regular file)";
            close(fd);
            return false;
        }
        char buffer[8192];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = Describe(file->path, "cannot read", errno);
                close(fd);
                return false;
            }
            if (n == 0)
                break;
            text.append(buffer, (size_t)n);
        }
        close(fd);
    }
    std::string why;
    if (fd >= 0 && !ParseState(text, state, &why)) {
        *error = "spooler queue " + file->path + " " + why +
                 "; it was left as it is and no job can be queued or listed until it is mended "
                 "or moved aside (running prints then put their jobs back)";
        return false;
    }
    if (fd < 0)
        *state = SpoolFileState();
    if (next > state->nextJobId)
        state->nextJobId = next;
    Identify(fd >= 0 ? &st : nullptr, file);
    file->generation = generation;
    file->loaded = true;
    return true;
}

bool SpoolFileStore(SpoolFile *file, const SpoolFileState &state, std::string *error)
{
    if (!file->writable || file->lockFd < 0) {
        *error = Describe(file->path, "cannot change", EACCES);
        return false;
    }
    std::string text = FormatState(state);
    /* Readable by every user of the machine, whatever the umask of the
     * process that writes it (a CUPS backend runs with 077). */
    /* Once per opening: a change costs a few hundred microseconds, and a
     * listing of the folder at each would add to it for files that only a
     * killed writer leaves. */
    if (!file->staleRemoved)
        FreshFileRemoveStale(file->path);
    file->staleRemoved = true;
    std::string temporary;
    int fd = FreshFileCreate(file->path, 0644, &temporary);
    if (fd < 0) {
        *error = Describe(temporary, "cannot create", errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = Describe(temporary, "cannot write", errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += (size_t)n;
    }
    struct stat st;
    bool statted = fstat(fd, &st) == 0;
    close(fd);
    if (!statted || rename(temporary.c_str(), file->path.c_str()) != 0) {
        *error = Describe(file->path, "cannot replace", errno);
        unlink(temporary.c_str());
        return false;
    }
    Identify(&st, file);
    /* A number taken since this process last read the queue (by a print
     * whose job then could not be stored) is never handed back: the next
     * number only grows. */
    uint64_t generation;
    uint32_t next;
    ReadCounters(file, &generation, &next);
    if (state.nextJobId > next)
        next = state.nextJobId;
    generation++;
    char counters[kCountersSize + 1];
    snprintf(counters, sizeof counters, "%020llu\n%010lu\n", (unsigned long long)generation,
             (unsigned long)next);
    if (pwrite(file->lockFd, counters, kCountersSize, 0) != (ssize_t)kCountersSize) {
        *error = Describe(file->lockPath, "cannot count the change", errno);
        return false;
    }
    file->generation = generation;
    file->loaded = true;
    return true;
}

bool SpoolFileTakeJobId(SpoolFile *file, uint32_t atLeast, uint32_t *id, std::string *error)
{
    if (!file->writable || file->lockFd < 0) {
        *error = Describe(file->lockPath, "cannot change", EACCES);
        return false;
    }
    uint64_t generation;
    uint32_t next;
    ReadCounters(file, &generation, &next);
    uint32_t taken = next > atLeast ? next : atLeast;
    if (taken == 0)
        taken = 1;
    if (taken == 0xFFFFFFFFu) {
        *error = Describe(file->lockPath, "cannot number another job", EOVERFLOW);
        return false;
    }
    /* The write counter stays: the queue itself did not change. */
    char counters[kCountersSize + 1];
    snprintf(counters, sizeof counters, "%020llu\n%010lu\n", (unsigned long long)generation,
             (unsigned long)(taken + 1));
    ssize_t written = pwrite(file->lockFd, counters, kCountersSize, 0);
    if (written != (ssize_t)kCountersSize) {
        *error = Describe(file->lockPath, "cannot keep the next job number",
                          written < 0 ? errno : ENOSPC);
        return false;
    }
    *id = taken;
    return true;
}

uint64_t SpoolProcessStart(long pid)
{
    /* Read relative to a descriptor of /proc, never by the path
     * "/proc/PID/stat": a user-mode emulator (qemu-user running a 32-bit
     * build) answers a process that opens its own entry by that path with a
     * start time of its own making, which then differs from what every other
     * process reads for it, and its jobs would look orphaned to them. */
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    char path[32];
    snprintf(path, sizeof path, "%ld/stat", pid);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    close(proc);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    /* The command name in parentheses may hold blanks: count the fields
     * after its closing parenthesis; the start time is field 22. */
    const char *p = strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X')
        return 0; /* a zombie has ended: it will never print again */
    int field = 2;
    while (*p != '\0' && field < 22) {
        if (*p == ' ')
            field++;
        p++;
    }
    return field == 22 ? strtoull(p, nullptr, 10) : 0;
}

bool SpoolOwnerAlive(long pid, uint64_t start)
{
    if (pid <= 0)
        return false;
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM)
        return false;
    uint64_t now = SpoolProcessStart(pid);
    return now != 0 && (start == 0 || now == start);
}
