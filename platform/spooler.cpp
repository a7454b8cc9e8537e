/*
 * The stand-in print spooler: printers, their queues of jobs, printer
 * handles, the monitors whose ports it lists, and the log of job-control
 * commands, all in this process.
 *
 *   packing             Packer: structures first, their texts after them
 *   client calls        OpenPrinterA ... EnumPortsA
 *   host side           PlatSpooler*: printers, jobs, scheduled changes
 *
 * One mutex guards everything.  It is never held while calling out (into
 * a monitor's EnumPorts, the clock or the window table), since a monitor
 * holds its own lock while it calls the spooler.
 */
#include "platform/spooler.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/window.h"

namespace {

const char kDriverName[] = "Generic / Text Only";
const char kPrintProcessor[] = "WinPrint";
const char kDatatype[] = "RAW";
const char *const kBuiltinPorts[] = {"LPT1:", "COM1:", "FILE:"};

struct Job {
    DWORD id;
    std::string printer;
    std::string document;
    std::string user;
    DWORD status;
    bool hasText;
    std::string text;
    std::vector<std::string> texts; /* every text set through SetJobA */
    bool queued;
    SYSTEMTIME submitted;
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
    info->Submitted = job.submitted;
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
    std::lock_guard<std::mutex> hold(gLock);
    Job *job = FindJob(jobId);
    if (job == nullptr || !job->queued) return FALSE;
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
    std::lock_guard<std::mutex> hold(gLock);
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
    std::lock_guard<std::mutex> hold(gLock);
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
    std::lock_guard<std::mutex> hold(gLock);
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
    std::lock_guard<std::mutex> hold(gLock);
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
    std::lock_guard<std::mutex> hold(gLock);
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
    std::lock_guard<std::mutex> hold(gLock);
    if (FindPrinter(printerName) != nullptr) return FALSE;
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
    std::lock_guard<std::mutex> hold(gLock);
    Printer *p = FindPrinter(printerName);
    if (p == nullptr) return 0;
    Job job;
    job.id = gNextJobId++;
    job.printer = p->name;
    job.document = document != nullptr ? document : "";
    job.user = user != nullptr ? user : "";
    job.status = 0;
    job.hasText = false;
    job.queued = true;
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    job.submitted = SYSTEMTIME{(WORD)(t.tm_year + 1900), (WORD)(t.tm_mon + 1), (WORD)t.tm_wday,
                               (WORD)t.tm_mday, (WORD)t.tm_hour, (WORD)t.tm_min,
                               (WORD)t.tm_sec, 0};
    gJobs.push_back(job);
    return job.id;
}

BOOL PlatSpoolerPauseJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_PAUSE); }
BOOL PlatSpoolerResumeJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_RESUME); }
BOOL PlatSpoolerDeleteJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_DELETE); }
BOOL PlatSpoolerMarkPrinting(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_PRINTING); }
BOOL PlatSpoolerRemoveJob(DWORD jobId) { return ApplyHostChange(jobId, PLAT_SPOOL_REMOVE); }

BOOL PlatSpoolerSetJobStatus(DWORD jobId, DWORD status) {
    std::lock_guard<std::mutex> hold(gLock);
    Job *job = FindJob(jobId);
    if (job == nullptr || !job->queued) return FALSE;
    job->status = status;
    return TRUE;
}

BOOL PlatSpoolerSetJobStatusText(DWORD jobId, LPCSTR text) {
    std::lock_guard<std::mutex> hold(gLock);
    Job *job = FindJob(jobId);
    if (job == nullptr || !job->queued) return FALSE;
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

BOOL PlatSpoolerGetJob(DWORD jobId, PLAT_SPOOL_JOB *out) {
    std::lock_guard<std::mutex> hold(gLock);
    Job *job = FindJob(jobId);
    if (job == nullptr || out == nullptr) return FALSE;
    memset(out, 0, sizeof *out);
    out->jobId = job->id;
    out->queued = job->queued;
    out->position = job->queued ? PositionOf(*job) : 0;
    out->status = job->status;
    CopyText(out->printerName, sizeof out->printerName, job->printer);
    CopyText(out->document, sizeof out->document, job->document);
    CopyText(out->statusText, sizeof out->statusText, job->text);
    out->textsSet = (int)job->texts.size();
    return TRUE;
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
