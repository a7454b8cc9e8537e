/*
 * A private CUPS scheduler for tests (see cups_scheduler.h).
 */
#include "tests/cups_scheduler.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"

namespace {

// Runs a throwaway cupsd in a temporary folder and drives it with CUPS's command-line tools. Start
// builds the folder, writes both configuration files, installs the ovnbr backend and points
// CUPS_SERVER at the socket, then leaves the launch to Restart, which waits until the socket
// answers. Pause, Resume and Stop act on the process id that Restart stored. Job progress is read
// from outside: BackendPid searches the error log, and WaitCompleted counts the lines that lpstat
// prints.
const char *const kCupsd = "/usr/sbin/cupsd";
const char *const kCupsExec = "/usr/lib/cups/daemon/cups-exec";

std::string ToolsDir() { return std::string(OVNBR_BUILD_DIR) + "/cups-tools"; }

/* Where a client tool lies: the unpacked copy, else an installed one. */
std::string ToolPath(const std::string &name)
{
    // The unpacked copies go first because an installed lp may be LPRng's, which does not talk to
    // CUPS.
    for (const char *sub : {"/usr/bin/", "/usr/sbin/"}) {
        std::string unpacked = ToolsDir() + sub + name;
        if (IsExecutable(unpacked))
            return unpacked;
    }
    for (const char *sub : {"/usr/bin/", "/usr/sbin/"}) {
        std::string installed = std::string(sub) + name;
        if (IsExecutable(installed))
            return installed;
    }
    return "";
}

// Unavailable turns an empty result into a reason not to run, so Start can link the path without
// checking it again.
std::string DeviceDaemon()
{
    std::string unpacked = ToolsDir() + "/usr/lib/cups/daemon/cups-deviced";
    if (IsExecutable(unpacked))
        return unpacked;
    return IsExecutable("/usr/lib/cups/daemon/cups-deviced") ? "/usr/lib/cups/daemon/cups-deviced"
                                                              : "";
}

// A connection, not the mere presence of the socket file, shows that cupsd is listening: a file
// left by a dead process refuses it.
bool CanConnect(const std::string &socketPath)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, (sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

std::string CupsScheduler::Unavailable()
{
    if (!OVNBR_HAVE_CUPS)
        return "this build has no CUPS backend (built without libcups)";
    if (!IsRoot())
        return "CUPS runs the ovnbr backend as root only when root owns it; not root here";
    if (!HasPrivateNetwork())
        return "no private network namespace for the loopback printer's fixed ports";
    if (!IsExecutable(kCupsd) || !IsExecutable(kCupsExec))
        return std::string(kCupsd) + " is missing (Debian package cups-daemon)";
    for (const char *tool : {"lp", "lpstat", "lpadmin", "cancel", "lpinfo"})
        if (ToolPath(tool).empty())
            return std::string("CUPS's ") + tool + " is missing: run 'bash scripts/cups-tools.sh " +
                   OVNBR_BUILD_DIR + "' (unpacks cups-client beside LPRng)";
    if (DeviceDaemon().empty())
        return "cups-deviced is missing: run 'bash scripts/cups-tools.sh " +
               std::string(OVNBR_BUILD_DIR) + "'";
    return "";
}

CupsScheduler::~CupsScheduler()
{
    // cupsd has to be gone before its folder is removed, since it keeps its logs, spool and state
    // there. The folder name is empty when Start gave up before making one.
    Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

bool CupsScheduler::Start(const std::string &machineRoot, std::string *error)
{
    std::string why = Unavailable();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // Stored in the member at once, so that the destructor also removes the folder when a later
    // step of Start fails.
    dir_ = MakeTempDir("ovnbr-cupsd");
    if (dir_.empty()) {
        *error = "cannot make a temporary folder";
        return false;
    }
    /* Filters run as cupsd's user (lp): it passes through to the spool
     * and temporary folders, which cupsd makes its own. */
    if (chmod(dir_.c_str(), 0711) != 0) {
        *error = "chmod " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    // Parents come before children, because mkdir makes one level only: "/bin" must exist before
    // "/bin/backend".
    for (const char *sub : {"/bin", "/bin/backend", "/bin/daemon", "/spool", "/cache", "/state",
                            "/tmp"}) {
        if (mkdir((dir_ + sub).c_str(), 0755) != 0) {
            *error = "mkdir " + dir_ + sub + ": " + std::strerror(errno);
            return false;
        }
    }
    /* The filters' temporary files (TMPDIR) are written as lp. */
    if (chmod((dir_ + "/tmp").c_str(), 01777) != 0) {
        *error = "chmod " + dir_ + "/tmp: " + std::strerror(errno);
        return false;
    }
    /* cupsd starts every backend through cups-exec, and lpinfo asks
     * cups-deviced, both from ServerBin/daemon. */
    if (symlink(kCupsExec, (dir_ + "/bin/daemon/cups-exec").c_str()) != 0 ||
        symlink(DeviceDaemon().c_str(), (dir_ + "/bin/daemon/cups-deviced").c_str()) != 0) {
        *error = std::string("symlink: ") + std::strerror(errno);
        return false;
    }
    /* CUPS's own filters and IPP backend, where installed, for queues that
     * render (lpadmin -m everywhere). */
    if (IsDirectory("/usr/lib/cups/filter") &&
        symlink("/usr/lib/cups/filter", (dir_ + "/bin/filter").c_str()) != 0) {
        *error = std::string("symlink: ") + std::strerror(errno);
        return false;
    }
    if (IsExecutable("/usr/lib/cups/backend/ipp") &&
        symlink("/usr/lib/cups/backend/ipp", (dir_ + "/bin/backend/ipp").c_str()) != 0) {
        *error = std::string("symlink: ") + std::strerror(errno);
        return false;
    }
    // The Listen path must stay the one that Restart probes and CUPS_SERVER names.
    std::string conf =
        "Listen " + dir_ + "/cups.sock\n"
        "WebInterface No\nBrowsing No\nLogLevel debug\nJobRetryInterval 1\n"
        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
        "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    // ServerBin is the folder holding the links made above and the backend installed below;
    // ErrorLog names the file that ErrorLog() and BackendPid read.
    std::string files = "ServerRoot " + dir_ + "\nRequestRoot " + dir_ + "/spool\nCacheDir " +
                        dir_ + "/cache\nStateDir " + dir_ + "/state\nTempDir " + dir_ +
                        "/tmp\nErrorLog " + dir_ + "/error_log\nAccessLog " + dir_ +
                        "/access_log\nPageLog " + dir_ + "/page_log\nPrintcap " + dir_ +
                        "/printcap\nDataDir /usr/share/cups\nServerBin " + dir_ + "/bin\n";
    if (!WriteWholeFile(dir_ + "/cupsd.conf", conf) ||
        !WriteWholeFile(dir_ + "/cups-files.conf", files)) {
        *error = "cannot write the scheduler's configuration";
        return false;
    }
    ProcessResult install = RunProcess({ProgramPath(), "--root",
                                        machineRoot, "cups", "install", "--backend-dir",
                                        BackendDir()});
    if (install.status != 0) {
        *error = "ovnbr cups install: " + install.err;
        return false;
    }
    // Tool passes no server option, so the clients find this cupsd through the inherited
    // environment. The setting belongs to the whole test process: a later Start of another
    // scheduler redirects every tool run after it.
    setenv("CUPS_SERVER", (dir_ + "/cups.sock").c_str(), 1);
    return Restart(error);
}

bool CupsScheduler::Restart(std::string *error)
{
    // With -f cupsd stays in the foreground, so pid_ remains the process to signal instead of a
    // parent that exits after forking.
    pid_ = SpawnDaemon({kCupsd, "-f", "-c", dir_ + "/cupsd.conf", "-s", dir_ + "/cups-files.conf"},
                       dir_ + "/cupsd.out", error);
    if (pid_ < 0)
        return false;
    // 200 tries with 25 ms between them give cupsd about 5 seconds. On a timeout pid_ stays set,
    // so Stop or the destructor still ends the process.
    for (int i = 0; i < 200; i++) {
        if (CanConnect(dir_ + "/cups.sock"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    *error = "cupsd did not come up: " + ReadWholeFile(dir_ + "/cupsd.out") + ErrorLog();
    return false;
}

void CupsScheduler::Pause()
{
    // The check matters: kill with -1, the value of pid_ when nothing runs, would signal every
    // process that root may reach.
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void CupsScheduler::Resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

void CupsScheduler::Stop()
{
    // A process held by SIGSTOP does not act on SIGTERM until it is continued, so a paused cupsd
    // is woken first.
    Resume();
    if (pid_ > 0)
        StopDaemon(pid_, 5000);
    // Makes a second Stop harmless, such as the destructor's after a test's own.
    pid_ = -1;
}

ProcessResult CupsScheduler::Tool(const std::string &name, const std::vector<std::string> &args,
                                  double seconds) const
{
    std::vector<std::string> argv = {ToolPath(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", seconds);
}

std::string CupsScheduler::ErrorLog() const { return ReadWholeFile(dir_ + "/error_log"); }

// Takes the first matching line: "[Job 7] Started backend /x/ovnbr (PID 4321)" gives 4321. A job
// whose backend was started more than once yields the earliest id.
int CupsScheduler::BackendPid(int jobId) const
{
    std::string log = ErrorLog();
    std::string tag = "[Job " + std::to_string(jobId) + "] Started backend ";
    size_t at = log.find(tag);
    if (at == std::string::npos)
        return -1;
    size_t pid = log.find("(PID ", at);
    size_t end = log.find('\n', at);
    // A "(PID " beyond the line's end belongs to some other message. When the log's last line has
    // no newline yet, end is npos and the match still counts.
    if (pid == std::string::npos || pid > end)
        return -1;
    return std::atoi(log.c_str() + pid + 5);
}

// Jobs that were cancelled or aborted count too, as CUPS lists them among the completed ones. The
// deadline is checked between lpstat runs, so a slow run can outlast it; with 0 seconds lpstat is
// not run at all.
bool CupsScheduler::WaitCompleted(size_t jobCount, double seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        // lpstat applies -W only to the options after it, so it must precede -o.
        ProcessResult r = Tool("lpstat", {"-W", "completed", "-o"});
        size_t lines = 0;
        for (char c : r.out)
            lines += c == '\n';
        if (lines >= jobCount)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int JobIdOf(const std::string &lpOutput)
{
    size_t at = lpOutput.find("request id is ");
    if (at == std::string::npos)
        return -1;
    // 14 is the length of "request id is ", so the search starts at the id and stops at the space
    // after it.
    size_t dash = lpOutput.find(' ', at + 14);
    std::string id = lpOutput.substr(at + 14, dash - at - 14);
    // The last '-' is the separator, as a queue name may hold others: "front-office-3" gives 3.
    size_t minus = id.rfind('-');
    return minus == std::string::npos ? -1 : std::atoi(id.c_str() + minus + 1);
}
