/*
 * The stand-in machine: its root directory, the registry behind it, the
 * computer and user names, and the platform's diagnostics.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/window.h"

/* Units that take part in opening a machine.  Declared weak so that the
 * platform still links while one of them is absent from a build. */
BOOL PlatRegistryOpen(LPCSTR hivePath) __attribute__((weak));
void PlatRegistryClose(void) __attribute__((weak));
void PlatSpoolerReset(void) __attribute__((weak));

namespace {

std::mutex g_mutex;
std::string g_root;
bool g_persistent = false;
std::string g_diagnostic;
bool g_computerSet = false, g_userSet = false;
bool g_computerNull = false, g_userNull = false;
std::string g_computerName, g_userName;
/* The machine-wide lock file of a persistent machine (kernel.cpp). Kept
 * open until the process ends: a critical section may hold it while the
 * machine is closed and another opened. */
int g_lockFd = -1;
bool g_machineLock = true;

/* Makes the folders of `path` that are missing, readable by every user
 * whatever the umask (docs/monitor.md promises that any user lists the ports
 * and jobs), the last one with `lastMode`. */
bool MakeDirs(const std::string &path, mode_t lastMode)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        mode_t mode = pos == std::string::npos ? lastMode : 0755;
        if (mkdir(partial.c_str(), mode) == 0)
            chmod(partial.c_str(), mode);
        else if (errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The spool folder holds other users' documents: its owner's alone, also
 * where an older version made it readable by all. */
void KeepPrivate(const std::string &dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) != 0)
        chmod(dir.c_str(), st.st_mode & 07700);
}

std::string DefaultComputerName()
{
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "OVNBR";
    std::string name(host);
    name = name.substr(0, name.find('.'));
    if (name.size() > MAX_COMPUTERNAME_LENGTH)
        name.resize(MAX_COMPUTERNAME_LENGTH);
    for (char &c : name)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return name;
}

std::string DefaultUserName()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "user";
}

} // namespace

BOOL PlatMachineOpen(LPCSTR root, DWORD flags)
{
    PlatMachineClose();
    if (root == nullptr || root[0] != '/') {
        PlatSetDiagnostic("machine root must be an absolute path");
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string r(root);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    std::string spool = r + "/drives/c/WINDOWS/Spool/Printers";
    if (!MakeDirs(spool, 0700)) {
        PlatSetDiagnostic(("cannot create the machine's folders under " + r + ": " +
                           std::strerror(errno)).c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    KeepPrivate(spool);
    bool persistent = (flags & PLAT_MACHINE_PERSISTENT) != 0;
    if (PlatRegistryOpen != nullptr) {
        std::string hive = r + "/registry.reg";
        if (!PlatRegistryOpen(persistent ? hive.c_str() : nullptr))
            return FALSE; /* the registry left its diagnostic and last error */
    }
    int lockFd = -1;
    if (persistent) {
        std::string lockPath = r + "/machine.lock";
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                      0644);
        struct stat st;
        if (lockFd >= 0 && fstat(lockFd, &st) == 0 && st.st_uid == geteuid() &&
            (st.st_mode & 07777) != 0644)
            fchmod(lockFd, 0644); /* its readers open it too, whatever the maker's umask */
        /* A user who may only read the machine still lists its ports and
         * jobs, in turn with its writers. */
        if (lockFd < 0 && errno == EACCES)
            lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (lockFd >= 0 && (fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(lockFd);
            lockFd = -1;
            errno = EINVAL;
        }
        if (lockFd < 0) {
            PlatSetDiagnostic(("cannot open " + r + "/machine.lock: " + std::strerror(errno))
                                  .c_str());
            SetLastError(ERROR_ACCESS_DENIED);
            if (PlatRegistryClose != nullptr)
                PlatRegistryClose();
            return FALSE;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_root = r;
        g_persistent = persistent;
        g_lockFd = lockFd;
    }
    if (PlatSpoolerReset != nullptr)
        PlatSpoolerReset();
    return TRUE;
}

void PlatMachineClose(void)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_root.empty())
            return;
        g_root.clear();
        g_persistent = false;
        /* Not closed: a critical section entered before may still hold it. */
        g_lockFd = -1;
    }
    if (PlatRegistryClose != nullptr)
        PlatRegistryClose();
    PlatWindowsReset();
}

int PlatMachineLockFd(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_machineLock ? g_lockFd : -1;
}

void PlatMachineSetGlobalLock(BOOL on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_machineLock = on != FALSE;
}

LPCSTR PlatMachineRoot(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_root.c_str();
}

BOOL PlatMachineIsPersistent(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_persistent;
}

void PlatMachineSetComputerName(LPCSTR name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_computerSet = true;
    g_computerNull = name == nullptr;
    g_computerName = name ? name : "";
}

void PlatMachineResetSettings(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_computerSet = g_userSet = false;
    g_computerNull = g_userNull = false;
    g_computerName.clear();
    g_userName.clear();
    g_machineLock = true;
}

void PlatMachineSetUserName(LPCSTR name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_userSet = true;
    g_userNull = name == nullptr;
    g_userName = name ? name : "";
}

LPCSTR PlatLastDiagnostic(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_diagnostic.c_str();
}

void PlatSetDiagnostic(LPCSTR text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_diagnostic = text ? text : "";
}

BOOL WINAPI GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    DWORD error;
    if (PlatFaultHit("GetComputerNameA", &error)) {
        SetLastError(error);
        return FALSE;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_computerSet && g_computerNull) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        name = g_computerSet ? g_computerName : DefaultComputerName();
    }
    if (size == nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*size < name.size() + 1) {
        *size = (DWORD)name.size() + 1;
        SetLastError(111); /* ERROR_BUFFER_OVERFLOW */
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = (DWORD)name.size(); /* without the terminator, as Windows reports */
    return TRUE;
}

BOOL WINAPI GetUserNameA(LPSTR buffer, LPDWORD size)
{
    DWORD error;
    if (PlatFaultHit("GetUserNameA", &error)) {
        SetLastError(error);
        return FALSE;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_userSet && g_userNull) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        name = g_userSet ? g_userName : DefaultUserName();
    }
    if (size == nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*size < name.size() + 1) {
        *size = (DWORD)name.size() + 1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = (DWORD)name.size() + 1; /* with the terminator, as Windows reports */
    return TRUE;
}
