#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"

namespace {

std::vector<char *> Argv(const std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (const std::string &a : args)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

const std::string &ProgramPath()
{
    static const std::string path = std::string(OVNBR_BUILD_DIR) + "/ovnbr";
    return path;
}

ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &input,
                         double seconds)
{
    ProcessResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> args = Argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    double deadline = Now() + seconds;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Now() < deadline) {
        struct pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, (size_t)n);
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && Now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reaped == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.status = -1;
    }
    return result;
}

bool UnderUserModeEmulator()
{
    /* Asked relative to a descriptor of /proc, the kernel answers, not the
     * emulator: the program it really runs. */
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    char exe[4096];
    ssize_t n = readlinkat(proc, "self/exe", exe, sizeof exe - 1);
    close(proc);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    return strncmp(base != nullptr ? base + 1 : exe, "qemu-", 5) == 0;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv)
{
    char path[] = "/tmp/ovnbr-bg-XXXXXX";
    int fd = mkstemp(path);
    outPath_ = path;
    pid_ = fork();
    if (pid_ == 0) {
        /* A group of its own, so that Stop() also ends what it started (a
         * shell's commands): nothing of a failed test keeps its ports. */
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args = Argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid_ > 0)
        setpgid(pid_, pid_);
    close(fd);
}

BackgroundProcess::~BackgroundProcess()
{
    Stop();
    std::remove(outPath_.c_str());
}

int BackgroundProcess::Wait(double seconds)
{
    if (pid_ < 0)
        return status_;
    double deadline = Now() + seconds;
    int status = 0;
    while (Now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void BackgroundProcess::Stop()
{
    if (pid_ < 0)
        return;
    kill(-pid_, SIGTERM);
    /* The leader stays unreaped until the group is killed: its number
     * cannot be given to another process meanwhile. */
    double deadline = Now() + 5;
    siginfo_t info;
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0 ||
            Now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
}

void BackgroundProcess::Signal(int signal)
{
    if (pid_ > 0)
        kill(pid_, signal);
}

void BackgroundProcess::Crash()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
    pid_ = -1;
}

std::string BackgroundProcess::Output() const
{
    std::ifstream in(outPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitListening(int port, double seconds)
{
    double deadline = Now() + seconds;
    while (Now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool WaitUntil(const std::function<bool()> &done, double seconds, double everySeconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        /* The time is read before asking, so that the last answer is one
         * asked for after the end: what happened during the last pause, or
         * during a slow question (lpstat), still counts. */
        bool last = std::chrono::steady_clock::now() >= end;
        if (done())
            return true;
        if (last)
            return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(everySeconds));
    }
}

bool WaitForOutput(const BackgroundProcess &process, const std::string &text, double seconds)
{
    return WaitUntil([&] { return process.Output().find(text) != std::string::npos; }, seconds);
}

std::string WriteDocumentLines(const std::string &path, int n, size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; line++)
        text += "document " + std::to_string(n) + " line " + std::to_string(line) + "\n";
    std::ofstream(path, std::ios::binary) << text;
    return text;
}

void ReceivedFiles(const std::string &inbox, std::multiset<std::string> *data,
                   std::multiset<std::string> *control)
{
    for (const std::string &job : ListDir(inbox))
        for (const std::string &file : ListDir(inbox + "/" + job)) {
            if (file.rfind("cf", 0) == 0)
                control->insert(file);
            else
                data->insert(ReadWholeFile(inbox + "/" + job + "/" + file));
        }
}

std::string ReceivedData(const std::string &inbox)
{
    std::string bytes;
    for (const std::string &job : ListDir(inbox))
        for (const std::string &file : ListDir(inbox + "/" + job))
            if (file.rfind("cf", 0) != 0)
                bytes += ReadWholeFile(inbox + "/" + job + "/" + file);
    return bytes;
}
