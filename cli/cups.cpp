/*
 * ovnbr as a CUPS backend.
 *
 *   cups install / uninstall   put the backend where CUPS looks for it
 *   cups backend               what CUPS runs: discovery without arguments,
 *                              else one job (job-id user title copies options [file])
 *
 * The installed backend is a small script, owned by root with mode 0700 so
 * that CUPS runs it as root (the monitor binds the reserved source ports
 * 600-1023), which runs this program with the machine root chosen at
 * install time.
 *
 * One job: the CUPS queue becomes the stand-in spooler's printer, the CUPS
 * job its job (with the CUPS user and title, which reach the control file
 * as the spooler's would), and the table is driven as `ovnbr print` drives
 * it, on a worker thread.  The main thread turns the job's status texts
 * into INFO: and STATE: messages, answers the side channel, turns CUPS's
 * SIGTERM into a deletion, and ends with the exit code that tells CUPS what
 * happened (docs/monitor.md, "Printing through CUPS").
 */
#include "cli/cups.h"

#include <cups/backend.h>
#include <cups/http.h>
#include <cups/sidechannel.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/cups_backend_script.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace {

const char kScheme[] = "ovnbr";
const char kMonitorKeyPath[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP Nimbrel Port";
const char kDefaultBackendDir[] = "/usr/lib/cups/backend";
/* The installed script's second line; uninstall removes only such a file.
 * The package's backend says "written by the package ovnbr" there, and is
 * the package's to change. */
const char kScriptMark[] = "# CUPS backend of ovnbr, written by 'ovnbr cups install'";
const char kPackageMark[] = "# CUPS backend of ovnbr, written by the package ovnbr";
const long kMaxCopies = 9999; /* CUPS's own MaxCopies default */

const char kCupsHelp[] =
    "usage: ovnbr [--root DIR] cups install [--backend-dir DIR]\n"
    "       ovnbr [--root DIR] cups uninstall [--backend-dir DIR]\n"
    "Installs (or removes) the CUPS backend 'ovnbr', so that a CUPS queue prints\n"
    "through an ovnbr port:  lpadmin -p office -E -v ovnbr:/OFFICE:\n"
    "The backend uses the machine in DIR (--root) and this ovnbr build.\n"
    "  --backend-dir DIR  CUPS's backend folder (/usr/lib/cups/backend)\n"
    "Needs root: CUPS runs a backend as root only when root owns it, mode 0700.\n"
    "Refused when anyone but root can change this program, its module, a folder\n"
    "above them or the machine: CUPS would run what they put there as root.\n";

std::atomic<int> g_terminated{0};

void OnTerminate(int) { g_terminated.store(1); }

/* One message line for CUPS on standard error ("INFO: ...", "STATE: ..."). */
void Tell(const char *prefix, const std::string &text)
{
    std::string line = text;
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "%s: %s\n", prefix, line.c_str());
    std::fflush(stderr);
}

/* ---- install / uninstall ---- */

std::string SelfPath()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    return path;
}

/* A word in single quotes for sh. */
std::string ShellQuote(const std::string &word)
{
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

/* Whether the script's second line begins with `mark`. */
bool HasMark(const std::string &path, const char *mark)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char line[256];
    bool ours = std::fgets(line, sizeof line, f) != nullptr && std::fgets(line, sizeof line, f) &&
                std::strncmp(line, mark, std::strlen(mark)) == 0;
    std::fclose(f);
    return ours;
}

bool IsOurScript(const std::string &path) { return HasMark(path, kScriptMark); }

/* The backend script for `program` and the machine in `root`. */
std::string BackendScript(const std::string &program, const std::string &root)
{
    std::string script = kBackendTemplate;
    auto fill = [&script](const std::string &name, const std::string &value) {
        for (size_t at; (at = script.find(name)) != std::string::npos;)
            script.replace(at, name.size(), value);
    };
    fill("@OVNBR_BACKEND_WRITER@", "'ovnbr cups install'");
    fill("@OVNBR_BACKEND_PROGRAM@", ShellQuote(program));
    fill("@OVNBR_BACKEND_ROOT@", ShellQuote(root));
    return script;
}

std::string OwnerName(uid_t uid)
{
    struct passwd *entry = getpwuid(uid);
    return entry != nullptr ? "user " + std::string(entry->pw_name)
                            : "uid " + std::to_string(uid);
}

/* Why someone other than root could change `path` or a folder above it
 * (and so what CUPS runs as root), or "" when only root can.  A folder
 * writable by all with the sticky bit (/tmp) lets no one replace what
 * root owns in it, so it is no way in. */
std::string ChangeableByOthers(const std::string &path)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return "cannot follow " + path + ": " + std::strerror(errno);
    std::string at = real;
    for (;;) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0)
            return "cannot examine " + at + ": " + std::strerror(errno);
        bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
        if (info.st_uid != 0)
            return at + " belongs to " + OwnerName(info.st_uid);
        if ((info.st_mode & S_IWOTH) && !sticky)
            return at + " may be changed by every user (mode " +
                   std::to_string((info.st_mode >> 6) & 7) +
                   std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7) +
                   ")";
        if ((info.st_mode & S_IWGRP) && !sticky)
            return at + " may be changed by the group with id " + std::to_string(info.st_gid) +
                   " (mode " + std::to_string((info.st_mode >> 6) & 7) +
                   std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7) +
                   ")";
        if (at == "/")
            return "";
        size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

/* `path` if it exists, else the nearest folder above it that does: the
 * one setting up the machine would write into. */
std::string MachineSoFar(const std::string &path)
{
    struct stat info;
    std::string at = path;
    while (lstat(at.c_str(), &info) != 0) {
        size_t slash = at.rfind('/');
        if (slash == std::string::npos)
            return ".";
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return at;
}

/* The file that holds the function at `address` (this program's own
 * libraries: the platform, and the monitor module beside it). */
std::string FileOf(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

int Install(const std::string &root, const std::string &dir)
{
    if (geteuid() != 0) {
        Complain("installing the CUPS backend needs root: CUPS runs it as root only when "
                 "root owns it with mode 0700");
        return EXIT_ENVIRONMENT;
    }
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Complain("no CUPS backend folder " + dir +
                 " (install the Debian package cups-daemon, or name one with --backend-dir)");
        return EXIT_ENVIRONMENT;
    }
    std::string self = SelfPath();
    if (self.empty()) {
        Complain("cannot tell where this program lies (/proc/self/exe)");
        return EXIT_ENVIRONMENT;
    }
    /* CUPS runs the backend as root: whoever can change what it runs
     * would run their own program as root.  All is checked before the
     * machine is set up: set-up writes into the machine's folder and
     * follows what lies there, so a machine someone else owns must be
     * refused before it is touched. */
    auto refuse = [](const std::string &why) {
        Complain("not installed: " + why +
                 "; CUPS runs the backend as root, so it must run only what root alone "
                 "can change.  Install the package ovnbr (docs/package.md, 'Install as a "
                 "package'), or install this build where only root can change it "
                 "('sudo cmake --install build --prefix /usr/local', then 'sudo "
                 "/usr/local/bin/ovnbr cups install'), and keep the machine root (--root) "
                 "root's");
        return EXIT_ENVIRONMENT;
    };
    std::string platform = FileOf((const void *)&PlatMachineOpen);
    std::string module;
    if (!platform.empty())
        module = platform.substr(0, platform.rfind('/') + 1) + "libOVNBRmon.so";
    for (const std::string &part : {self, platform, module, MachineSoFar(root),
                                    MachineSoFar(root + "/registry.reg")}) {
        std::string why = part.empty() ? "" : ChangeableByOthers(part);
        if (!why.empty())
            return refuse(why);
    }
    std::string path = dir + "/" + kScheme;
    if (HasMark(path, kPackageMark)) {
        Complain(path + " is the package ovnbr's backend (it runs the installed ovnbr with "
                        "/var/lib/ovnbr); left alone: remove the package first to use another");
        return EXIT_FAILED;
    }
    if (access(path.c_str(), F_OK) == 0 && !IsOurScript(path)) {
        Complain(path + " exists and is not ovnbr's backend; left alone");
        return EXIT_FAILED;
    }
    /* The backend finds the ports in this machine: set it up now, and
     * look again at what set-up made. */
    if (!InstallMachine(root))
        return EXIT_ENVIRONMENT;
    for (const std::string &part : {root, root + "/registry.reg"}) {
        std::string why = ChangeableByOthers(part);
        if (!why.empty())
            return refuse(why);
    }
    std::string script = BackendScript(self, root);
    /* A fresh name that cannot be an existing file or a planted link. */
    std::string temp = dir + "/.ovnbr.XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, script.data(), script.size()) == (ssize_t)script.size() &&
              fchown(fd, 0, 0) == 0 && fchmod(fd, 0700) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        error = ok ? errno : error;
        if (fd >= 0)
            unlink(temp.c_str());
        Complain("cannot write " + path + ": " + std::strerror(error));
        return EXIT_FAILED;
    }
    std::printf("installed the CUPS backend %s (machine %s)\n"
                "add a queue with:  lpadmin -p NAME -E -v ovnbr:/PORTNAME\n",
                path.c_str(), root.c_str());
    return EXIT_OK;
}

int Uninstall(const std::string &dir)
{
    std::string path = dir + "/" + kScheme;
    if (access(path.c_str(), F_OK) != 0) {
        std::printf("no CUPS backend %s: nothing to remove\n", path.c_str());
        return EXIT_OK;
    }
    if (HasMark(path, kPackageMark)) {
        Complain(path + " belongs to the package ovnbr; left alone (remove the package to "
                        "remove it: apt remove ovnbr)");
        return EXIT_FAILED;
    }
    if (!IsOurScript(path)) {
        Complain(path + " is not ovnbr's backend; left alone");
        return EXIT_FAILED;
    }
    if (unlink(path.c_str()) != 0) {
        Complain("cannot remove " + path + ": " + std::strerror(errno));
        return errno == EACCES || errno == EPERM ? EXIT_ENVIRONMENT : EXIT_FAILED;
    }
    std::printf("removed the CUPS backend %s\n", path.c_str());
    return EXIT_OK;
}

/* ---- the backend ---- */

/* ovnbr:/NAME with every byte outside letters, digits, "-._~:" as %HH. */
std::string DeviceUri(const std::string &port)
{
    std::string uri = std::string(kScheme) + ":/";
    for (unsigned char c : port) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::strchr("-._~:", c) != nullptr) {
            uri.push_back((char)c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri;
}

/* The machine must exist already: a backend that created an empty one
 * would only hide a wrong --root. */
bool MachineExists(const std::string &root)
{
    struct stat info;
    return stat((root + "/registry.reg").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

const char *ProtocolText(DWORD protocol)
{
    return protocol == 3 ? "raw TCP" : protocol == 2 ? "LPD streamed" : "LPD";
}

/* A text or number of the monitor's key, read as the monitor reads it. */
bool ReadSetting(const std::string &key, const char *value, std::string *text, DWORD *number)
{
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    BYTE data[256];
    DWORD size = sizeof data - 1;
    LONG status = RegQueryValueExA(handle, value, nullptr, nullptr, data, &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return false;
    if (text != nullptr)
        text->assign((const char *)data, strnlen((const char *)data, size));
    if (number != nullptr && size == 4)
        std::memcpy(number, data, 4);
    return true;
}

/* Waits, a few seconds at most, until whoever reads standard output has
 * taken everything from the pipe.  cups-deviced stops reading a backend
 * once it has seen the backend end: a line still in the pipe then is lost,
 * and with it a port from `lpinfo -v`. */
void WaitUntilOutputRead()
{
    struct stat info;
    if (fstat(1, &info) != 0 || !S_ISFIFO(info.st_mode))
        return;
    for (int i = 0; i < 500; i++) {
        int unread = 0;
        if (ioctl(1, FIONREAD, &unread) != 0 || unread == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* No arguments: one device line per configured port, for `lpinfo -v`.
 * The ports are read from the registry without starting the monitor,
 * whose start-up would sweep the spool directory under a job that a
 * backend is sending at that moment. */
int Discover(const std::string &root)
{
    if (!MachineExists(root))
        return CUPS_BACKEND_OK; /* no machine, no ports */
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) {
        Tell("ERROR", std::string("cannot open the ovnbr machine: ") + PlatLastDiagnostic());
        return CUPS_BACKEND_FAILED;
    }
    const std::string ports = std::string(kMonitorKeyPath) + "\\Ports";
    RegistryReading reading; /* four values per port */
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ports.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return CUPS_BACKEND_OK;
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        CHAR name[256];
        DWORD size = sizeof name;
        if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    RegCloseKey(key);
    for (const std::string &name : names) {
        std::string address, queue;
        DWORD protocol = 1, rawPort = 9100;
        ReadSetting(ports, name.c_str(), &address, nullptr);
        ReadSetting(ports + "\\" + name, "PrtQName", &queue, nullptr);
        ReadSetting(ports + "\\" + name, "Protocol", nullptr, &protocol);
        ReadSetting(ports + "\\" + name, "SvrPort", nullptr, &rawPort);
        std::string where = protocol == 3 ? address + ":" + std::to_string(rawPort)
                                          : address + (queue.empty() ? "" : ":" + queue);
        std::string info =
            "ovnbr port " + name + " (" + ProtocolText(protocol) + " to " + where + ")";
        cupsBackendReport("network", DeviceUri(name).c_str(), "Unknown", info.c_str(), "", "");
    }
    WaitUntilOutputRead();
    return CUPS_BACKEND_OK;
}

/* The CUPS printer-state reason that goes with a status text of the
 * monitor; "" for texts that report no fault. */
const char *ReasonFor(const std::string &text)
{
    if (text == "Cannot print(Network Error)")
        return "offline-report";
    if (text == "Cannot print(Spool Error)")
        return "spool-area-full";
    if (text == "Cannot print(Unspecified Error)")
        return "other-error";
    return "";
}

struct BackendJob {
    Host *host = nullptr;
    HANDLE port = nullptr;
    std::string printer;
    DWORD jobId = 0;
    std::string document;
    int fd = -1;
    bool fromFile = false;
    long copies = 1;
    std::atomic<unsigned long long> bytes{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    bool started = false, written = true, ended = false, readFailed = false;
    std::string failure;
};

/* StartDocPort, WritePort until the data end (the file `copies` times),
 * EndDocPort: as the spooler sends a job through a port. */
void RunBackendJob(BackendJob &job)
{
    MONITOR &t = job.host->table;
    DOC_INFO_1A info = {&job.document[0], nullptr, nullptr};
    job.started = t.pfnStartDocPort(job.port, &job.printer[0], job.jobId, 2, (LPBYTE)&info);
    if (!job.started) {
        job.failure = "the port could not start the job (error " +
                      std::to_string(GetLastError()) + ")";
        job.done.store(true);
        return;
    }
    for (long copy = 0; copy < job.copies && job.written; copy++) {
        if (copy > 0 && lseek(job.fd, 0, SEEK_SET) != 0) {
            job.written = false;
            job.readFailed = true;
            job.failure = std::string("cannot read the job file again: ") + std::strerror(errno);
            break;
        }
        job.written = WriteDocument(t, job.port, job.fd, job.cancel, nullptr, {}, "job",
                                    &job.bytes, &job.failure, &job.readFailed);
    }
    job.ended = t.pfnEndDocPort(job.port);
    job.done.store(true);
}

/* Answers what a filter asks through the side channel.  The monitor owns
 * the connection, so there is nothing to drain or report beyond "online". */
void AnswerSideChannel()
{
    if (fcntl(CUPS_SC_FD, F_GETFD) == -1)
        return;
    struct pollfd p = {CUPS_SC_FD, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
        return;
    cups_sc_command_t command;
    cups_sc_status_t status;
    char data[2048];
    int length = (int)sizeof data;
    if (cupsSideChannelRead(&command, &status, data, &length, 0.0) != 0)
        return;
    switch (command) {
    case CUPS_SC_CMD_DRAIN_OUTPUT:
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, nullptr, 0, 1.0);
        break;
    case CUPS_SC_CMD_GET_BIDI:
        data[0] = CUPS_SC_BIDI_NOT_SUPPORTED;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, data, 1, 1.0);
        break;
    case CUPS_SC_CMD_GET_STATE:
        data[0] = CUPS_SC_STATE_ONLINE;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, data, 1, 1.0);
        break;
    case CUPS_SC_CMD_GET_CONNECTED:
        data[0] = CUPS_SC_CONNECTED;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, data, 1, 1.0);
        break;
    default:
        cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
        break;
    }
}

/* What is wrong with a device URI that libcups would not take apart, in
 * words; "" when nothing is seen here (libcups then says what it sees). */
std::string UriFault(const std::string &uri)
{
    size_t colon = uri.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : uri.substr(0, colon);
    if (scheme != kScheme) {
        if (strcasecmp(scheme.c_str(), kScheme) == 0)
            return "the scheme is written '" + scheme + "'; CUPS knows the backend as '" +
                   kScheme + "', in lower case";
        return "it is not an ovnbr URI (expected ovnbr:/PORTNAME)";
    }
    for (size_t i = colon + 1; i < uri.size(); i++) {
        unsigned char c = (unsigned char)uri[i];
        if (c == '%') {
            if (i + 2 >= uri.size() || !isxdigit((unsigned char)uri[i + 1]) ||
                !isxdigit((unsigned char)uri[i + 2]))
                return "'" + uri.substr(i, 3) +
                       "' is not an escape: '%' must be followed by two hex digits";
            i += 2;
        } else if (c <= ' ' || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            return std::string(c == ' ' ? "it holds a space" : "it holds a control or non-ASCII byte") +
                   "; write it as " + hex;
        }
    }
    return "";
}

/* CUPS gives a backend descriptors 3 (back channel) and 4 (side channel);
 * run without CUPS they are free, and a file opened there would be taken
 * for them (the side channel would read the job).  `fd` moved above them. */
int AboveCupsChannels(int fd)
{
    if (fd < 0 || fd > CUPS_SC_FD)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, CUPS_SC_FD + 1);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

/* What `fd` holds, copied into an unnamed file of the temporary folder
 * (CUPS's, in TMPDIR), readable by this process alone and positioned at
 * its start; -1 with the reason. */
int CopyToPrivateFile(int fd, std::string *why)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/ovnbr-copies-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int copy = mkostemp(name.data(), O_CLOEXEC);
    if (copy >= 0)
        unlink(name.data());
    copy = AboveCupsChannels(copy);
    if (copy < 0) {
        *why = std::string(name.data()) + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            break;
        }
        if (n == 0) {
            if (lseek(copy, 0, SEEK_SET) == 0)
                return copy;
            *why = std::strerror(errno);
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(copy, buffer.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                *why = std::string("writing the copy: ") + std::strerror(w < 0 ? errno : ENOSPC);
                close(copy);
                return -1;
            }
            done += w;
        }
    }
    close(copy);
    return -1;
}

/* The port name that a device URI names, decoded by libcups. */
bool PortFromUri(const char *uri, std::string *port, std::string *why)
{
    std::string fault = UriFault(uri);
    if (!fault.empty()) {
        *why = std::string("bad device URI ") + uri + ": " + fault;
        return false;
    }
    char scheme[32], user[256], hostName[256], resource[1024];
    int portNumber = 0;
    http_uri_status_t status =
        httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user,
                        hostName, sizeof hostName, &portNumber, resource, sizeof resource);
    if (status < HTTP_URI_STATUS_OK) {
        *why = std::string("bad device URI ") + uri + ": " + httpURIStatusString(status);
        return false;
    }
    if (std::strcmp(scheme, kScheme) != 0 || hostName[0] != '\0' || resource[0] != '/' ||
        resource[1] == '\0') {
        *why = std::string("bad device URI ") + uri + ": expected ovnbr:/PORTNAME";
        return false;
    }
    *port = resource + 1;
    return true;
}

int RunJob(const std::string &root, const std::vector<std::string> &args)
{
    /* CUPS: job-id user title copies options [file] */
    std::string jobText = args[0], user = args[1], title = args[2];
    long copies = std::strtol(args[3].c_str(), nullptr, 10);
    if (copies < 1)
        copies = 1;
    if (copies > kMaxCopies)
        copies = kMaxCopies;
    bool fromFile = args.size() == 6;

    std::vector<char *> argv;
    std::string self = "ovnbr";
    argv.push_back(&self[0]);
    argv.push_back(nullptr);
    /* libcups gives no URI for one it cannot take apart: a set but bad
     * DEVICE_URI is then judged here, so that the message names its fault. */
    const char *uri = cupsBackendDeviceURI(argv.data());
    const char *set = std::getenv("DEVICE_URI");
    if (uri == nullptr && set != nullptr && set[0] != '\0')
        uri = set;
    if (uri == nullptr) {
        Tell("ERROR", "no ovnbr device URI (DEVICE_URI is not set); run by CUPS, or set "
                      "DEVICE_URI=ovnbr:/PORTNAME");
        return CUPS_BACKEND_FAILED;
    }
    std::string portName, why;
    if (!PortFromUri(uri, &portName, &why)) {
        Tell("ERROR", why);
        return CUPS_BACKEND_STOP;
    }
    if (!MachineExists(root)) {
        Tell("ERROR", "the ovnbr machine " + root +
                          " does not exist; add ports with 'ovnbr --root " + root +
                          " port add', or reinstall the backend with the right --root");
        return CUPS_BACKEND_STOP;
    }
    int fd = 0;
    if (fromFile) {
        fd = AboveCupsChannels(open(args[5].c_str(), O_RDONLY | O_CLOEXEC));
        if (fd < 0) {
            Tell("ERROR", "cannot read the job file " + args[5] + ": " + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
    }
    auto finish = [&](int code) {
        if (fromFile)
            close(fd);
        return code;
    };
    /* Copies are the file read again from its start: a job file that
     * cannot be read again (a pipe) is read once into a private file. */
    if (fromFile && copies > 1 && lseek(fd, 0, SEEK_CUR) < 0) {
        std::string why2;
        int copy = CopyToPrivateFile(fd, &why2);
        if (copy < 0) {
            Tell("ERROR", "cannot keep the job file " + args[5] + " for its copies: " + why2);
            return finish(CUPS_BACKEND_FAILED);
        }
        close(fd);
        fd = copy;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    /* The port must exist before its lock file is made. */
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT) ||
        !ReadSetting(std::string(kMonitorKeyPath) + "\\Ports", portName.c_str(), nullptr,
                     nullptr)) {
        Tell("ERROR", "there is no ovnbr port named " + portName + " in " + root +
                          " (see 'ovnbr --root " + root + " port list')");
        return finish(CUPS_BACKEND_STOP);
    }
    PlatMachineClose();

    /* One job at a time through a port, also between processes.  The lock
     * is taken before the monitor starts in this process: its start-up
     * sweeps the spool directory, which must not meet the files of a job
     * that another backend is sending through the same port. */
    int portLock = OpenPortLock(root, portName);
    if (portLock < 0) {
        Tell("ERROR", "cannot open the port's lock file under " + root + "/ports: " +
                          std::strerror(errno));
        return finish(CUPS_BACKEND_STOP);
    }
    bool told = false;
    while (flock(portLock, LOCK_EX | LOCK_NB) != 0) {
        if (g_terminated.load()) {
            close(portLock);
            Tell("INFO", "Deleted before it was sent");
            return finish(CUPS_BACKEND_FAILED);
        }
        if (!told) {
            Tell("INFO", "Waiting for port " + portName + ": another job is using it");
            told = true;
        }
        AnswerSideChannel();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto release = [&](int code) {
        close(portLock);
        return finish(code);
    };

    Host host;
    if (!OpenHost(root, &host)) {
        Tell("ERROR", "cannot open the ovnbr machine " + root + " (see the line above)");
        return release(CUPS_BACKEND_STOP);
    }
    PortInfo info;
    if (!FindPort(host, portName, &info)) {
        Tell("ERROR", "there is no ovnbr port named " + portName + " in " + root +
                          " (see 'ovnbr --root " + root + " port list')");
        return release(CUPS_BACKEND_STOP);
    }
    if (!CanBindReservedPorts(&why)) {
        Tell("ERROR", why);
        return release(CUPS_BACKEND_STOP);
    }

    BackendJob job;
    job.host = &host;
    job.fd = fd;
    job.fromFile = fromFile;
    job.copies = fromFile ? copies : 1;
    job.document = !title.empty() ? title : "CUPS job " + jobText;
    const char *queue = std::getenv("PRINTER");
    job.printer = queue != nullptr && *queue ? queue : "ovnbr on " + info.name;
    /* The job's user, as the spooler's thread would report it to the
     * monitor (it goes into the control file's P line). */
    PlatMachineSetUserName(user.c_str());
    PlatSpoolerAddPrinter(job.printer.c_str(), info.name.c_str());
    job.jobId = PlatSpoolerSubmitJob(job.printer.c_str(), job.document.c_str(), user.c_str());
    if (job.jobId == 0) {
        Tell("ERROR", "the spooler stand-in refused the job for " + job.printer + ": " +
                          PlatLastDiagnostic());
        return release(CUPS_BACKEND_FAILED);
    }
    PlatSpoolerMarkPrinting(job.jobId);
    Tell("DEBUG", "CUPS job " + jobText + " of " + user + " is job " +
                      std::to_string(job.jobId) + " of printer " + job.printer + " on port " +
                      info.name + (job.copies > 1 ? ", " + std::to_string(job.copies) + " copies"
                                                  : std::string()));
    std::string name = info.name;
    if (!host.table.pfnOpenPort(&name[0], &job.port)) {
        Tell("ERROR", "the monitor does not know port " + info.name);
        PlatSpoolerRemoveJob(job.jobId);
        return release(CUPS_BACKEND_STOP);
    }

    std::thread worker(RunBackendJob, std::ref(job));
    std::string shown, reasons; /* the last INFO text; the STATE reasons set */
    bool deletedByUs = false, held = false;
    /* While the port waits to try again: why, and when, as `print` shows
     * it (every protocol; only a counted port also sets a status text). */
    RetryWatch retry;
    if (info.protocol != 3)
        retry.queue = info.queue.empty() ? info.name : info.queue;
    retry.port = info.name;
    std::string countdown;
    /* The fault text of the wait under way: a counted port shows
     * "Sending..." again as its next attempt starts, which may come before
     * the countdown's last line, and that wait was still the fault's. */
    std::string faultText;
    /* The text on the job when it was found paused: the monitor's hold
     * texts say it held the job; any other was left by the run when a
     * user paused it. */
    std::string pausedText;
    std::string noted; /* the wait's cause, as put into the queue */
    auto addReason = [&reasons](const char *reason) {
        if (*reason && reasons.find(reason) == std::string::npos) {
            Tell("STATE", std::string("+") + reason);
            reasons += reasons.empty() ? reason : std::string(",") + reason;
        }
    };
    while (!job.done.load()) {
        if (!job.cancel.load() && g_terminated.load()) {
            /* CUPS cancelled (or stopped) the job: the monitor sees a
             * deletion at its next poll, within about a second. */
            deletedByUs = true;
            job.cancel.store(true);
            PlatSpoolerDeleteJob(job.jobId);
        }
        PLAT_SPOOL_JOB status;
        if (PlatSpoolerGetJob(job.jobId, &status)) {
            std::string text = status.statusText;
            if (text == noted)
                text.clear(); /* the wait's cause, told below */
            if (!text.empty() && text != shown) {
                Tell("INFO", text);
                shown = text;
                addReason(ReasonFor(text));
            }
            PLAT_MS now = PlatClockNow();
            if (retry.Update(now))
                addReason("offline-report"); /* the printer is off or unreachable */
            if (*ReasonFor(text))
                faultText = text;
            /* A server that refuses the job leaves "Sending..." on it: its
             * wait has no fault text. */
            bool refusal = retry.refusalSeen != 0 && retry.refusalSeen == retry.seen;
            if (refusal)
                faultText.clear();
            if (info.protocol != 1 && !job.cancel.load())
                NoteRetryCause(job.jobId, retry, &noted);
            std::string line = retry.cause.empty() || job.cancel.load() ? "" : retry.Line(now);
            /* A counted port's failed connection is seen here a moment
             * before the monitor puts its fault text on the job: its
             * countdown waits for the text, so that every line says it. */
            bool textToCome = info.protocol == 1 && !refusal && faultText.empty();
            if (!line.empty() && line != countdown && !textToCome) {
                Tell("INFO", (faultText.empty() ? "" : faultText + ": ") + line);
                countdown = line;
            } else if (line.empty()) {
                countdown = line;
            }
            /* The monitor holds the job for the user: in CUPS the user
             * releases or cancels a held job, so the job goes back to CUPS
             * held, and this run of it ends (temporary files removed). */
            if ((status.status & JOB_STATUS_PAUSED) && !job.cancel.load()) {
                held = true;
                pausedText = text;
                job.cancel.store(true);
                PlatSpoolerDeleteJob(job.jobId);
            }
        }
        AnswerSideChannel();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    host.table.pfnClosePort(job.port);
    close(portLock);
    if (!reasons.empty())
        Tell("STATE", "-" + reasons); /* the faults went with the job */

    PLAT_SPOOL_JOB status;
    bool deleting = PlatSpoolerGetJob(job.jobId, &status) && (status.status & JOB_STATUS_DELETING);
    std::string lastText;
    bool sent = CountedJobSent(JobTexts(job.jobId), &lastText);
    PlatSpoolerRemoveJob(job.jobId);

    if (deletedByUs) {
        Tell("INFO", "Deleted: " + ByteCount(job.bytes.load()) + " handed over");
        return finish(CUPS_BACKEND_FAILED);
    }
    if (held) {
        /* The monitor holds a job itself only for the errors that waiting
         * will not mend, and says which before it holds it. */
        bool monitorHolds = pausedText == "Cannot print(Spool Error)" ||
                            pausedText == "Cannot print(Unspecified Error)";
        Tell("ERROR", PortLabel(info.name) +
                          (monitorHolds ? ": the monitor holds the job (" + pausedText + ")"
                                        : std::string(": the job was paused in the ovnbr "
                                                      "spooler ('ovnbr pause')")) +
                          "; release it with 'lp -i " + jobText + " -H resume', or cancel it");
        return finish(CUPS_BACKEND_HOLD);
    }
    if (job.readFailed) {
        Tell("ERROR", job.failure);
        return finish(CUPS_BACKEND_FAILED);
    }
    if (deleting) {
        Tell("ERROR", PortLabel(info.name) + ": the job was deleted in the ovnbr spooler");
        return finish(CUPS_BACKEND_CANCEL);
    }
    if (job.started && !job.written && info.protocol == 3) {
        /* A raw printer prints what reached it, and the monitor reports
         * the job sent: sent again, it would print twice. */
        Tell("ERROR", PortLabel(info.name) + ": cut short after " + ByteCount(job.bytes.load()) +
                          ": " + job.failure + "; a raw printer prints what it got, so the job "
                          "is not sent again");
        return finish(CUPS_BACKEND_FAILED);
    }
    if (!job.started || !job.written) {
        Tell("ERROR", PortLabel(info.name) + ": not delivered: " + job.failure);
        return finish(CUPS_BACKEND_RETRY);
    }
    if (job.bytes.load() == 0) {
        /* The monitor sends no job without data: neither delivered nor a
         * failure. */
        Tell("INFO", "Nothing to print: the job is empty");
        return finish(CUPS_BACKEND_OK);
    }
    if (info.protocol == 1) {
        if (!sent) {
            Tell("ERROR", PortLabel(info.name) + ": the monitor gave up on the job (last status: " +
                              lastText + ")");
            return finish(CUPS_BACKEND_FAILED);
        }
    } else if (!job.ended) {
        /* A streamed job the server refused at its end: its words say why. */
        std::string refusal =
            info.protocol == 2 ? LpdRefusal(retry.queue, info.name) : std::string();
        Tell("ERROR", PortLabel(info.name) + ": " +
                          (refusal.empty() ? "the end of the job did not reach the printer"
                                           : refusal));
        return finish(CUPS_BACKEND_RETRY);
    }
    Tell("INFO", "Delivered " + ByteCount(job.bytes.load()) + " through " + info.name);
    return finish(CUPS_BACKEND_OK);
}

int Backend(const std::string &root, const std::vector<std::string> &args)
{
    if (args.empty())
        return Discover(root);
    if (args.size() != 5 && args.size() != 6) {
        std::fprintf(stderr, "Usage: ovnbr job-id user title copies options [file]\n");
        return CUPS_BACKEND_FAILED;
    }
    return RunJob(root, args);
}

} // namespace

int CupsCommand(const std::vector<std::string> &words, const std::string &root)
{
    if (words.empty()) {
        std::fprintf(stderr, "ovnbr: cups needs install, uninstall or backend\n%s", kCupsHelp);
        return EXIT_USAGE;
    }
    const std::string &verb = words[0];
    if (verb == "backend") {
        SetComplainPrefix("ERROR: ovnbr: ");
        return Backend(root, std::vector<std::string>(words.begin() + 1, words.end()));
    }
    std::string dir = kDefaultBackendDir;
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i] == "--help" || words[i] == "-h") {
            std::fputs(kCupsHelp, stdout);
            return EXIT_OK;
        }
        if (words[i] == "--backend-dir" && i + 1 < words.size()) {
            dir = words[++i];
        } else {
            std::fprintf(stderr, "ovnbr: unexpected '%s'\n%s", words[i].c_str(), kCupsHelp);
            return EXIT_USAGE;
        }
    }
    if (verb == "--help" || verb == "-h" || verb == "help") {
        std::fputs(kCupsHelp, stdout);
        return EXIT_OK;
    }
    if (verb == "install")
        return Install(root, dir);
    if (verb == "uninstall")
        return Uninstall(dir);
    std::fprintf(stderr, "ovnbr: unknown cups command '%s'\n%s", verb.c_str(), kCupsHelp);
    return EXIT_USAGE;
}
