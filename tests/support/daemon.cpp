/*
 * Child-process print servers (see daemon.h).
 */
#include "tests/support/daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

/* Whether `pid` still runs.  A child that ended is left unreaped: until it
 * is reaped its pid, and the process group it leads, cannot be handed to
 * another process, so a later kill of either cannot reach a stranger (pids
 * come round again within minutes on a busy machine with few of them). */
bool Alive(int pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

/* Whether /proc/net/tcp (this process's network) shows a listener on
 * `port`. */
bool Listening(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); /* header */
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

} // namespace

int SpawnDaemon(const std::vector<std::string> &argv, const std::string &logPath,
                std::string *error)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        if (error)
            *error = "cannot open " + logPath + ": " + strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(log);
        if (error)
            *error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        /* A group of its own: a daemon that signals its group on exit must
         * not reach the test. */
        setpgid(0, 0);
        /* A test process killed by its time limit takes its server along. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(log);
    return pid;
}

bool WaitListening(uint16_t port, int pid, int realMs, std::string *error)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
        if (Listening(port))
            return true;
        if (!Alive(pid)) {
            if (error)
                *error = "the server ended before it listened on port " + std::to_string(port);
            return false;
        }
        if (Clock::now() >= end) {
            if (error)
                *error = "nothing listened on port " + std::to_string(port) + " within " +
                         std::to_string(realMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* The mount namespace of a process ("mnt:[4026...]"), "" when gone. */
static std::string MountNamespace(const std::string &pid)
{
    char link[64] = "";
    ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, (size_t)n) : std::string();
}

/* Pids of the processes in mount namespace `ns`. */
static std::vector<int> ProcessesIn(const std::string &ns)
{
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent *entry = readdir(proc)) {
        int pid = atoi(entry->d_name);
        if (pid > 0 && MountNamespace(entry->d_name) == ns)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

void StopDaemon(int pid, int realMs)
{
    if (pid <= 0)
        return;
    /* Servers that detach their workers into sessions of their own (lpd)
     * still share the mount namespace they were started in: it finds
     * them all, provided it is not the test's own. */
    std::string ns = MountNamespace(std::to_string(pid));
    /* Held open, the namespace outlives its last process, so its number
     * cannot pass to one that another test makes meanwhile: the sweep
     * below would kill that test's servers. */
    int held = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat heldStat;
    if (held < 0 || fstat(held, &heldStat) != 0 ||
        ns != "mnt:[" + std::to_string(heldStat.st_ino) + "]" || ns == MountNamespace("self"))
        ns.clear();
    kill(pid, SIGTERM);
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(realMs);
    while (Alive(pid)) {
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            siginfo_t info;
            waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    /* Children it left in its group (a server per connection) go too,
     * while the unreaped leader still holds the group's number. */
    kill(-pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    for (int round = 0; !ns.empty() && round < 200; round++) {
        std::vector<int> left = ProcessesIn(ns);
        if (left.empty())
            break;
        for (int other : left)
            kill(other, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (held >= 0)
        close(held);
}

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteWholeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return (bool)out;
}

bool WaitFileSize(const std::string &path, size_t bytes, int realMs)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (size_t)st.st_size >= bytes)
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool IsExecutable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }
