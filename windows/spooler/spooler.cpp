/*
 * The test spooler for Windows: loads OVNBRmon.dll as the spooler would,
 * after writing the monitor's registry key as its installation does, and
 * drives the monitor's table.  The job link is answered by the test-owned
 * winspool.drv (testspool.h) beside this program.
 *
 *   ovnbr_spooler print PORT PROTOCOL ADDRESS FILE [options]
 *       one level-2 job of FILE's bytes through PORT (made in the registry
 *       with PROTOCOL 1, 2 or 3 and ADDRESS); prints each status text as it
 *       is set ("TEXT ..."), the job commands and the spool folder's files.
 *       --svr-port N        the raw port (SvrPort)
 *       --refuse-open N     the first N OpenPrinterA calls fail
 *       --delete-on TEXT    mark the job deleting once TEXT is shown, and
 *                           report how long EndDocPort took after that
 *   ovnbr_spooler enumports PORT...
 *       the monitor's EnumPorts at levels 1 and 2 ("PORT1 ...", "PORT2 ...")
 *   ovnbr_spooler dialogs
 *       AddPort, ConfigurePort and DeletePort through the monitor's dialogs,
 *       driven by window messages from a second thread; before each
 *       screenshot prints "SHOT ID LEFT TOP WIDTH HEIGHT" and waits (at most
 *       20 s) for the file shot-ID.done in the current folder.
 *
 * Each command first prints "WINDOWS PLATFORM MAJOR.MINOR" (the version the
 * system reports) and "LOADED PATH" (the monitor's DLL).  With
 * OVNBR_SPOOLER_INSTALLED=1 in the environment the monitor is the installed
 * one (Installed() below).
 *
 * Every check prints "FAIL ..." and makes the exit status 1; every wait is
 * bounded.
 */
#include "windows/winspool/testspool.h"

#include <winspool.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// These three strings must agree: kMonitorKey is kMonitorsKey, a backslash and kMonitorName.
// InstallMonitorKey deletes the key by parent and name, then makes it again by the full path.
const char kMonitorsKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
const char kMonitorName[] = "Ovrane TCP/IP Nimbrel Port";
const char kMonitorKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP Nimbrel Port";
const char kPrinter[] = "Wine Test Printer";
const char kSpoolDir[] = "C:\\windows\\Spool\\Printers";
// WaitWindow finds the dialogs by exact title, so these must equal what the monitor shows. The
// answer to a help request carries the setup title too, which is why Drive has to exclude the
// setup window when it waits for that box.
const char kSetupCaption[] = "TCP/IP Nimbrel Port Setup";
const char kErrorCaption[] = "Error for TCP/IP Nimbrel Port Setup";

/* The monitor's 13-slot table, as platform/printmon.h declares it. */
struct MonitorTable {
    // The DLL fills this table by position, so the order of the slots and WINAPI on each are part
    // of the contract. A slot moved or dropped makes every later call go to the wrong function.
    BOOL(WINAPI *pfnEnumPorts)(LPSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
    BOOL(WINAPI *pfnOpenPort)(LPSTR, PHANDLE);
    // Slots that this program does not call stay untyped, but they must remain to keep the later
    // ones at their offsets.
    void *pfnOpenPortEx;
    BOOL(WINAPI *pfnStartDocPort)(HANDLE, LPSTR, DWORD, DWORD, LPBYTE);
    BOOL(WINAPI *pfnWritePort)(HANDLE, LPBYTE, DWORD, LPDWORD);
    BOOL(WINAPI *pfnReadPort)(HANDLE, LPBYTE, DWORD, LPDWORD);
    BOOL(WINAPI *pfnEndDocPort)(HANDLE);
    BOOL(WINAPI *pfnClosePort)(HANDLE);
    BOOL(WINAPI *pfnAddPort)(LPSTR, HWND, LPSTR);
    BOOL(WINAPI *pfnConfigurePort)(LPSTR, HWND, LPSTR);
    BOOL(WINAPI *pfnDeletePort)(LPSTR, HWND, LPSTR);
    void *pfnGetPrinterDataFromPort;
    void *pfnSetPortTimeOuts;
};
// Takes the monitor's registry path, without the root key, and a table that the caller owns and
// the monitor fills.
typedef BOOL(WINAPI *InitializeMonitorExProc)(LPSTR, MonitorTable *);

// Raised by CHECK and RunJob, on the worker threads as well as the main one. The commands turn it
// into exit status 0 or 1 as their last step.
int Failures = 0;

// Writes one line and flushes it, so that whoever reads the output sees a SHOT line while
// Screenshot is still waiting for the answer.
void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

// The condition is evaluated once, so calls with effects may stand in it; the message arguments
// are evaluated only on failure. A failed check does not stop the run, so callers that cannot go
// on test the condition again themselves.
#define CHECK(cond, ...)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            Failures++;                                                                    \
            printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond);                         \
            Say(__VA_ARGS__);                                                              \
        }                                                                                  \
    } while (0)

/* ---- the registry, as the installation leaves it ---- */

void DeleteTree(HKEY parent, const char *name)
{
    HKEY key;
    // A key that is not there counts as deleted, which lets the first run start from an empty
    // registry.
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    char child[256];
    // The index stays 0 because each deletion moves the remaining subkeys down; counting up would
    // skip every second one.
    while (RegEnumKeyA(key, 0, child, sizeof child) == ERROR_SUCCESS)
        DeleteTree(key, child);
    // The subkeys have to be gone by now, as RegDeleteKeyA refuses a key that still has any.
    RegCloseKey(key);
    RegDeleteKeyA(parent, name);
}

// Opens the key or creates it along with missing parents. The caller closes the handle, which is
// null when the call failed.
HKEY CreateKey(const std::string &path)
{
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    return key;
}

void SetString(HKEY key, const char *name, const char *value)
{
    // The length of a REG_SZ value includes the terminator: "lp" is stored as 3 bytes.
    RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
}

void SetDword(HKEY key, const char *name, DWORD value)
{
    RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
}

/* With OVNBR_SPOOLER_INSTALLED=1 the monitor is the one the INF installed:
 * its key and Driver are left as they are (only the ports' settings are
 * cleared between scenarios) and the DLL is loaded from the system folder
 * by the name in Driver, as the spooler loads it. */
bool Installed()
{
    const char *value = getenv("OVNBR_SPOOLER_INSTALLED");
    // Only the exact text "1" selects the installed monitor; unset, empty or any other text means
    // the DLL found by its bare name.
    return value != nullptr && strcmp(value, "1") == 0;
}

/* A fresh monitor key: the monitor's "Driver", no ports. */
void InstallMonitorKey()
{
    if (Installed()) {
        HKEY self = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey, 0, KEY_ALL_ACCESS, &self);
        // Here a missing key is a failure and is not created, since the installation should have
        // made it.
        CHECK(rc == ERROR_SUCCESS, "the installed monitor key: error %ld", rc);
        if (rc == ERROR_SUCCESS) {
            DeleteTree(self, "Ports");
            DeleteTree(self, "Config");
            RegCloseKey(self);
        }
        return;
    }
    // The parent is created first so that DeleteTree has an open key to work from, even where no
    // monitor was ever registered.
    HKEY monitors = CreateKey(kMonitorsKey);
    DeleteTree(monitors, kMonitorName);
    RegCloseKey(monitors);
    HKEY self = CreateKey(kMonitorKey);
    SetString(self, "Driver", "OVNBRmon.dll");
    RegCloseKey(self);
}

// A port is stored twice under Ports: as a value whose data is the address, and as a subkey of the
// same name with the settings. Call this after InstallMonitorKey, which wipes both, and before
// LoadMonitor, as Print and ListPorts do.
void AddPortToRegistry(const char *name, const char *address, DWORD protocol, DWORD svrPort)
{
    HKEY ports = CreateKey(std::string(kMonitorKey) + "\\Ports");
    SetString(ports, name, address);
    RegCloseKey(ports);
    HKEY port = CreateKey(std::string(kMonitorKey) + "\\Ports\\" + name);
    SetDword(port, "Protocol", protocol);
    SetDword(port, "SvrPort", svrPort);
    SetString(port, "PrtQName", "lp");
    RegCloseKey(port);
}

// Returns false for a missing key or value, another type, or more than 511 bytes of data, and then
// leaves *out as it was.
bool ReadString(const std::string &path, const char *name, std::string *out)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[512];
    // One byte is held back for the terminator added below, because registry strings may be stored
    // without one. "lp" with its terminator gives size 3, and buffer[3] is then a harmless second
    // zero.
    DWORD size = sizeof buffer - 1, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, (BYTE *)buffer, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return false;
    buffer[size] = '\0';
    *out = buffer;
    return true;
}

// Accepts only a REG_DWORD. When the value has another type, *out may already have been
// overwritten although the result is false.
bool ReadDword(const std::string &path, const char *name, DWORD *out)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof *out, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, (BYTE *)out, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD;
}

bool KeyExists(const std::string &path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

/* ---- loading the monitor ---- */

MonitorTable Table;

// Loads the DLL and fills Table, which every command needs before it calls the monitor. The
// registry must be ready first, as the monitor is handed its key here.
bool LoadMonitor()
{
    // CreateDirectoryA makes one level at a time, so the parent comes first. The results are
    // ignored because the folders may already exist.
    CreateDirectoryA("C:\\windows\\Spool", nullptr);
    CreateDirectoryA(kSpoolDir, nullptr);
    OSVERSIONINFOA version = {};
    // GetVersionExA fails unless the size is set beforehand.
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version))
        Say("WINDOWS %lu %lu.%lu", version.dwPlatformId, version.dwMajorVersion,
            version.dwMinorVersion);
    std::string dll = "OVNBRmon.dll";
    if (Installed()) {
        std::string driver;
        char system[MAX_PATH];
        UINT length = GetSystemDirectoryA(system, sizeof system);
        CHECK(ReadString(kMonitorKey, "Driver", &driver), "no Driver in the monitor key");
        // GetSystemDirectoryA returns 0 on failure, and the size it needs when the buffer is too
        // small, so both cases leave no usable path.
        if (driver.empty() || length == 0 || length >= sizeof system)
            return false;
        dll = std::string(system) + "\\" + driver;
    }
    HMODULE module = LoadLibraryA(dll.c_str());
    CHECK(module != nullptr, "LoadLibraryA(%s): error %lu", dll.c_str(), GetLastError());
    if (module == nullptr)
        return false;
    char loaded[MAX_PATH];
    if (GetModuleFileNameA(module, loaded, sizeof loaded) != 0)
        Say("LOADED %s", loaded);
    auto init = (InitializeMonitorExProc)(void *)GetProcAddress(module, "InitializeMonitorEx");
    CHECK(init != nullptr, "no InitializeMonitorEx");
    if (init == nullptr)
        return false;
    memset(&Table, 0, sizeof Table);
    BOOL ok = init((LPSTR)kMonitorKey, &Table);
    CHECK(ok, "InitializeMonitorEx: error %lu", GetLastError());
    // Registers the monitor's EnumPorts with the test spooler, so that EnumPortsA in ListPorts can
    // report these ports as well.
    TestSpoolAddMonitor(Table.pfnEnumPorts);
    return ok != FALSE;
}

// Names whatever lies in the spool folder, subfolders included; a folder that cannot be listed
// gives an empty result. Print calls it after the job, so it shows what the job left behind.
std::vector<std::string> SpoolFiles()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((std::string(kSpoolDir) + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
            names.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
}

/* ---- print ---- */

struct PrintJob {
    // Shared by Print and RunJob. Print fills port, file and jobId before the thread starts;
    // RunJob writes the rest, and Print reads the results once done is set.
    std::string port, file;
    DWORD jobId = 0;
    BOOL started = FALSE, ended = FALSE;
    DWORD written = 0;
    volatile LONG done = 0;
    DWORD endedAt = 0;
};

// Takes one job through the monitor in the spooler's order: open, start, write, end, close. It has
// its own thread so that Print can go on polling the status texts while these calls block.
DWORD WINAPI RunJob(LPVOID context)
{
    PrintJob *job = (PrintJob *)context;
    HANDLE port = nullptr;
    if (!Table.pfnOpenPort((LPSTR)job->port.c_str(), &port)) {
        Say("FAIL OpenPort: error %lu", GetLastError());
        Failures++;
        // Set on this early exit too; otherwise Print would wait out its full 90 s.
        InterlockedExchange(&job->done, 1);
        return 0;
    }
    DOC_INFO_2A doc = {};
    doc.pDocName = (LPSTR) "wine-scenario.txt";
    doc.JobId = job->jobId;
    job->started = Table.pfnStartDocPort(port, (LPSTR)kPrinter, job->jobId, 2, (LPBYTE)&doc);
    if (job->started) {
        FILE *in = fopen(job->file.c_str(), "rb");
        char buffer[4096];
        size_t n;
        // A file that cannot be opened yields a job of zero bytes, which is still started and
        // ended.
        while (in != nullptr && (n = fread(buffer, 1, sizeof buffer, in)) > 0) {
            DWORD moved = 0;
            // A failed or partial write ends the copying, and the bytes of that block are not
            // added to written.
            if (!Table.pfnWritePort(port, (LPBYTE)buffer, (DWORD)n, &moved) || moved != n)
                break;
            job->written += moved;
        }
        if (in != nullptr)
            fclose(in);
        // Called after a broken-off write as well, because each successful StartDocPort needs its
        // EndDocPort. Taking the time right after it lets Print measure the delay since the
        // deletion.
        job->ended = Table.pfnEndDocPort(port);
        job->endedAt = GetTickCount();
    }
    Table.pfnClosePort(port);
    // Must be the last use of job, since Print takes this as the sign that the results are
    // complete.
    InterlockedExchange(&job->done, 1);
    return 0;
}

int Print(int argc, char **argv)
{
    if (argc < 4) {
        Say("usage: print PORT PROTOCOL ADDRESS FILE [--svr-port N] [--refuse-open N] "
            "[--delete-on TEXT]");
        return 2;
    }
    PrintJob job;
    job.port = argv[0];
    DWORD protocol = (DWORD)atoi(argv[1]);
    const char *address = argv[2];
    job.file = argv[3];
    DWORD svrPort = 9100;
    int refuse = 0;
    std::string deleteOn;
    // Options come in pairs. With argc 5 the test 4 + 1 < 5 fails, so a last option without its
    // value is ignored; unknown pairs are skipped silently.
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--svr-port") == 0)
            svrPort = (DWORD)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--refuse-open") == 0)
            refuse = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--delete-on") == 0)
            deleteOn = argv[i + 1];
    }
    InstallMonitorKey();
    AddPortToRegistry(job.port.c_str(), address, protocol, svrPort);
    if (!LoadMonitor())
        return 1;
    CHECK(TestSpoolAddPrinter(kPrinter, job.port.c_str()), "AddPrinter");
    job.jobId = TestSpoolSubmitJob(kPrinter, "wine-scenario.txt", "tester");
    TestSpoolSetStatus(job.jobId, JOB_STATUS_PRINTING, TRUE);
    // Armed after the printer and job are set up and before the thread starts, so that the
    // refusals are there when the monitor first opens the printer.
    TestSpoolRefuseOpen(refuse);

    HANDLE thread = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
    int shown = 0;
    DWORD deletedAt = 0;
    DWORD start = GetTickCount();
    // Unsigned subtraction gives the right time even when the tick count wraps: from 0xFFFFFFF0 to
    // 0x10 is 0x20, or 32 ms.
    while (!job.done && GetTickCount() - start < 90000) {
        char text[256];
        // shown is the index of the next text to print. The inner loop drains all that have
        // gathered since the last poll, so texts set in quick succession are not lost.
        while (TestSpoolText(job.jobId, shown, text, sizeof text)) {
            Say("TEXT %s", text);
            shown++;
            // The text must match exactly, and deletedAt keeps a repeated text from marking the
            // job a second time.
            if (!deleteOn.empty() && deletedAt == 0 && deleteOn == text) {
                TestSpoolSetStatus(job.jobId, JOB_STATUS_DELETING, TRUE);
                deletedAt = GetTickCount();
                Say("DELETED");
            }
        }
        Sleep(20);
    }
    CHECK(job.done, "the job did not end within 90 s");
    if (!job.done)
        return 1; /* the job thread is stuck: no clean exit is possible */
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    char text[256];
    // Picks up texts set between the last poll and the end of the job.
    while (TestSpoolText(job.jobId, shown, text, sizeof text)) {
        Say("TEXT %s", text);
        shown++;
    }
    for (int i = 0; i < TestSpoolCommandCount(); i++) {
        DWORD id, command;
        BOOL accepted;
        TestSpoolCommand(i, &id, &command, &accepted);
        Say("COMMAND %lu %lu %s", id, command, accepted ? "accepted" : "refused");
    }
    Say("STARTDOC %d", job.started ? 1 : 0);
    Say("ENDDOC %d", job.ended ? 1 : 0);
    Say("WRITTEN %lu", job.written);
    Say("OPEN_REFUSALS %d", TestSpoolOpenRefusals());
    if (deletedAt != 0)
        Say("ENDED_AFTER_DELETE_MS %lu", job.endedAt - deletedAt);
    for (const std::string &name : SpoolFiles())
        Say("SPOOLFILE %s", name.c_str());
    // Every printer handle the monitor opened for the job has to be closed by now.
    CHECK(TestSpoolOpenPrinters() == 0, "%d printer handles left open", TestSpoolOpenPrinters());
    return Failures == 0 ? 0 : 1;
}

/* ---- EnumPorts ---- */

int ListPorts(int argc, char **argv)
{
    InstallMonitorKey();
    for (int i = 0; i < argc; i++)
        AddPortToRegistry(argv[i], "127.0.0.1", 1, 9100);
    if (!LoadMonitor())
        return 1;
    for (DWORD level = 1; level <= 2; level++) {
        DWORD needed = 0, returned = 0;
        // The first call passes no buffer and must fail with ERROR_INSUFFICIENT_BUFFER while
        // storing the required size in needed; the second passes a block of that size.
        BOOL sized = Table.pfnEnumPorts(nullptr, level, nullptr, 0, &needed, &returned);
        CHECK(!sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER,
              "level %lu without a buffer: %d, error %lu", level, sized, GetLastError());
        std::vector<BYTE> block(needed);
        BOOL listed = Table.pfnEnumPorts(nullptr, level, block.data(), needed, &needed,
                                         &returned);
        CHECK(listed, "level %lu: error %lu", level, GetLastError());
        // The entries point to strings inside block, so it must outlive the printing. Testing
        // listed keeps the loop off the entries when the second call failed.
        for (DWORD i = 0; listed && i < returned; i++) {
            if (level == 1) {
                Say("PORT1 %s", ((PORT_INFO_1A *)block.data())[i].pName);
            } else {
                PORT_INFO_2A *p = (PORT_INFO_2A *)block.data() + i;
                Say("PORT2 %s|%s|%s|%lu", p->pPortName, p->pMonitorName, p->pDescription,
                    p->fPortType);
            }
        }
    }
    /* The same ports through the spooler's own EnumPortsA, after its own. */
    DWORD needed = 0, returned = 0;
    EnumPortsA(nullptr, 1, nullptr, 0, &needed, &returned);
    std::vector<BYTE> block(needed);
    if (EnumPortsA(nullptr, 1, block.data(), needed, &needed, &returned))
        for (DWORD i = 0; i < returned; i++)
            Say("SPOOLER %s", ((PORT_INFO_1A *)block.data())[i].pName);
    return Failures == 0 ? 0 : 1;
}

/* ---- the dialogs, driven by messages ---- */

HWND WaitWindow(const char *caption, HWND not1, HWND not2, DWORD timeoutMs)
{
    // Polls every 50 ms for a visible dialog with the caption, passing over not1 and not2. A null
    // caption matches any title. The search comes before the time check, so even a timeout of 0
    // looks once.
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = nullptr;
        // Passing the last window back in continues the search behind it, so an excluded or hidden
        // match does not hide a later one.
        while ((found = FindWindowExA(nullptr, found, "#32770", caption)) != nullptr)
            if (found != not1 && found != not2 && IsWindowVisible(found))
                return found;
        if (GetTickCount() - start >= timeoutMs)
            return nullptr;
        Sleep(50);
    }
}

bool WaitGone(HWND window, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    while (IsWindow(window)) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}

/* Lets the runner take a screenshot of `window`, then goes on. */
void Screenshot(const char *id, HWND window)
{
    Sleep(500); /* the dialog has painted */
    RECT r;
    GetWindowRect(window, &r);
    std::string done = std::string("shot-") + id + ".done";
    // A file left by an earlier run would end the wait at once, so it has to go before the SHOT
    // line is printed.
    DeleteFileA(done.c_str());
    // Turns the corners into a size: left 100 and right 420 print as width 320.
    Say("SHOT %s %ld %ld %ld %ld", id, r.left, r.top, r.right - r.left, r.bottom - r.top);
    DWORD start = GetTickCount();
    while (GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetTickCount() - start < 20000)
        Sleep(50);
    CHECK(GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES, "no screenshot of %s", id);
    DeleteFileA(done.c_str());
}

void Click(HWND dialog, int id)
{
    // Posted, not sent: the click may open a modal box, and a sent message would hold the driver
    // thread until that box closed, with nobody left to close it.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(dialog, id));
}

/* The text of a message box: its one static control with text. */
std::string MessageBoxText(HWND box)
{
    std::string text;
    HWND child = nullptr;
    // A static that holds an icon has no text and is passed over; if several have text, the last
    // one wins.
    while ((child = FindWindowExA(box, child, "Static", nullptr)) != nullptr) {
        char buffer[512];
        if (GetWindowTextA(child, buffer, sizeof buffer) > 0)
            text = buffer;
    }
    return text;
}

/* Asks the dialog `context` for help on its address field (413). */
DWORD WINAPI AskHelp(LPVOID context)
{
    HELPINFO help = {};
    help.cbSize = sizeof help;
    help.iContextType = HELPINFO_WINDOW;
    help.iCtrlId = 413;
    help.hItemHandle = GetDlgItem((HWND)context, 413);
    // SendMessageA returns only after the dialog has answered, so the local help record stays
    // valid for as long as it is in use.
    SendMessageA((HWND)context, WM_HELP, 0, (LPARAM)&help);
    return 0;
}

enum Step { kAddRaw, kConfigureLpr, kRefusedName };
// Tells Drive which scenario to play. RunDialog sets it before it creates the thread.
Step CurrentStep;

// Plays the user for one dialog. It needs its own thread because the monitor's call does not
// return until the dialog closes.
DWORD WINAPI Drive(LPVOID)
{
    HWND setup = WaitWindow(kSetupCaption, nullptr, nullptr, 20000);
    CHECK(setup != nullptr, "no setup dialog");
    if (setup == nullptr)
        return 0;
    switch (CurrentStep) {
    case kAddRaw: {
        SetDlgItemTextA(setup, 410, "WINE1:");
        SetDlgItemTextA(setup, 413, "127.0.0.1");
        // Sent, so that the button has been handled before the screenshot is taken.
        SendMessageA(GetDlgItem(setup, 426), BM_CLICK, 0, 0); /* Raw */
        Screenshot("400", setup);
        Click(setup, 418); /* About */
        // Any title will do here, so the setup window must be excluded or it would be found
        // itself.
        HWND about = WaitWindow(nullptr, setup, nullptr, 10000);
        CHECK(about != nullptr, "no About box");
        if (about != nullptr) {
            Screenshot("500", about);
            Click(about, IDOK);
            CHECK(WaitGone(about, 5000), "About box still open");
        }
        Click(setup, IDOK);
        break;
    }
    case kConfigureLpr: {
        char name[64] = "";
        // Depends on the add step: the name and the Raw setting must come back as they were saved
        // there.
        GetDlgItemTextA(setup, 410, name, sizeof name);
        CHECK(strcmp(name, "WINE1:") == 0, "configure shows port '%s'", name);
        CHECK(IsDlgButtonChecked(setup, 426) == BST_CHECKED, "Raw is not checked");
        SendMessageA(GetDlgItem(setup, 425), BM_CLICK, 0, 0); /* LPR */
        Screenshot("401", setup);
        Click(setup, IDOK);
        break;
    }
    case kRefusedName: {
        // The name holds a single backslash, the character that separates levels in a registry
        // path.
        SetDlgItemTextA(setup, 410, "BAD\\NAME");
        SetDlgItemTextA(setup, 413, "127.0.0.1");
        Click(setup, IDOK);
        HWND box = WaitWindow(kErrorCaption, setup, nullptr, 10000);
        CHECK(box != nullptr, "no message box for a refused name");
        if (box != nullptr) {
            Say("MESSAGEBOX %s", MessageBoxText(box).c_str());
            Screenshot("error", box);
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            CHECK(WaitGone(box, 5000), "message box still open");
        }
        // A refused name must leave the setup dialog open; the help request below uses the same
        // window.
        CHECK(IsWindow(setup), "the setup dialog closed after a refused name");
        /* Help on the address field: no help file is installed, so the
         * dialog's help names the installed README instead.  WM_HELP
         * carries a pointer, so it cannot be posted; it is sent from a
         * thread of its own, as the dialog answers it modally. */
        HANDLE asker = CreateThread(nullptr, 0, AskHelp, setup, 0, nullptr);
        HWND helpBox = WaitWindow(kSetupCaption, setup, nullptr, 10000);
        CHECK(helpBox != nullptr, "no answer to a help request");
        if (helpBox != nullptr) {
            std::string text = MessageBoxText(helpBox);
            // Line breaks become bars so that the answer stays on one output line.
            for (char &c : text)
                if (c == '\n')
                    c = '|';
            Say("HELPBOX %s", text.c_str());
            PostMessageA(helpBox, WM_COMMAND, IDOK, 0);
            CHECK(WaitGone(helpBox, 5000), "help message box still open");
        }
        CHECK(WaitForSingleObject(asker, 10000) == WAIT_OBJECT_0, "WM_HELP not answered");
        CloseHandle(asker);
        // Cancelling makes the monitor's AddPort report failure, which Dialogs checks for.
        Click(setup, IDCANCEL);
        break;
    }
    }
    CHECK(WaitGone(setup, 10000), "setup dialog still open");
    return 0;
}

// Runs one monitor call on this thread while Drive operates its dialog. call is a plain function
// pointer, so the lambdas passed in cannot capture anything.
BOOL RunDialog(Step step, BOOL (*call)(HWND))
{
    CurrentStep = step;
    // The owner gives the dialog a parent window; without WS_VISIBLE it is never shown.
    HWND owner = CreateWindowExA(0, "STATIC", "ovnbr test spooler", WS_OVERLAPPED, 0, 0, 10,
                                 10, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    // Must start before the call below, which blocks; Drive waits up to 20 s for the dialog to
    // appear.
    HANDLE driver = CreateThread(nullptr, 0, Drive, nullptr, 0, nullptr);
    BOOL result = call(owner);
    DWORD waited = WaitForSingleObject(driver, 30000);
    CHECK(waited == WAIT_OBJECT_0, "the driver thread did not end");
    CloseHandle(driver);
    DestroyWindow(owner);
    return result;
}

int Dialogs()
{
    InstallMonitorKey();
    if (!LoadMonitor())
        return 1;
    const std::string ports = std::string(kMonitorKey) + "\\Ports";
    const std::string port = ports + "\\WINE1:";

    // The steps build on each other: this adds WINE1:, the next reconfigures it, and the last part
    // deletes it.
    BOOL added = RunDialog(kAddRaw, [](HWND owner) {
        return Table.pfnAddPort(nullptr, owner, (LPSTR)kMonitorName);
    });
    CHECK(added, "AddPort: error %lu", GetLastError());
    std::string address;
    DWORD protocol = 0, svrPort = 0;
    CHECK(ReadString(ports, "WINE1:", &address) && address == "127.0.0.1",
          "Ports\\WINE1: is '%s'", address.c_str());
    // Choosing Raw is stored as protocol 3; the number field was never touched, so SvrPort holds
    // the default 9100.
    CHECK(ReadDword(port, "Protocol", &protocol) && protocol == 3, "Protocol %lu", protocol);
    CHECK(ReadDword(port, "SvrPort", &svrPort) && svrPort == 9100, "SvrPort %lu", svrPort);
    Say("ADDED address=%s protocol=%lu svrport=%lu", address.c_str(), protocol, svrPort);

    BOOL configured = RunDialog(kConfigureLpr, [](HWND owner) {
        return Table.pfnConfigurePort(nullptr, owner, (LPSTR) "WINE1:");
    });
    CHECK(configured, "ConfigurePort: error %lu", GetLastError());
    // The switch to LPR must have replaced the stored 3 with 1.
    CHECK(ReadDword(port, "Protocol", &protocol) && protocol == 1, "Protocol %lu", protocol);
    Say("CONFIGURED protocol=%lu", protocol);

    BOOL refused = RunDialog(kRefusedName, [](HWND owner) {
        return Table.pfnAddPort(nullptr, owner, (LPSTR)kMonitorName);
    });
    CHECK(!refused, "AddPort with a refused name returned TRUE");
    CHECK(!ReadString(ports, "BAD\\NAME", &address), "a refused name reached the registry");

    HWND owner = CreateWindowExA(0, "STATIC", "ovnbr test spooler", WS_OVERLAPPED, 0, 0, 10, 10,
                                 nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    // No driver thread runs here, so the call has to finish without a dialog waiting for an
    // answer.
    BOOL deleted = Table.pfnDeletePort(nullptr, owner, (LPSTR) "WINE1:");
    DestroyWindow(owner);
    CHECK(deleted, "DeletePort: error %lu", GetLastError());
    // A port leaves two traces, the value under Ports and its own subkey, and both must be gone.
    CHECK(!ReadString(ports, "WINE1:", &address), "Ports\\WINE1: still there");
    CHECK(!KeyExists(port), "the key Ports\\WINE1: still there");
    Say("DELETED %s", deleted && !KeyExists(port) ? "yes" : "no");
    return Failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        Say("usage: ovnbr_spooler print|enumports|dialogs ...");
        return 2;
    }
    std::string command = argv[1];
    // Stays 2 for an unknown command, as for wrong usage; 1 means a failed check or a monitor that
    // did not load.
    int result = 2;
    if (command == "print")
        result = Print(argc - 2, argv + 2);
    else if (command == "enumports")
        result = ListPorts(argc - 2, argv + 2);
    else if (command == "dialogs")
        result = Dialogs();
    else
        Say("unknown command %s", command.c_str());
    Say(result == 0 ? "PASS %s" : "FAILED %s", command.c_str());
    fflush(stdout);
    /* The monitor is never unloaded and keeps its threads; end the
     * process as a spooler shutting down would. */
    ExitProcess((UINT)result);
}
