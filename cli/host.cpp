#include "cli/host.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/spooler.h"

const char kMonitorName[] = "Ovrane TCP/IP Nimbrel Port";

namespace {

const char kMonitorKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP Nimbrel Port";

/* A value of an open key, as text or number; false when it cannot be read. */
bool QueryString(HKEY key, const char *value, std::string *out)
{
    char data[1024];
    DWORD size = sizeof data - 1;
    if (RegQueryValueExA(key, value, nullptr, nullptr, (LPBYTE)data, &size) != ERROR_SUCCESS)
        return false;
    data[size] = '\0';
    *out = data;
    return true;
}

bool QueryDword(HKEY key, const char *value, DWORD *out)
{
    DWORD data = 0, size = sizeof data;
    if (RegQueryValueExA(key, value, nullptr, nullptr, (LPBYTE)&data, &size) != ERROR_SUCCESS)
        return false;
    *out = data;
    return true;
}

bool ReadString(const std::string &path, const char *value, std::string *out)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool read = QueryString(key, value, out);
    RegCloseKey(key);
    return read;
}

} // namespace

namespace {
std::string g_complainPrefix = "ovnbr: ";
} // namespace

void SetComplainPrefix(const std::string &prefix) { g_complainPrefix = prefix; }

void Complain(const std::string &text)
{
    std::fprintf(stderr, "%s%s\n", g_complainPrefix.c_str(), text.c_str());
}

std::string DefaultRoot()
{
    if (geteuid() == 0)
        return "/var/lib/ovnbr";
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/ovnbr";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr && *home ? home : "/tmp") + "/.local/state/ovnbr";
}

bool InstallMachine(const std::string &root)
{
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) {
        Complain("cannot open the machine in " + root + ": " + PlatLastDiagnostic() +
                 " (choose another folder with --root)");
        return false;
    }
    std::string driver;
    if (!ReadString(kMonitorKey, "Driver", &driver) &&
        !PlatInstallMonitor(kMonitorName, "OVNBRmon.dll")) {
        Complain("cannot register the monitor in " + root + "/registry.reg (error " +
                 std::to_string(GetLastError()) + ")");
        return false;
    }
    return true;
}

bool MayChangeMachine(const std::string &root, const std::string &what)
{
    std::string hive = root + "/registry.reg";
    if (access(root.c_str(), W_OK) == 0 && access(hive.c_str(), W_OK) == 0)
        return true;
    if (errno != EACCES && errno != EPERM && errno != EROFS)
        return true; /* not a question of rights: the store says what it is */
    struct stat info;
    uid_t owner = stat(root.c_str(), &info) == 0 ? info.st_uid : 0;
    struct passwd *entry = getpwuid(owner);
    std::string name = entry != nullptr ? entry->pw_name : "uid " + std::to_string(owner);
    Complain(what + ": only " + name + " may change the machine in " + root +
             (errno == EROFS ? " (it is on a read-only file system)" : "") + "; run it as " +
             name + (owner == 0 ? " ('sudo ovnbr ...')" : "") +
             ", or keep ports of your own with --root DIR (a folder of yours)");
    return false;
}

bool OpenHost(const std::string &root, Host *host)
{
    host->root = root;
    if (!InstallMachine(root))
        return false;
    host->module = LoadLibraryA("OVNBRmon.dll");
    if (host->module == nullptr) {
        Complain("cannot load the monitor module libOVNBRmon.so (error " +
                 std::to_string(GetLastError()) +
                 "); it must lie beside libovnbrplat.so, as the build leaves it");
        return false;
    }
    auto init = (PFN_INITIALIZE_MONITOR_EX)GetProcAddress(host->module, "InitializeMonitorEx");
    if (init == nullptr) {
        Complain("the monitor module has no InitializeMonitorEx");
        return false;
    }
    /* The monitor fails its start with the registry's error when it
     * could not read every port (it keeps those it read), and with
     * Winsock's (10000 and up) when its network support would not start. */
    const DWORD winsockErrors = 10000; /* WSABASEERR */
    SetLastError(ERROR_SUCCESS);
    BOOL started;
    DWORD error;
    {
        RegistryReading reading; /* the monitor loads every port */
        started = init(nullptr, &host->table);
        error = GetLastError();
    }
    if (!started) {
        if (error != ERROR_SUCCESS && (error < winsockErrors || error >= winsockErrors + 2000))
            Complain("the monitor could not read its ports from " + root +
                     "/registry.reg (registry error " + std::to_string(error) +
                     "); nothing was changed");
        else
            Complain("the monitor could not start its network support (Winsock)");
        return false;
    }
    PlatSpoolerAddMonitor(&host->table);
    return true;
}

RegistryReading::RegistryReading() { PlatRegistryReadBegin(); }
RegistryReading::~RegistryReading() { PlatRegistryReadEnd(); }

std::vector<PortInfo> ListPorts(Host &host)
{
    RegistryReading reading; /* four values per port */
    std::vector<PortInfo> ports;
    DWORD needed = 0, returned = 0;
    host.table.pfnEnumPorts(nullptr, 1, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed + 1);
    if (!host.table.pfnEnumPorts(nullptr, 1, buffer.data(), needed, &needed, &returned))
        return ports;
    /* The port's address is a value of Ports named after it; its other
     * settings are values of its subkey.  A port whose key is missing keeps
     * the defaults. */
    HKEY portsKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kMonitorKey) + "\\Ports").c_str(), 0,
                      KEY_READ, &portsKey) != ERROR_SUCCESS)
        portsKey = nullptr;
    for (DWORD i = 0; i < returned; i++) {
        PORT_INFO_1A info;
        std::memcpy(&info, buffer.data() + i * sizeof info, sizeof info);
        PortInfo port;
        port.name = info.pName;
        HKEY portKey = nullptr;
        if (portsKey != nullptr) {
            QueryString(portsKey, port.name.c_str(), &port.address);
            if (RegOpenKeyExA(portsKey, port.name.c_str(), 0, KEY_READ, &portKey) == ERROR_SUCCESS) {
                QueryString(portKey, "PrtQName", &port.queue);
                QueryDword(portKey, "Protocol", &port.protocol);
                QueryDword(portKey, "SvrPort", &port.rawPort);
                RegCloseKey(portKey);
            }
        }
        ports.push_back(port);
    }
    if (portsKey != nullptr)
        RegCloseKey(portsKey);
    return ports;
}

bool FindPort(Host &host, const std::string &name, PortInfo *info)
{
    for (const PortInfo &port : ListPorts(host)) {
        /* Port names compare without regard to case, as the monitor's do. */
        if (strcasecmp(port.name.c_str(), name.c_str()) == 0) {
            if (info != nullptr)
                *info = port;
            return true;
        }
    }
    return false;
}

bool CanBindReservedPorts(std::string *why)
{
    if (geteuid() == 0)
        return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (caps & (1ull << 10)) /* CAP_NET_BIND_SERVICE */
                return true;
        }
    }
    std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first = 1024;
    if (start >> first && first <= 600)
        return true;
    /* The program's own path: ovnbr need not be on the search path, and
     * the right goes with the file, not its name. */
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    *why = "printing needs the reserved source ports 600-1023, which this user may not bind; "
           "run as root, or grant the right once with "
           "'sudo setcap cap_net_bind_service=ep " +
           std::string(length > 0 ? self : "PATH-OF-OVNBR") + "'";
    return false;
}

std::string PortLabel(const std::string &name) { return "port '" + name + "'"; }

std::string ByteCount(unsigned long long count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

/* Why WritePort refused a block, in words. */
static std::string WriteFailure(DWORD error)
{
    switch (error) {
    case ERROR_NET_WRITE_FAULT:
        return "sending to the printer failed (the connection broke, or the send was stopped)";
    case ERROR_INVALID_HANDLE:
        return "the port had no job open to send on";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "the port ran out of memory for the job";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "the disk holding the port's spool files is full";
    default:
        return "the port refused the job's data (Windows error " + std::to_string(error) + ")";
    }
}

bool WriteBlock(MONITOR &table, HANDLE port, const BYTE *data, DWORD size,
                std::atomic<unsigned long long> *bytes, std::string *failure)
{
    DWORD offset = 0;
    int idle = 0;
    while (offset < size) {
        DWORD took = 0;
        if (!table.pfnWritePort(port, (LPBYTE)data + offset, size - offset, &took)) {
            *failure = WriteFailure(GetLastError());
            return false;
        }
        offset += took;
        *bytes += took;
        if (took == 0 && ++idle > 100) {
            *failure = "the port takes no more data";
            return false;
        }
    }
    return true;
}

ssize_t ReadSome(int fd, const std::atomic<bool> &cancel, const std::atomic<int> *interrupted,
                 BYTE *buffer, size_t size)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (cancel.load())
            return -2;
        if (interrupted != nullptr && interrupted->load() != 0)
            return -2;
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0) {
            ssize_t n = read(fd, buffer, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return n;
        }
    }
}

bool WriteDocument(MONITOR &table, HANDLE port, int fd, const std::atomic<bool> &cancel,
                   const std::atomic<int> *interrupted, const std::vector<BYTE> &first,
                   const char *what, std::atomic<unsigned long long> *bytes,
                   std::string *failure, bool *readFailed)
{
    *readFailed = false;
    if (!first.empty() && !WriteBlock(table, port, first.data(), (DWORD)first.size(), bytes,
                                      failure))
        return false;
    std::vector<BYTE> buffer(kDocumentBlock);
    for (;;) {
        ssize_t n = ReadSome(fd, cancel, interrupted, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0) {
            *readFailed = n == -1;
            *failure = n == -2 ? "the job was deleted while it was read"
                               : std::string("cannot read the ") + what + ": " +
                                     std::strerror(errno);
            return false;
        }
        if (!WriteBlock(table, port, buffer.data(), (DWORD)n, bytes, failure))
            return false;
    }
}

std::vector<std::string> JobTexts(DWORD jobId)
{
    std::vector<std::string> texts;
    char text[256];
    for (int i = 0; PlatSpoolerJobText(jobId, i, text, sizeof text); i++)
        texts.push_back(text);
    return texts;
}

bool CountedJobSent(const std::vector<std::string> &texts, std::string *lastText)
{
    *lastText = texts.size() >= 2 ? texts[texts.size() - 2] : std::string("none");
    return texts.size() >= 2 && texts.back() == "Deleting..." &&
           texts[texts.size() - 2] == "Sending...";
}
