/*
 * The stand-in print spooler: printers, their queues of jobs, printer
 * handles, the monitors whose ports it lists, and the log of job-control
 * commands.
 *
 *   packing             Packer: structures first, their texts after them
 *   the shared queue    Sync / Commit: one queue per persistent machine
 *   client calls        OpenPrinterA ... EnumPortsA
 *   host side           PlatSpooler*: printers, jobs, scheduled changes
 *
 * One mutex guards everything.  It is never held while calling out (into
 * a monitor's EnumPorts, the clock or the window table), since a monitor
 * holds its own lock while it calls the spooler.
 *
 * On a persistent machine the printers and the queued jobs belong to the
 * machine, not to this process: every process that prints on one root
 * sees and changes the same queues, as the clients of one spooler do.
 * Each call then takes the queue file's lock (posix/spool_file.h), reloads
 * what another process changed, and writes back what it changed.  A job
 * whose owner process is gone is dropped by the next call that sees it, so
 * a killed print leaves no job that looks alive.  Handles, monitors, the
 * log of commands and of status texts stay this process's own.
 */
#include "platform/spooler.h"

#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/posix/spool_file.h"
#include "platform/window.h"

namespace {

const char kDriverName[] = "Generic / Text Only";
const char kPrintProcessor[] = "WinPrint";
const char kDatatype[] = "RAW";
const char *const kBuiltinPorts[] = {"LPT1:", "COM1:", "FILE:"};

struct Job {
    DWORD id;
    std::string printer;
    std::string port;
    std::string document;
    std::string user;
    long ownerPid;
    unsigned long long ownerStart;
    DWORD status;
    bool hasText;
    std::string text;
    std::vector<std::string> texts; /* every text set through SetJobA in this process */
    bool queued;
    long long submitted; /* seconds since 1970 */
    long long changed;
    /* What the queue file held for the job when this process last read or
     * stored it: what differs from it is a change of this process that is
     * not stored yet (the file could not be read or written), and a
     * reload must not undo it. */
    DWORD savedStatus;
    bool savedHasText;
    std::string savedText;
    bool savedQueued;
};

struct Printer {
    std::string name;
    std::string port;
};

struct PrinterHandle {
    std::string printer;
};

struct Scheduled {
    DWORD jobId;
    int change;
    int timer;
};

std::mutex gLock;
std::vector<Printer> gPrinters;
std::vector<Job> gJobs; /* every job since the reset, in submission order */
DWORD gNextJobId = 1;
std::unordered_map<HANDLE, PrinterHandle *> gHandles;
std::vector<LPMONITOR> gMonitors;
std::vector<PLAT_SPOOL_COMMAND> gCommands;
std::map<unsigned long long, Scheduled> gScheduled;
unsigned long long gScheduleSeq = 0;

/* The machine's queue, on a persistent machine (gShared). */
bool gShared = false;
bool gFileOpen = false;
SpoolFile gFile;
bool gDirty = false; /* this call changed what the queue holds */
bool gViewed = false; /* this process has read the queue since the reset */

template <typename T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

bool SameName(const std::string &a, const char *b) {
    if (b == nullptr || a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Printer *FindPrinter(const char *name) {
    for (Printer &p : gPrinters)
        if (SameName(p.name, name)) return &p;
    return nullptr;
}

Job *FindJob(DWORD id) {
    for (Job &j : gJobs)
        if (j.id == id) return &j;
    return nullptr;
}

/* A job still in the queue of `printer`. */
Job *FindQueuedJob(const std::string &printer, DWORD id) {
    Job *j = FindJob(id);
    return (j != nullptr && j->queued && j->printer == printer) ? j : nullptr;
}

std::vector<Job *> QueueOf(const std::string &printer) {
    std::vector<Job *> queue;
    for (Job &j : gJobs)
        if (j.queued && j.printer == printer) queue.push_back(&j);
    return queue;
}

DWORD PositionOf(const Job &job) {
    DWORD position = 0;
    for (Job *j : QueueOf(job.printer)) {
        position++;
        if (j == &job) return position;
    }
    return 0;
}

PrinterHandle *FindHandle(HANDLE h) {
    auto it = gHandles.find(h);
    return it == gHandles.end() ? nullptr : it->second;
}

/* ---- the shared queue ---- */

long long Now() { return (long long)time(nullptr); }

Job FromRecord(const SpoolFileJob &r) {
    Job job;
    job.id = r.id;
    job.printer = r.printer;
    job.port = r.port;
    job.document = r.document;
    job.user = r.user;
    job.ownerPid = r.ownerPid;
    job.ownerStart = r.ownerStart;
    job.status = r.status;
    job.hasText = r.hasText;
    job.text = r.text;
    job.queued = true;
    job.submitted = r.submitted;
    job.changed = r.changed;
    job.savedStatus = r.status;
    job.savedHasText = r.hasText;
    job.savedText = r.text;
    job.savedQueued = true;
    return job;
}

/* What the file now holds for a job this process knows, with the changes
 * this process made since it last stored the job laid over it: a status
 * bit, the status text or the job's leaving the queue.  What the file
 * changed otherwise (another process's pause or cancel) is kept. */
Job Reconcile(Job &ours, const SpoolFileJob &record) {
    Job merged = FromRecord(record);
    merged.texts = std::move(ours.texts);
    DWORD mine = ours.status ^ ours.savedStatus;
    merged.status = (record.status & ~mine) | (ours.status & mine);
    if (ours.hasText != ours.savedHasText || ours.text != ours.savedText) {
        merged.hasText = ours.hasText;
        merged.text = ours.text;
    }
    if (ours.savedQueued && !ours.queued) merged.queued = false;
    if (merged.status != record.status || merged.hasText != record.hasText ||
        merged.text != record.text || !merged.queued) {
        merged.changed = std::max(ours.changed, (long long)record.changed);
        gDirty = true;
    }
    return merged;
}

SpoolFileJob ToRecord(const Job &job) {
    SpoolFileJob r;
    r.id = job.id;
    r.printer = job.printer;
    r.port = job.port;
    r.document = job.document;
    r.user = job.user;
    r.ownerPid = job.ownerPid;
    r.ownerStart = job.ownerStart;
    r.status = job.status;
    r.hasText = job.hasText;
    r.text = job.text;
    r.submitted = job.submitted;
    r.changed = job.changed;
    return r;
}

/* Takes what the queue file holds as this process's view.  Jobs of this
 * process that it took out of the queue stay readable (PlatSpoolerGetJob);
 * those of other processes are forgotten once they left it. */
void Merge(const SpoolFileState &state) {
    gPrinters.clear();
    for (const SpoolFilePrinter &p : state.printers) gPrinters.push_back(Printer{p.name, p.port});
    if (state.nextJobId > gNextJobId) gNextJobId = state.nextJobId;
    std::map<DWORD, const SpoolFileJob *> inFile;
    for (const SpoolFileJob &r : state.jobs) inFile[r.id] = &r;
    long self = (long)getpid();
    std::vector<Job> merged;
    for (Job &j : gJobs) {
        auto it = inFile.find(j.id);
        if (it != inFile.end()) {
            merged.push_back(Reconcile(j, *it->second));
            inFile.erase(it);
        } else if (j.ownerPid == self) {
            /* Only its owner takes a live job out of the queue, so a job of
             * ours that is missing was lost with the file (emptied, damaged
             * and moved aside): it goes back in, under its own id. */
            if (j.queued) gDirty = true;
            if (j.id >= gNextJobId) gNextJobId = j.id + 1;
            merged.push_back(std::move(j));
        }
    }
    for (auto &entry : inFile) merged.push_back(FromRecord(*entry.second));
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Job &a, const Job &b) { return a.id < b.id; });
    gJobs = std::move(merged);
    /* A job put back keeps its printer listed, so that its port still
     * counts as in use. */
    for (const Job &j : gJobs)
        if (j.queued && j.ownerPid == self && FindPrinter(j.printer.c_str()) == nullptr)
            gPrinters.push_back(Printer{j.printer, j.port});
}

/* Owners found alive, and when their start time was last read. */
struct OwnerCheck {
    unsigned long long start;
    std::chrono::steady_clock::time_point checked;
};
std::map<long, OwnerCheck> gOwners;

/* Whether a job's owner still runs.  A signal 0 each time tells a process
 * that is gone; its start time (which tells a reused pid, and a zombie, from
 * the owner) is read at most once a second per owner, since the monitor
 * asks for its job's status about once a second and every call looks at
 * every owner. */
bool OwnerAlive(long pid, unsigned long long start) {
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM) {
        gOwners.erase(pid);
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    auto it = gOwners.find(pid);
    if (it != gOwners.end() && it->second.start == start &&
        now - it->second.checked < std::chrono::seconds(1))
        return true;
    if (!SpoolOwnerAlive(pid, start)) {
        gOwners.erase(pid);
        return false;
    }
    gOwners[pid] = OwnerCheck{start, now};
    return true;
}

/* A queued job whose owner process ended can never be printed: it leaves
 * the queue. */
void DropOrphans() {
    long self = (long)getpid();
    for (Job &j : gJobs) {
        if (!j.queued || j.ownerPid == self) continue;
        if (!OwnerAlive(j.ownerPid, j.ownerStart)) {
            j.queued = false;
            gDirty = true;
        }
    }
}

/* One spooler call's hold on everything: the mutex, and on a persistent
 * machine the queue's lock with this process's view brought up to date.
 * `ok` false: the queue could not be read, and the call fails. */
class Hold {
public:
    Hold() : lock_(gLock) {
        gDirty = false;
        if (!gShared) return;
        std::string error;
        if (!gFileOpen || !SpoolFileLock(&gFile, &error)) {
            if (gFileOpen) PlatSetDiagnostic(error.c_str());
            ok = false;
            return;
        }
        locked_ = true;
        if (SpoolFileChanged(&gFile)) {
            SpoolFileState state;
            if (!SpoolFileLoad(&gFile, &state, &error)) {
                PlatSetDiagnostic(error.c_str());
                /* A process that knows the queue (a running print) goes on
                 * with what it knows, writing nothing, and puts it back
                 * once the file can be read again; one that never read it
                 * has nothing to go on. */
                held_ = true;
                ok = gViewed;
                return;
            }
            gViewed = true;
            Merge(state);
        }
        DropOrphans();
    }
    ~Hold() {
        if (gDirty) Store();
        gDirty = false;
        if (locked_) SpoolFileUnlock(&gFile);
    }
    /* The call changed what the queue holds. */
    void Changed() { gDirty = true; }
    /* Writes what changed to the queue file now; false, with the reason as
     * the diagnostic, when it could not be stored (the changes then stay
     * in this process, to be stored by a later call). */
    bool Store() {
        gDirty = false;
        if (!gShared) return true;
        if (!locked_ || held_ || !gFile.writable) return false;
        SpoolFileState state;
        state.nextJobId = gNextJobId;
        for (const Printer &p : gPrinters)
            state.printers.push_back(SpoolFilePrinter{p.name, p.port});
        for (const Job &j : gJobs)
            if (j.queued) state.jobs.push_back(ToRecord(j));
        std::string error;
        if (!SpoolFileStore(&gFile, state, &error)) {
            PlatSetDiagnostic(error.c_str());
            gFile.loaded = false; /* read the queue afresh next time */
            return false;
        }
        for (Job &j : gJobs) {
            j.savedStatus = j.status;
            j.savedHasText = j.hasText;
            j.savedText = j.text;
            j.savedQueued = j.queued;
        }
        return true;
    }
    /* A new job's id, never given before on this machine. */
    bool TakeJobId(DWORD *id) {
        if (!gShared) {
            *id = gNextJobId++;
            return true;
        }
        std::string error;
        uint32_t taken = 0;
        if (!locked_ || held_ || !SpoolFileTakeJobId(&gFile, gNextJobId, &taken, &error)) {
            if (!error.empty()) PlatSetDiagnostic(error.c_str());
            return false;
        }
        *id = taken;
        gNextJobId = taken + 1;
        return true;
    }
    /* Whether this process may change the queue (a user who may only read
     * the machine may not). */
    bool MayChange() const { return ok && (!gShared || gFile.writable); }
    bool ok = true;

private:
    std::lock_guard<std::mutex> lock_;
    bool locked_ = false;
    bool held_ = false; /* the queue file could not be read */
};

/* Lays structures at the start of the caller's buffer and their texts
 * after them.  Measure first (no buffer), then fill. */
struct Packer {
    LPBYTE texts; /* NULL while measuring */
    DWORD textBytes;

    LPSTR Put(const std::string &text) { return Put(text.c_str()); }
    LPSTR Put(const char *text) {
        if (text == nullptr) return nullptr;
        DWORD length = (DWORD)strlen(text) + 1;
        LPSTR at = texts != nullptr ? (LPSTR)(texts + textBytes) : nullptr;
        if (at != nullptr) memcpy(at, text, length);
        textBytes += length;
        return at;
    }
};

void FillJob(const Job &job, JOB_INFO_2A *info, Packer *pack) {
    JOB_INFO_2A local;
    if (info == nullptr) info = &local;
    memset(info, 0, sizeof *info);
    info->JobId = job.id;
    info->pPrinterName = pack->Put(job.printer);
    info->pMachineName = pack->Put("");
    info->pUserName = pack->Put(job.user);
    info->pDocument = pack->Put(job.document);
    info->pNotifyName = pack->Put(job.user);
    info->pDatatype = pack->Put(kDatatype);
    info->pPrintProcessor = pack->Put(kPrintProcessor);
    info->pParameters = pack->Put("");
    info->pDriverName = pack->Put(kDriverName);
    info->pStatus = job.hasText ? pack->Put(job.text) : nullptr;
    info->Status = job.status;
    info->Priority = 1;
    info->Position = PositionOf(job);
    time_t submitted = (time_t)job.submitted;
    struct tm t;
    gmtime_r(&submitted, &t);
    info->Submitted = SYSTEMTIME{(WORD)(t.tm_year + 1900), (WORD)(t.tm_mon + 1), (WORD)t.tm_wday,
                                 (WORD)t.tm_mday, (WORD)t.tm_hour, (WORD)t.tm_min,
                                 (WORD)t.tm_sec, 0};
}

void FillPrinter(const Printer &printer, PRINTER_INFO_2A *info, Packer *pack) {
    PRINTER_INFO_2A local;
    if (info == nullptr) info = &local;
    memset(info, 0, sizeof *info);
    info->pPrinterName = pack->Put(printer.name);
    info->pShareName = pack->Put("");
    info->pPortName = pack->Put(printer.port);
    info->pDriverName = pack->Put(kDriverName);
    info->pComment = pack->Put("");
    info->pLocation = pack->Put("");
    info->pSepFile = pack->Put("");
    info->pPrintProcessor = pack->Put(kPrintProcessor);
    info->pDatatype = pack->Put(kDatatype);
    info->pParameters = pack->Put("");
    info->Attributes = PRINTER_ATTRIBUTE_LOCAL;
    info->Priority = 1;
    info->DefaultPriority = 1;
    info->cJobs = (DWORD)QueueOf(printer.name).size();
}

/* The needed size as reported, after a value fault may have replaced it. */
DWORD Reported(LPCSTR call, DWORD needed) {
    DWORD value = needed;
    if (PlatFaultValue(call, &value)) return value;
    return needed;
}

/* Carry out a job-control command on a queued job. */
void ApplyCommand(Job *job, DWORD command) {
    job->changed = Now();
    switch (command) {
    case JOB_CONTROL_PAUSE: job->status |= JOB_STATUS_PAUSED; break;
    case JOB_CONTROL_RESUME: job->status &= ~JOB_STATUS_PAUSED; break;
    case JOB_CONTROL_CANCEL:
    case JOB_CONTROL_DELETE: job->status |= JOB_STATUS_DELETING; break;
    case JOB_CONTROL_RESTART: job->status |= JOB_STATUS_RESTART; break;
    case JOB_CONTROL_SENT_TO_PRINTER:
        /* The port is done with it: the job leaves the queue. */
        job->status |= JOB_STATUS_PRINTED;
        job->queued = false;
        break;
    }
}

BOOL ApplyHostChange(DWORD jobId, int change) {
    Hold hold;
    Job *job = FindJob(jobId);
    if (!hold.MayChange() || job == nullptr || !job->queued) return FALSE;
    hold.Changed();
    job->changed = Now();
    switch (change) {
    case PLAT_SPOOL_PAUSE: job->status |= JOB_STATUS_PAUSED; break;
    case PLAT_SPOOL_RESUME: job->status &= ~JOB_STATUS_PAUSED; break;
    case PLAT_SPOOL_DELETE: job->status |= JOB_STATUS_DELETING; break;
    case PLAT_SPOOL_REMOVE: job->queued = false; break;
    case PLAT_SPOOL_PRINTING: job->status |= JOB_STATUS_PRINTING; break;
    default: return FALSE;
    }
    return TRUE;
}

void FireScheduled(void *context) {
    unsigned long long seq = (unsigned long long)(uintptr_t)context;
    Scheduled change;
    {
        std::lock_guard<std::mutex> hold(gLock);
        auto it = gScheduled.find(seq);
        if (it == gScheduled.end()) return; /* cancelled by a reset */
        change = it->second;
        gScheduled.erase(it);
    }
    ApplyHostChange(change.jobId, change.change);
}

/* Built-in module functions are looked up as FARPROC; going through the
 * generic function pointer type keeps the cast free of type warnings. */
template <typename F> FARPROC AsProc(F *function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

} // namespace

/* ---- client side ---- */

/* Open a printer by name; TRUE with a handle in *printer. */
BOOL WINAPI OpenPrinterA(LPSTR printerName, LPHANDLE printer, LPVOID defaults) {
    DWORD error;
    if (PlatFaultHit("OpenPrinterA", &error)) return Fail(error, FALSE);
    if (printer == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Hold hold;
    if (!hold.ok) return Fail(ERROR_ACCESS_DENIED, FALSE);
    Printer *p = FindPrinter(printerName);
    if (p == nullptr) return Fail(ERROR_INVALID_PRINTER_NAME, FALSE);
    PrinterHandle *h = new PrinterHandle{p->name};
    gHandles[(HANDLE)h] = h;
    *printer = (HANDLE)h;
    return TRUE;
}

/* Close a printer handle. */
BOOL WINAPI ClosePrinter(HANDLE printer) {
    DWORD error;
    if (PlatFaultHit("ClosePrinter", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gLock);
    PrinterHandle *h = FindHandle(printer);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    gHandles.erase(printer);
    delete h;
    return TRUE;
}

/* One job of the printer's queue at level 2. */
BOOL WINAPI GetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD size,
                    LPDWORD needed) {
    DWORD error;
    if (PlatFaultHit("GetJobA", &error)) return Fail(error, FALSE);
    if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Hold hold;
    if (!hold.ok) return Fail(ERROR_ACCESS_DENIED, FALSE);
    PrinterHandle *h = FindHandle(printer);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    Job *j = FindQueuedJob(h->printer, jobId);
    if (j == nullptr) {
        *needed = Reported("GetJobA", 0);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Packer measure{nullptr, 0};
    FillJob(*j, nullptr, &measure);
    DWORD total = (DWORD)sizeof(JOB_INFO_2A) + measure.textBytes;
    *needed = Reported("GetJobA", total);
    if (job == nullptr || size < total) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    Packer pack{job + sizeof(JOB_INFO_2A), 0};
    FillJob(*j, (JOB_INFO_2A *)job, &pack);
    return TRUE;
}

/* Set a job's status text (level 2) and/or carry out a command. */
BOOL WINAPI SetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD command) {
    DWORD error;
    if (PlatFaultHit("SetJobA", &error)) return Fail(error, FALSE);
    Hold hold;
    if (!hold.MayChange()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    PrinterHandle *h = FindHandle(printer);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (level != 0 && level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    Job *j = FindQueuedJob(h->printer, jobId);
    DWORD refusal = 0;
    if (j == nullptr) refusal = ERROR_INVALID_PARAMETER;
    else if (level == 2 && job == nullptr) refusal = ERROR_INVALID_PARAMETER;
    else if (command > JOB_CONTROL_SENT_TO_PRINTER || (level == 0 && command == 0))
        refusal = ERROR_INVALID_PARAMETER;
    if (command != 0) gCommands.push_back(PLAT_SPOOL_COMMAND{jobId, command, refusal == 0});
    if (refusal != 0) return Fail(refusal, FALSE);
    hold.Changed();
    j->changed = Now();
    if (level == 2) {
        LPCSTR text = ((JOB_INFO_2A *)job)->pStatus;
        j->hasText = text != nullptr;
        j->text = text != nullptr ? text : "";
        j->texts.push_back(j->text);
    }
    if (command != 0) ApplyCommand(j, command);
    return TRUE;
}

/* Jobs by queue position at level 2. */
BOOL WINAPI EnumJobsA(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, LPBYTE jobs,
                      DWORD size, LPDWORD needed, LPDWORD returned) {
    DWORD error;
    if (PlatFaultHit("EnumJobsA", &error)) return Fail(error, FALSE);
    if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *returned = 0;
    Hold hold;
    if (!hold.ok) return Fail(ERROR_ACCESS_DENIED, FALSE);
    PrinterHandle *h = FindHandle(printer);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    std::vector<Job *> queue = QueueOf(h->printer);
    std::vector<Job *> listed;
    for (size_t i = firstJob; i < queue.size() && listed.size() < noJobs; i++)
        listed.push_back(queue[i]);
    Packer measure{nullptr, 0};
    for (Job *j : listed) FillJob(*j, nullptr, &measure);
    DWORD total = (DWORD)(listed.size() * sizeof(JOB_INFO_2A)) + measure.textBytes;
    *needed = Reported("EnumJobsA", total);
    if (listed.empty()) return TRUE;
    if (jobs == nullptr || size < total) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    Packer pack{jobs + listed.size() * sizeof(JOB_INFO_2A), 0};
    for (size_t i = 0; i < listed.size(); i++)
        FillJob(*listed[i], (JOB_INFO_2A *)jobs + i, &pack);
    *returned = (DWORD)listed.size();
    return TRUE;
}

/* The local printers at level 2. */
BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE printers, DWORD size,
                          LPDWORD needed, LPDWORD returned) {
    DWORD error;
    if (PlatFaultHit("EnumPrintersA", &error)) return Fail(error, FALSE);
    if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *returned = 0;
    if (level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    Hold hold;
    if (!hold.ok) return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::vector<Printer *> listed;
    if (flags & PRINTER_ENUM_LOCAL)
        for (Printer &p : gPrinters) listed.push_back(&p);
    Packer measure{nullptr, 0};
    for (Printer *p : listed) FillPrinter(*p, nullptr, &measure);
    DWORD total = (DWORD)(listed.size() * sizeof(PRINTER_INFO_2A)) + measure.textBytes;
    *needed = Reported("EnumPrintersA", total);
    if (listed.empty()) return TRUE;
    if (printers == nullptr || size < total) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    Packer pack{printers + listed.size() * sizeof(PRINTER_INFO_2A), 0};
    for (size_t i = 0; i < listed.size(); i++)
        FillPrinter(*listed[i], (PRINTER_INFO_2A *)printers + i, &pack);
    *returned = (DWORD)listed.size();
    return TRUE;
}

/* Whether `serverName` names this machine: "\\" and its computer name,
 * in any case.  Another server's spooler is not part of the machine. */
static bool NamesThisMachine(LPCSTR serverName) {
    char own[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof own;
    if (serverName[0] != '\\' || serverName[1] != '\\' || !GetComputerNameA(own, &size))
        return false;
    return strcasecmp(serverName + 2, own) == 0;
}

/* The ports of every monitor at level 1, of this machine's spooler (no
 * server name, or this machine's own). */
BOOL WINAPI EnumPortsA(LPSTR serverName, DWORD level, LPBYTE ports, DWORD size,
                       LPDWORD needed, LPDWORD returned) {
    DWORD error;
    if (PlatFaultHit("EnumPortsA", &error)) return Fail(error, FALSE);
    if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *returned = 0;
    if (serverName != nullptr && serverName[0] != 0 && !NamesThisMachine(serverName))
        return Fail(ERROR_INVALID_NAME, FALSE);
    if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);

    std::vector<LPMONITOR> monitors;
    {
        std::lock_guard<std::mutex> hold(gLock);
        monitors = gMonitors;
    }
    std::vector<std::string> names(std::begin(kBuiltinPorts), std::end(kBuiltinPorts));
    for (LPMONITOR m : monitors) {
        if (m == nullptr || m->pfnEnumPorts == nullptr) continue;
        DWORD monitorNeeded = 0, count = 0;
        if (m->pfnEnumPorts(nullptr, 1, nullptr, 0, &monitorNeeded, &count)) continue;
        if (monitorNeeded == 0) continue;
        std::vector<BYTE> block(monitorNeeded);
        if (!m->pfnEnumPorts(nullptr, 1, block.data(), monitorNeeded, &monitorNeeded, &count))
            continue;
        const PORT_INFO_1A *info = (const PORT_INFO_1A *)block.data();
        for (DWORD i = 0; i < count && (i + 1) * sizeof(PORT_INFO_1A) <= block.size(); i++)
            if (info[i].pName != nullptr) names.push_back(info[i].pName);
    }

    Packer measure{nullptr, 0};
    for (const std::string &n : names) measure.Put(n);
    DWORD total = (DWORD)(names.size() * sizeof(PORT_INFO_1A)) + measure.textBytes;
    *needed = Reported("EnumPortsA", total);
    if (ports == nullptr || size < total) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    Packer pack{ports + names.size() * sizeof(PORT_INFO_1A), 0};
    for (size_t i = 0; i < names.size(); i++)
        ((PORT_INFO_1A *)ports)[i].pName = pack.Put(names[i]);
    *returned = (DWORD)names.size();
    return TRUE;
}

/* ---- host side ---- */

void PlatSpoolerReset(void) {
    std::vector<int> timers;
    {
        std::lock_guard<std::mutex> hold(gLock);
        for (auto &entry : gScheduled)
            if (entry.second.timer != 0) timers.push_back(entry.second.timer);
        gScheduled.clear();
        for (auto &entry : gHandles) delete entry.second;
        gHandles.clear();
        gPrinters.clear();
        gJobs.clear();
        gMonitors.clear();
        gCommands.clear();
        gNextJobId = 1;
        /* A persistent machine's queue is the machine's: this process only
         * forgets its view of it, and reads it afresh at the next call. */
        SpoolFileClose(&gFile);
        gShared = PlatMachineIsPersistent() != FALSE;
        gFileOpen = false;
        gViewed = false;
        if (gShared) {
            std::string error;
            gFileOpen = SpoolFileOpen(&gFile, PlatMachineRoot(), &error);
            if (!gFileOpen) PlatSetDiagnostic(error.c_str());
        }
    }
    for (int id : timers) PlatClockCancel(id);

    static const PLAT_EXPORT kExports[] = {
        {"EnumPortsA", AsProc(&EnumPortsA)},       {"EnumPrintersA", AsProc(&EnumPrintersA)},
        {"OpenPrinterA", AsProc(&OpenPrinterA)},   {"ClosePrinter", AsProc(&ClosePrinter)},
        {"GetJobA", AsProc(&GetJobA)},             {"SetJobA", AsProc(&SetJobA)},
        {"EnumJobsA", AsProc(&EnumJobsA)},         {nullptr, nullptr},
    };
    PlatRegisterBuiltinModule("SPOOLSS.DLL", kExports);
}

BOOL PlatSpoolerAddPrinter(LPCSTR printerName, LPCSTR portName) {
    if (printerName == nullptr || printerName[0] == 0) return FALSE;
    Hold hold;
    if (!hold.MayChange() || FindPrinter(printerName) != nullptr) return FALSE;
    hold.Changed();
    gPrinters.push_back(Printer{printerName, portName != nullptr ? portName : ""});
    return TRUE;
}

BOOL PlatSpoolerAddMonitor(LPMONITOR monitor) {
    if (monitor == nullptr) return FALSE;
    std::lock_guard<std::mutex> hold(gLock);
    gMonitors.push_back(monitor);
    return TRUE;
}

DWORD PlatSpoolerSubmitJob(LPCSTR printerName, LPCSTR document, LPCSTR user) {
    Hold hold;
    Printer *p = FindPrinter(printerName);
    if (!hold.MayChange() || p == nullptr) return 0;
    /* The job is queued only once every process can see it under an id no
     * other job had or will have: a queue that cannot be read (the reason
     * is the diagnostic already) or stored refuses it. */
    Job job;
    if (!hold.TakeJobId(&job.id)) return 0;
    job.printer = p->name;
    job.port = p->port;
    job.document = document != nullptr ? document : "";
    job.user = user != nullptr ? user : "";
    job.ownerPid = (long)getpid();
    job.ownerStart = SpoolProcessStart(job.ownerPid);
    job.status = 0;
    job.hasText = false;
    job.queued = true;
    job.submitted = job.changed = Now();
    job.savedStatus = 0;
    job.savedHasText = false;
    job.savedQueued = false;
    gJobs.push_back(job);
    if (!hold.Store()) {
        gJobs.pop_back();
        return 0;
    }
    return job.id;
}

BOOL PlatSpoolerPauseJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_PAUSE); }
BOOL PlatSpoolerResumeJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_RESUME); }
BOOL PlatSpoolerDeleteJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_DELETE); }
BOOL PlatSpoolerMarkPrinting(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_PRINTING); }
BOOL PlatSpoolerRemoveJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_REMOVE); }

BOOL PlatSpoolerSetJobStatus(DWORD jobId, DWORD status) {
    Hold hold;
    Job *job = FindJob(jobId);
    if (!hold.MayChange() || job == nullptr || !job->queued) return FALSE;
    hold.Changed();
    job->changed = Now();
    job->status = status;
    return TRUE;
}

BOOL PlatSpoolerSetJobStatusText(DWORD jobId, LPCSTR text) {
    Hold hold;
    Job *job = FindJob(jobId);
    if (!hold.MayChange() || job == nullptr || !job->queued) return FALSE;
    hold.Changed();
    job->changed = Now();
    job->hasText = text != nullptr;
    job->text = text != nullptr ? text : "";
    return TRUE;
}

static void CopyText(LPSTR to, DWORD size, const std::string &from) {
    if (to == nullptr || size == 0) return;
    size_t n = from.size() < size - 1 ? from.size() : size - 1;
    memcpy(to, from.data(), n);
    to[n] = 0;
}

static void Describe(const Job &job, PLAT_SPOOL_JOB *out) {
    memset(out, 0, sizeof *out);
    out->jobId = job.id;
    out->queued = job.queued;
    out->position = job.queued ? PositionOf(job) : 0;
    out->status = job.status;
    CopyText(out->printerName, sizeof out->printerName, job.printer);
    CopyText(out->document, sizeof out->document, job.document);
    CopyText(out->statusText, sizeof out->statusText, job.text);
    out->textsSet = (int)job.texts.size();
    CopyText(out->portName, sizeof out->portName, job.port);
    CopyText(out->userName, sizeof out->userName, job.user);
    out->ownerPid = (DWORD)job.ownerPid;
    out->submitted = job.submitted;
    out->changed = job.changed;
}

BOOL PlatSpoolerGetJob(DWORD jobId, PLAT_SPOOL_JOB *out) {
    Hold hold;
    Job *job = FindJob(jobId);
    if (!hold.ok || job == nullptr || out == nullptr) return FALSE;
    Describe(*job, out);
    return TRUE;
}

int PlatSpoolerListJobs(PLAT_SPOOL_JOB *out, int max) {
    Hold hold;
    if (!hold.ok) return -1;
    int count = 0;
    for (const Job &j : gJobs) {
        if (!j.queued) continue;
        if (out != nullptr && count < max) Describe(j, &out[count]);
        count++;
    }
    return count;
}

BOOL PlatSpoolerJobText(DWORD jobId, int index, LPSTR text, DWORD size) {
    std::lock_guard<std::mutex> hold(gLock);
    Job *job = FindJob(jobId);
    if (job == nullptr || index < 0 || (size_t)index >= job->texts.size()) return FALSE;
    CopyText(text, size, job->texts[(size_t)index]);
    return TRUE;
}

int PlatSpoolerCommands(PLAT_SPOOL_COMMAND *out, int max) {
    std::lock_guard<std::mutex> hold(gLock);
    for (int i = 0; i < max && (size_t)i < gCommands.size(); i++) out[i] = gCommands[(size_t)i];
    return (int)gCommands.size();
}

int PlatSpoolerCommandCount(DWORD jobId, DWORD command) {
    std::lock_guard<std::mutex> hold(gLock);
    int count = 0;
    for (const PLAT_SPOOL_COMMAND &c : gCommands)
        if (c.jobId == jobId && c.command == command && c.accepted) count++;
    return count;
}

int PlatSpoolerSchedule(PLAT_MS at, DWORD jobId, int change) {
    if (change < PLAT_SPOOL_PAUSE || change > PLAT_SPOOL_PRINTING) return 0;
    unsigned long long seq;
    {
        std::lock_guard<std::mutex> hold(gLock);
        seq = ++gScheduleSeq;
        gScheduled[seq] = Scheduled{jobId, change, 0};
    }
    /* The clock may fire the change from inside this call, so the lock is
     * not held across it. */
    int id = PlatClockSchedule(at, FireScheduled, (void *)(uintptr_t)seq);
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gScheduled.find(seq);
    if (it != gScheduled.end()) {
        if (id == 0) gScheduled.erase(it);
        else it->second.timer = id;
    }
    return id;
}

HWND PlatSpoolerOpenQueueWindow(LPCSTR printerName, BOOL paused) {
    if (printerName == nullptr) return nullptr;
    std::string title = printerName;
    if (paused) title += " - Paused";
    return PlatCreateWindow("PrintQueue", title.c_str());
}

int PlatOpenPrinterCount(void) {
    std::lock_guard<std::mutex> hold(gLock);
    return (int)gHandles.size();
}
