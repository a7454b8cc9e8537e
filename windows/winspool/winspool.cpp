/*
 * The test spooler's winspool.drv (see testspool.h).
 *
 * Its model is written here on its own rather than shared with the Linux
 * stand-in (platform/spooler.cpp): that one is part of the platform library
 * and lives on the platform's clock, timers and fault injection, none of
 * which exist in a Windows process.  This one keeps only what the job link
 * needs: printers, queued jobs with status bits and texts, handles, and the
 * log of commands.  The semantics follow the stand-in's: level-2 GetJobA and
 * EnumJobsA with the texts placed after the structures, SetJobA level 2
 * taking only pStatus, commands logged with what SetJobA answered.
 */
#define OVNBR_TESTSPOOL_BUILD
#include "windows/winspool/testspool.h"

#include <winspool.h>

#include <string>
#include <vector>

namespace {

// One queued document. Jobs stay in the model for the life of the process, so their status and
// texts can still be read after they leave the queue.
struct Job {
    DWORD id = 0;
    std::string printer, document, user;
    DWORD status = 0;
    // Keeps "no status text" apart from "empty status text": false gives a null pStatus in
    // JOB_INFO_2A, true gives a string, possibly of length zero.
    bool hasText = false;
    std::string text;
    // Every text set through SetJobA level 2 in order, while `text` holds just the latest.
    std::vector<std::string> texts;
    // Cleared by JOB_CONTROL_SENT_TO_PRINTER. From then on GetJobA, SetJobA level 2, EnumJobsA and
    // the position count pass the job over, but FindJob still finds it.
    bool queued = true;
};

struct Printer {
    std::string name, port;
};

struct Command {
    DWORD jobId, command;
    BOOL accepted;
};

// Everything the DLL remembers between calls. Each access goes through a Hold, apart from the
// setup in DllMain.
struct Model {
    CRITICAL_SECTION lock;
    std::vector<Printer> printers;
    std::vector<Job> jobs; /* queue order; a job leaves its queue by `queued` */
    std::vector<Command> commands;
    // The address of each heap string is itself the HANDLE given to the caller, so opening one
    // printer twice gives two separate handles.
    std::vector<std::string *> handles; /* printer name per open handle */
    // Ids start at 1, which leaves 0 free for TestSpoolSubmitJob to report failure.
    DWORD nextJob = 1;
    int refuseOpen = 0;
    int refusals = 0;
    TESTSPOOL_ENUM_PORTS enumPorts = nullptr;
};

Model *TheModel;

// Takes the lock for the enclosing scope, so early returns release it too. SetLastError comes
// before the release in the failing paths.
struct Hold {
    Hold() { EnterCriticalSection(&TheModel->lock); }
    ~Hold() { LeaveCriticalSection(&TheModel->lock); }
};

// Searches sent jobs as well as queued ones, so callers that need a queued job must test `queued`
// themselves. The pointer leads into the vector: use it under the lock and drop it before another
// job is added, since growth may move the elements.
Job *FindJob(DWORD id)
{
    for (Job &job : TheModel->jobs)
        if (job.id == id)
            return &job;
    return nullptr;
}

// Compares addresses and never reads through the caller's handle, so null, closed or foreign
// values simply give null. The result is owned by the handle table and lasts until ClosePrinter,
// hence the lock must stay held while it is used.
const std::string *PrinterOf(HANDLE handle)
{
    for (std::string *name : TheModel->handles)
        if ((HANDLE)name == handle)
            return name;
    return nullptr;
}

/* Texts are placed from the end of the caller's block downward, after the
 * fixed-size structures, as the spooler does. */
struct Packer {
    LPBYTE end;
    LPSTR Put(const std::string &text)
    {
        // The caller must have checked the block size, as there is no lower bound here. With `end`
        // at offset 100, "ab" takes 3 bytes and starts at 97, then "c" takes 2 and starts at 95.
        end -= text.size() + 1;
        memcpy(end, text.c_str(), text.size() + 1);
        return (LPSTR)end;
    }
};

// Must count exactly what FillJob packs, or the texts would run down into the structures. Printer
// "p", document "doc" and user "me" need 6 characters plus 3 terminators, 9 bytes; a status text
// "ok" adds 3 more, and an empty but set text adds 1.
DWORD JobTextBytes(const Job &job)
{
    return (DWORD)(job.printer.size() + job.document.size() + job.user.size() + 3 +
                   (job.hasText ? job.text.size() + 1 : 0));
}

// Fills one structure and moves the shared packer down, so several jobs can follow each other in
// one block. The pointers stored lead into the caller's block, not into the model.
void FillJob(const Job &job, DWORD position, JOB_INFO_2A *info, Packer *packer)
{
    // Fields the model doesn't track read as zero or null rather than as leftovers from the
    // caller's buffer.
    memset(info, 0, sizeof *info);
    info->JobId = job.id;
    info->pPrinterName = packer->Put(job.printer);
    info->pDocument = packer->Put(job.document);
    info->pUserName = packer->Put(job.user);
    info->pStatus = job.hasText ? packer->Put(job.text) : nullptr;
    info->Status = job.status;
    info->Position = position;
}

// Counts from 1 among the printer's queued jobs in submission order, and gives 0 for a job no
// longer queued. If the first of three jobs has been sent, the other two are at 1 and 2.
DWORD PositionOf(const Job &target)
{
    DWORD position = 0;
    for (const Job &job : TheModel->jobs)
        if (job.queued && job.printer == target.printer) {
            position++;
            if (job.id == target.id)
                return position;
        }
    return 0;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // The model must exist before any exported call, because Hold dereferences it unconditionally.
    // Thread attach and detach notices also arrive here and must not replace it.
    if (reason == DLL_PROCESS_ATTACH) {
        TheModel = new Model;
        InitializeCriticalSection(&TheModel->lock);
    }
    return TRUE; /* the model lives as long as the process */
}

/* ---- the spooler's client calls ---- */

extern "C" __declspec(dllexport) BOOL WINAPI OpenPrinterA(LPSTR printerName, LPHANDLE printer,
                                                          LPPRINTER_DEFAULTSA)
{
    Hold hold;
    if (printer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *printer = nullptr;
    // Tested before the name is looked up, so a planned refusal is used up even by a name that
    // doesn't exist. A call with a null `printer` has already failed and uses none.
    if (TheModel->refuseOpen > 0) {
        TheModel->refuseOpen--;
        TheModel->refusals++;
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    // Names match without regard to case, but the handle keeps the printer's registered spelling.
    // That lets later calls compare it with a job's printer by plain equality.
    for (const Printer &p : TheModel->printers)
        if (printerName != nullptr && lstrcmpiA(p.name.c_str(), printerName) == 0) {
            std::string *handle = new std::string(p.name);
            TheModel->handles.push_back(handle);
            *printer = (HANDLE)handle;
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
}

// Frees the name string and removes its entry together, which keeps TestSpoolOpenPrinters equal to
// the number of handles still open.
extern "C" __declspec(dllexport) BOOL WINAPI ClosePrinter(HANDLE printer)
{
    Hold hold;
    for (size_t i = 0; i < TheModel->handles.size(); i++)
        if ((HANDLE)TheModel->handles[i] == printer) {
            delete TheModel->handles[i];
            TheModel->handles.erase(TheModel->handles.begin() + (ptrdiff_t)i);
            return TRUE;
        }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Works in the usual two steps: a call with a null or short block fails but reports the bytes
// wanted in `needed`, and a second call with that size succeeds. A status text set between the two
// can raise the need, so the second call may fail again.
extern "C" __declspec(dllexport) BOOL WINAPI GetJobA(HANDLE printer, DWORD jobId, DWORD level,
                                                     LPBYTE block, DWORD size, LPDWORD needed)
{
    Hold hold;
    if (needed != nullptr)
        *needed = 0;
    const std::string *name = PrinterOf(printer);
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    Job *job = FindJob(jobId);
    // A job can't be read through another printer's handle, nor after it has been sent.
    if (job == nullptr || !job->queued || job->printer != *name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD want = (DWORD)sizeof(JOB_INFO_2A) + JobTextBytes(*job);
    if (needed != nullptr)
        *needed = want;
    if (block == nullptr || size < want) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Texts start from the end of the whole block, not at `want`, so a larger block has a gap
    // between the structure and the texts. When size equals want, the last text packed begins
    // right after the structure.
    Packer packer{block + size};
    FillJob(*job, PositionOf(*job), (JOB_INFO_2A *)block, &packer);
    return TRUE;
}

// Turns a command into status bits only; nothing is printed or run. FALSE means the command isn't
// modelled, and the job is left unchanged.
static BOOL CarryOut(Job *job, DWORD command)
{
    switch (command) {
    case JOB_CONTROL_PAUSE:
        job->status |= JOB_STATUS_PAUSED;
        return TRUE;
    case JOB_CONTROL_RESUME:
        job->status &= ~(DWORD)JOB_STATUS_PAUSED;
        return TRUE;
    // Cancel and delete only mark the job. It stays queued and visible until it is reported as
    // sent.
    case JOB_CONTROL_CANCEL:
    case JOB_CONTROL_DELETE:
        job->status |= JOB_STATUS_DELETING;
        return TRUE;
    case JOB_CONTROL_RESTART:
        job->status |= JOB_STATUS_RESTART;
        return TRUE;
    // The one command that takes a job out of its queue; the positions of later jobs move up by
    // one.
    case JOB_CONTROL_SENT_TO_PRINTER:
        job->status |= JOB_STATUS_PRINTED;
        job->queued = false;
        return TRUE;
    default:
        return FALSE;
    }
}

// Level 2 stores the status text first and then carries out the command; level 0 ignores the block
// and handles the command alone. Commands other than 0 are logged with their outcome, except when
// the level itself is refused.
extern "C" __declspec(dllexport) BOOL WINAPI SetJobA(HANDLE printer, DWORD jobId, DWORD level,
                                                     LPBYTE block, DWORD command)
{
    Hold hold;
    const std::string *name = PrinterOf(printer);
    Job *job = FindJob(jobId);
    bool known = name != nullptr && job != nullptr && job->queued && job->printer == *name;
    if (level != 0 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (level == 2 && (block == nullptr || !known)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // A refused command is still logged, so a test can see that it was attempted.
        if (command != 0)
            TheModel->commands.push_back({jobId, command, FALSE});
        return FALSE;
    }
    if (level == 2) {
        // Of the whole structure only pStatus is read; changes to the other fields have no effect.
        LPCSTR text = ((JOB_INFO_2A *)block)->pStatus;
        job->hasText = text != nullptr;
        job->text = text != nullptr ? text : "";
        // A null text is recorded as "" so that each level 2 call adds exactly one entry. The
        // entry stays even if the command below is refused.
        job->texts.push_back(job->text);
    }
    if (command == 0)
        return TRUE;
    // `known` is tested first because CarryOut dereferences the job, which may be null at level 0.
    BOOL accepted = known && CarryOut(job, command);
    TheModel->commands.push_back({jobId, command, accepted});
    if (!accepted)
        SetLastError(ERROR_INVALID_PARAMETER);
    return accepted;
}

// Picks the jobs, adds up the space for all of them, then fills the structures from the front and
// the texts from the back. It is all or nothing: a block too small for the full selection gets no
// jobs, just the size in `needed`.
extern "C" __declspec(dllexport) BOOL WINAPI EnumJobsA(HANDLE printer, DWORD firstJob,
                                                       DWORD noJobs, DWORD level, LPBYTE block,
                                                       DWORD size, LPDWORD needed,
                                                       LPDWORD returned)
{
    Hold hold;
    if (needed != nullptr)
        *needed = 0;
    if (returned != nullptr)
        *returned = 0;
    const std::string *name = PrinterOf(printer);
    if (name == nullptr || needed == nullptr || returned == nullptr) {
        SetLastError(name == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    std::vector<const Job *> listed;
    DWORD position = 0;
    for (const Job &job : TheModel->jobs) {
        if (!job.queued || job.printer != *name)
            continue;
        // `firstJob` counts from 0 within this printer's queue. Subtracting avoids the overflow of
        // firstJob + noJobs: with 1 and 0xFFFFFFFF the sum would wrap to 0 and select nothing.
        if (position >= firstJob && position - firstJob < noJobs)
            listed.push_back(&job);
        position++;
    }
    DWORD want = 0;
    for (const Job *job : listed)
        want += (DWORD)sizeof(JOB_INFO_2A) + JobTextBytes(*job);
    *needed = want;
    // An empty selection needs no bytes, so it succeeds with zero jobs even when the block is
    // null.
    if (want > 0 && (block == nullptr || size < want)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Packer packer{block + size};
    // Position is the place in the full queue, not in this selection: with firstJob 2 the first
    // structure filled says 3.
    for (size_t i = 0; i < listed.size(); i++)
        FillJob(*listed[i], PositionOf(*listed[i]), (JOB_INFO_2A *)block + i, &packer);
    *returned = (DWORD)listed.size();
    return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR, DWORD level,
                                                           LPBYTE block, DWORD size,
                                                           LPDWORD needed, LPDWORD returned)
{
    Hold hold;
    if (needed == nullptr || returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *needed = 0;
    *returned = 0;
    if (level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    // Every printer in the model is local, so a query without that flag succeeds with an empty
    // list.
    if (!(flags & PRINTER_ENUM_LOCAL))
        return TRUE;
    DWORD want = 0;
    // The 2 covers the terminators of the name and the port, the two texts packed for each printer
    // below.
    for (const Printer &p : TheModel->printers)
        want += (DWORD)(sizeof(PRINTER_INFO_2A) + p.name.size() + p.port.size() + 2);
    *needed = want;
    if (want > 0 && (block == nullptr || size < want)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Packer packer{block + size};
    PRINTER_INFO_2A *info = (PRINTER_INFO_2A *)block;
    for (const Printer &p : TheModel->printers) {
        memset(info, 0, sizeof *info);
        info->pPrinterName = packer.Put(p.name);
        info->pPortName = packer.Put(p.port);
        info->Attributes = PRINTER_ATTRIBUTE_LOCAL;
        // cJobs was zeroed by the memset and counts queued jobs only, so it falls when a job is
        // sent.
        for (const Job &job : TheModel->jobs)
            if (job.queued && job.printer == p.name)
                info->cJobs++;
        info++;
    }
    *returned = (DWORD)TheModel->printers.size();
    return TRUE;
}

/* LPT1:, COM1:, FILE:, then the monitor's ports as its own EnumPorts
 * lists them (called without the lock, as a spooler calls a monitor). */
extern "C" __declspec(dllexport) BOOL WINAPI EnumPortsA(LPSTR serverName, DWORD level,
                                                        LPBYTE block, DWORD size,
                                                        LPDWORD needed, LPDWORD returned)
{
    if (needed == nullptr || returned == nullptr || (level != 1 && level != 2)) {
        SetLastError(level != 1 && level != 2 ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TESTSPOOL_ENUM_PORTS monitorPorts;
    {
        // The lock covers just the copy of the pointer. Held across the monitor call, it would
        // block any other thread using the spooler, and deadlock if the monitor waited for such a
        // thread.
        Hold hold;
        monitorPorts = TheModel->enumPorts;
    }
    // Holds copies of the strings, since the monitor's buffer is gone by the time the caller's
    // block is filled.
    struct Port {
        std::string name, monitor, description;
    };
    std::vector<Port> ports = {{"LPT1:", "Local Port", "Local Port"},
                               {"COM1:", "Local Port", "Local Port"},
                               {"FILE:", "Local Port", "Local Port"}};
    if (monitorPorts != nullptr) {
        DWORD want = 0, count = 0;
        // This first call is expected to fail and serves only to learn the size; its result is
        // ignored because `want` stays 0 if nothing is reported.
        monitorPorts(serverName, level, nullptr, 0, &want, &count);
        // The extra byte keeps the buffer from being empty when the monitor reports no ports.
        std::vector<BYTE> theirs(want + 1);
        // If the second call fails, for instance because a port was added in between, the
        // monitor's ports are left out and the three local ones are still listed.
        if (want > 0 && monitorPorts(serverName, level, theirs.data(), want, &want, &count)) {
            for (DWORD i = 0; i < count; i++) {
                if (level == 1) {
                    ports.push_back({((PORT_INFO_1A *)theirs.data())[i].pName, "", ""});
                } else {
                    PORT_INFO_2A *p = (PORT_INFO_2A *)theirs.data() + i;
                    ports.push_back({p->pPortName, p->pMonitorName ? p->pMonitorName : "",
                                     p->pDescription ? p->pDescription : ""});
                }
            }
        }
    }
    // At level 1 the three local names take 6 bytes each with terminators, so without a monitor
    // the total is 18 bytes plus three PORT_INFO_1A structures. It is never 0, so a null block
    // always ends in ERROR_INSUFFICIENT_BUFFER.
    DWORD want = 0;
    for (const Port &p : ports)
        want += level == 1 ? (DWORD)(sizeof(PORT_INFO_1A) + p.name.size() + 1)
                           : (DWORD)(sizeof(PORT_INFO_2A) + p.name.size() + p.monitor.size() +
                                     p.description.size() + 3);
    *needed = want;
    *returned = 0;
    if (block == nullptr || size < want) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Packer packer{block + size};
    for (size_t i = 0; i < ports.size(); i++) {
        if (level == 1) {
            ((PORT_INFO_1A *)block)[i].pName = packer.Put(ports[i].name);
        } else {
            PORT_INFO_2A *p = (PORT_INFO_2A *)block + i;
            // These three Put calls must match the three lengths and the 3 terminators counted for
            // level 2 above.
            p->pPortName = packer.Put(ports[i].name);
            p->pMonitorName = packer.Put(ports[i].monitor);
            p->pDescription = packer.Put(ports[i].description);
            p->fPortType = PORT_TYPE_WRITE;
            p->Reserved = 0;
        }
    }
    *returned = (DWORD)ports.size();
    return TRUE;
}

/* ---- host side ---- */

TESTSPOOL_API BOOL TestSpoolAddPrinter(LPCSTR printerName, LPCSTR portName)
{
    Hold hold;
    if (printerName == nullptr || *printerName == '\0')
        return FALSE;
    // Uses the same case-blind comparison as OpenPrinterA, so "LP" and "lp" can't both exist and a
    // name leads to one printer at most.
    for (const Printer &p : TheModel->printers)
        if (lstrcmpiA(p.name.c_str(), printerName) == 0)
            return FALSE;
    TheModel->printers.push_back({printerName, portName != nullptr ? portName : ""});
    return TRUE;
}

TESTSPOOL_API void TestSpoolAddMonitor(TESTSPOOL_ENUM_PORTS enumPorts)
{
    Hold hold;
    // There is one slot: a second call replaces the first monitor, and null leaves only the local
    // ports.
    TheModel->enumPorts = enumPorts;
}

TESTSPOOL_API DWORD TestSpoolSubmitJob(LPCSTR printerName, LPCSTR document, LPCSTR user)
{
    Hold hold;
    for (const Printer &p : TheModel->printers)
        if (printerName != nullptr && lstrcmpiA(p.name.c_str(), printerName) == 0) {
            Job job;
            job.id = TheModel->nextJob++;
            // Takes the registered spelling, not the caller's, because the handle checks and job
            // counts compare this name exactly.
            job.printer = p.name;
            job.document = document != nullptr ? document : "";
            job.user = user != nullptr ? user : "";
            TheModel->jobs.push_back(job);
            return job.id;
        }
    return 0;
}

TESTSPOOL_API BOOL TestSpoolSetStatus(DWORD jobId, DWORD bits, BOOL set)
{
    Hold hold;
    Job *job = FindJob(jobId);
    if (job == nullptr)
        return FALSE;
    // Only the given bits change. Setting bits here never takes a job out of its queue, even
    // JOB_STATUS_PRINTED; that needs the SetJobA command.
    job->status = set ? job->status | bits : job->status & ~bits;
    return TRUE;
}

TESTSPOOL_API BOOL TestSpoolGetStatus(DWORD jobId, DWORD *status)
{
    Hold hold;
    Job *job = FindJob(jobId);
    if (job == nullptr || status == nullptr)
        return FALSE;
    *status = job->status;
    return TRUE;
}

TESTSPOOL_API void TestSpoolRefuseOpen(int count)
{
    Hold hold;
    // Replaces what was left of an earlier count rather than adding to it; 0 ends the refusals.
    // The total in `refusals` isn't reset.
    TheModel->refuseOpen = count;
}

TESTSPOOL_API int TestSpoolOpenRefusals(void)
{
    Hold hold;
    return TheModel->refusals;
}

TESTSPOOL_API int TestSpoolTextCount(DWORD jobId)
{
    Hold hold;
    Job *job = FindJob(jobId);
    // An unknown job and a job without texts both give 0.
    return job != nullptr ? (int)job->texts.size() : 0;
}

TESTSPOOL_API BOOL TestSpoolText(DWORD jobId, int index, LPSTR text, DWORD size)
{
    Hold hold;
    Job *job = FindJob(jobId);
    if (job == nullptr || index < 0 || (size_t)index >= job->texts.size() || text == nullptr ||
        size == 0)
        return FALSE;
    // Copies at most size - 1 characters and terminates the result: "offline" with size 4 becomes
    // "off", and the call still returns TRUE.
    lstrcpynA(text, job->texts[(size_t)index].c_str(), (int)size);
    return TRUE;
}

TESTSPOOL_API int TestSpoolCommandCount(void)
{
    Hold hold;
    return (int)TheModel->commands.size();
}

TESTSPOOL_API BOOL TestSpoolCommand(int index, DWORD *jobId, DWORD *command, BOOL *accepted)
{
    Hold hold;
    // Index 0 is the oldest command. Entries are never removed, so an index keeps its meaning for
    // the whole run.
    if (index < 0 || (size_t)index >= TheModel->commands.size())
        return FALSE;
    const Command &c = TheModel->commands[(size_t)index];
    *jobId = c.jobId;
    *command = c.command;
    *accepted = c.accepted;
    return TRUE;
}

TESTSPOOL_API int TestSpoolOpenPrinters(void)
{
    Hold hold;
    // Counts handles, not printers: one printer opened twice gives 2, and 0 means that every
    // successful open has been closed.
    return (int)TheModel->handles.size();
}
