/*
 * Job path measurements, on the real clock and loopback:
 *
 *   PrintJobs256MiB   a 256 MiB job of each protocol from the monitor's table
 *                     (the loaded OVNBRmon.dll, as a spooler drives it) into
 *                     a sink that discards; the same file through CUPS's own
 *                     lpd and socket backends into the same sink; and the
 *                     physical limit (the job written to the spool directory
 *                     and synced, then the file sent over loopback)
 *   PrintJobs1GiB     the same for 1 GiB, to show that memory does not grow
 *                     with the job
 *   CountedEndDoc256MiB   EndDocPort of a 256 MiB counted job over the flush
 *                     and the sendfile of a file of that size, in rounds
 *                     that alternate the two; the median ratio
 *
 * Figures per line: wall seconds, MiB/s, processor seconds of the sender
 * (the printing thread for the monitor, the backend process for CUPS; the
 * sink's own work is not counted) and its peak resident memory.
 *
 * The CUPS backends are looked for in $OVNBR_CUPS_BACKENDS (default
 * /usr/lib/cups/backend); without them the reference lines are skipped.
 * Writes go through the blocks a spooler would hand out: 64 KiB.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace {

const size_t kBlock = 64 * 1024;       /* one WritePort */
const size_t kPattern = 1024 * 1024;   /* the job repeats this pattern */
const uint16_t kRawPort = 9100;
const uint16_t kLpdPort = 515;

double WallNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ThreadCpu()
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

/* VmHWM of this process in KiB; ResetPeak starts it again from the
 * current resident size (Linux's clear_refs 5). */
long PeakKiB()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    fclose(f);
    return kib;
}

void ResetPeak()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "5", 1) != 1)
            perror("clear_refs");
        close(fd);
    }
}

const std::vector<char> &Pattern()
{
    static std::vector<char> pattern = [] {
        std::vector<char> p(kPattern);
        uint32_t x = 12345;
        for (char &c : p) {
            x = x * 1103515245u + 12345u;
            c = (char)(x >> 16);
        }
        return p;
    }();
    return pattern;
}

/* ---- the sink: an RFC 1179 receiver on 515 and a raw one on 9100, both
 * discarding, any number of connections one after the other ---- */

int ListenOn(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct ::sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, (struct ::sockaddr *)&addr, sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        perror("sink listen");
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectLoopback(uint16_t port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct ::sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, (struct ::sockaddr *)&addr, sizeof addr) != 0) {
        ::close(s);
        s = -1;
    }
    return s;
}

bool LineFrom(int fd, std::string *line)
{
    line->clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        *line += c;
        if (c == '\n')
            return true;
    }
    return false;
}

/* Discards `count` bytes, or everything until the close when count < 0;
 * the bytes discarded. */
long long Swallow(int fd, long long count)
{
    static thread_local std::vector<char> buffer(1 << 20);
    long long got = 0;
    while (count < 0 || got < count) {
        size_t want = buffer.size();
        if (count >= 0 && (long long)want > count - got)
            want = (size_t)(count - got);
        ssize_t n = ::recv(fd, buffer.data(), want, 0);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

struct Sink {
    int lpdFd = -1, rawFd = -1;
    std::thread lpdThread, rawThread;
    std::atomic<long long> lastData{-1}; /* data bytes of the last job received */
    std::atomic<int> jobs{0};

    bool Start()
    {
        lpdFd = ListenOn(kLpdPort);
        rawFd = ListenOn(kRawPort);
        if (lpdFd < 0 || rawFd < 0)
            return false;
        lpdThread = std::thread([this] { ServeLpd(); });
        rawThread = std::thread([this] { ServeRaw(); });
        return true;
    }

    void ServeLpd()
    {
        for (;;) {
            int conn = ::accept4(lpdFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                return;
            const char zero = 0;
            std::string line;
            long long data = 0;
            if (LineFrom(conn, &line) && ::send(conn, &zero, 1, 0) == 1) {
                while (LineFrom(conn, &line)) {
                    long long size = atoll(line.c_str() + 1);
                    bool isData = line[0] == '\3';
                    if (::send(conn, &zero, 1, 0) != 1)
                        break;
                    if (size > 0x7fffffffLL) { /* streamed: the data ends with the connection */
                        data += Swallow(conn, -1);
                        break;
                    }
                    long long got = Swallow(conn, size + 1);
                    if (isData)
                        data += got - 1;
                    if (got != size + 1 || ::send(conn, &zero, 1, 0) != 1)
                        break;
                }
            }
            ::close(conn);
            lastData = data;
            jobs++;
        }
    }

    void ServeRaw()
    {
        for (;;) {
            int conn = ::accept4(rawFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                return;
            long long data = Swallow(conn, -1);
            ::close(conn);
            lastData = data;
            jobs++;
        }
    }

    /* The last job's size, once `count` jobs have ended (up to 10 s). */
    long long WaitJobs(int count)
    {
        for (int i = 0; i < 1000 && jobs < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return jobs >= count ? lastData.load() : -1;
    }

    void Stop()
    {
        if (lpdFd >= 0)
            ::shutdown(lpdFd, SHUT_RDWR);
        if (rawFd >= 0)
            ::shutdown(rawFd, SHUT_RDWR);
        if (lpdThread.joinable())
            lpdThread.join();
        if (rawThread.joinable())
            rawThread.join();
        if (lpdFd >= 0)
            ::close(lpdFd);
        if (rawFd >= 0)
            ::close(rawFd);
    }
};

struct Figures {
    double wall = 0, cpu = 0;
    double endDoc = -1; /* of `wall`: the time EndDocPort took */
    long peakKiB = 0;
    long long delivered = -1;
};

void Report(const char *what, long long size, const Figures &f, double reference)
{
    double mib = (double)size / (1024.0 * 1024.0);
    printf("   %-34s %7.2f s %8.1f MiB/s  cpu %6.2f s  peak %7.1f MiB", what, f.wall,
           f.wall > 0 ? mib / f.wall : 0.0, f.cpu, f.peakKiB / 1024.0);
    if (reference > 0)
        printf("  x%.2f", f.wall / reference);
    if (f.delivered != size)
        printf("  DELIVERED %lld of %lld", f.delivered, size);
    if (f.endDoc >= 0)
        printf("\n   %-34s (StartDocPort+WritePort %.2f s, EndDocPort %.2f s)", "",
               f.wall - f.endDoc, f.endDoc);
    printf("\n");
    fflush(stdout);
}

/* The job file for the references: the pattern repeated. */
bool WriteJobFile(const std::string &path, long long size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::vector<char> &p = Pattern();
    for (long long done = 0; done < size;) {
        size_t n = (size_t)std::min<long long>((long long)p.size(), size - done);
        if (::write(fd, p.data(), n) != (ssize_t)n) {
            ::close(fd);
            return false;
        }
        done += (long long)n;
    }
    ::close(fd);
    return true;
}

/* A CUPS backend on the job file; its wall time, processor time and peak
 * memory from its own accounting. */
bool RunBackend(const std::string &backend, const std::string &uri, const std::string &file,
                Figures *f)
{
    double start = WallNow();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        setenv("DEVICE_URI", uri.c_str(), 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 2);
            dup2(devnull, 1);
        }
        execl(backend.c_str(), backend.c_str(), "1", "bench", "bench", "1", "", file.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    f->wall = WallNow() - start;
    f->cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
             (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    f->peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

#include "config/config.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

struct Monitor {
    MONITOR table{};
    HANDLE ports[4] = {}; /* by protocol */
    std::string spoolDirHost;
};

bool SetPortValue(const std::string &relative, const char *name, DWORD type, const void *data,
                  DWORD size)
{
    std::string path =
        std::string(MONITORS_KEY_PATH) + "\\" + MONITOR_KEY_NAME + "\\" + relative;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(key, name, 0, type, (const BYTE *)data, size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

/* The loaded module initialised on a machine (the one already open, or a
 * fresh temporary one), with one port and printer per protocol.  Once per
 * process. */
Monitor *TheMonitor()
{
    static Monitor monitor;
    static bool ready = false;
    if (ready)
        return &monitor;
    if (PlatMachineRoot()[0] == '\0') {
        static char pattern[] = "/tmp/ovnbr-printbench-XXXXXX";
        if (mkdtemp(pattern) == nullptr || !PlatMachineOpen(pattern, 0)) {
            fprintf(stderr, "cannot open a machine\n");
            return nullptr;
        }
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
    }
    PlatClockSetVirtual(FALSE);
    if (!PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll"))
        return nullptr;
    const char *address = "127.0.0.1";
    const char *queue = "lp";
    for (DWORD protocol = 1; protocol <= 3; protocol++) {
        std::string name = "BENCH" + std::to_string(protocol) + ":";
        DWORD serverPort = kRawPort;
        if (!SetPortValue(PORTS_SUBKEY, name.c_str(), REG_SZ, address, (DWORD)strlen(address)) ||
            !SetPortValue(std::string(PORTS_SUBKEY) + "\\" + name, "Protocol", REG_DWORD,
                          &protocol, sizeof protocol) ||
            !SetPortValue(std::string(PORTS_SUBKEY) + "\\" + name, "PrtQName", REG_SZ, queue,
                          (DWORD)strlen(queue)) ||
            !SetPortValue(std::string(PORTS_SUBKEY) + "\\" + name, "SvrPort", REG_DWORD,
                          &serverPort, sizeof serverPort))
            return nullptr;
        if (!PlatSpoolerAddPrinter((name + " printer").c_str(), name.c_str()))
            return nullptr;
    }
    HMODULE module = LoadLibraryA("OVNBRmon.dll");
    auto init = module ? (PFN_INITIALIZE_MONITOR_EX)GetProcAddress(module, "InitializeMonitorEx")
                       : nullptr;
    if (init == nullptr || !init(nullptr, &monitor.table)) {
        fprintf(stderr, "cannot load and initialise OVNBRmon.dll\n");
        return nullptr;
    }
    for (int protocol = 1; protocol <= 3; protocol++) {
        std::string name = "BENCH" + std::to_string(protocol) + ":";
        if (!monitor.table.pfnOpenPort((LPSTR)name.c_str(), &monitor.ports[protocol]))
            return nullptr;
    }
    char host[1024];
    if (!PlatHostPath("C:\\WINDOWS\\Spool\\Printers", host, sizeof host))
        return nullptr;
    monitor.spoolDirHost = host;
    ready = true;
    return &monitor;
}

/* One job of `size` bytes through the table on the calling thread. */
bool PrintThroughTable(Monitor *m, int protocol, long long size, Figures *f)
{
    std::string name = "BENCH" + std::to_string(protocol) + ":";
    std::string printer = name + " printer";
    DWORD job = PlatSpoolerSubmitJob(printer.c_str(), "bench", "alice");
    PlatSpoolerMarkPrinting(job);
    DOC_INFO_1A info{};
    info.pDocName = (LPSTR) "bench";
    const std::vector<char> &p = Pattern();
    HANDLE port = m->ports[protocol];
    ResetPeak();
    double wall0 = WallNow(), cpu0 = ThreadCpu();
    if (!m->table.pfnStartDocPort(port, (LPSTR)printer.c_str(), job, 2, (LPBYTE)&info))
        return false;
    for (long long done = 0; done < size;) {
        size_t offset = (size_t)(done % (long long)p.size());
        DWORD n = (DWORD)std::min<long long>((long long)kBlock, size - done);
        n = (DWORD)std::min<size_t>(n, p.size() - offset);
        DWORD written = 0;
        if (!m->table.pfnWritePort(port, (LPBYTE)p.data() + offset, n, &written) ||
            written != n) {
            m->table.pfnEndDocPort(port);
            return false;
        }
        done += written;
    }
    double end0 = WallNow();
    bool ended = m->table.pfnEndDocPort(port) != FALSE;
    f->wall = WallNow() - wall0;
    f->endDoc = WallNow() - end0;
    f->cpu = ThreadCpu() - cpu0;
    f->peakKiB = PeakKiB();
    return ended;
}

/* The physical limit of a spooled job: written to the spool directory and
 * synced, then the file sent over loopback to the raw sink.  And of a
 * streamed one: the bytes sent from memory. */
/* The fdatasync of the last PhysicalLimits run: with the file's send, what
 * EndDocPort of a counted job cannot do without. */
double g_syncWall = 0;

bool PhysicalLimits(const std::string &dir, long long size, Figures *disk, Figures *file,
                    Figures *memory)
{
    std::string path = dir + "/limit.tmp";
    const std::vector<char> &p = Pattern();
    ResetPeak();
    double t0 = WallNow(), c0 = ThreadCpu();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    for (long long done = 0; done < size;) {
        size_t offset = (size_t)(done % (long long)p.size());
        size_t n = (size_t)std::min<long long>((long long)kBlock, size - done);
        if (::write(fd, p.data() + offset, n) != (ssize_t)n)
            return false;
        done += (long long)n;
    }
    double syncStart = WallNow();
    fdatasync(fd);
    g_syncWall = WallNow() - syncStart;
    ::close(fd);
    disk->wall = WallNow() - t0;
    disk->cpu = ThreadCpu() - c0;

    t0 = WallNow();
    c0 = ThreadCpu();
    int s = ConnectLoopback(kRawPort);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s < 0 || fd < 0)
        return false;
    off_t offset = 0;
    while (offset < size)
        if (sendfile(s, fd, &offset, (size_t)std::min<long long>(size - offset, 1 << 30)) <= 0)
            break;
    ::close(fd);
    ::shutdown(s, SHUT_WR);
    char c;
    while (::recv(s, &c, 1, 0) > 0) {
    }
    ::close(s);
    file->wall = WallNow() - t0;
    file->cpu = ThreadCpu() - c0;
    file->delivered = offset;
    unlink(path.c_str());

    t0 = WallNow();
    c0 = ThreadCpu();
    s = ConnectLoopback(kRawPort);
    if (s < 0)
        return false;
    long long sent = 0;
    while (sent < size) {
        size_t at = (size_t)(sent % (long long)p.size());
        size_t n = (size_t)std::min<long long>((long long)kBlock, size - sent);
        ssize_t k = ::send(s, p.data() + at, n, 0);
        if (k <= 0)
            break;
        sent += k;
    }
    ::shutdown(s, SHUT_WR);
    while (::recv(s, &c, 1, 0) > 0) {
    }
    ::close(s);
    memory->wall = WallNow() - t0;
    memory->cpu = ThreadCpu() - c0;
    memory->delivered = sent;
    disk->peakKiB = file->peakKiB = memory->peakKiB = PeakKiB(); /* this program's floor */
    return true;
}

/* The loaded monitor, with the sink listening; NULL when either fails. */
Monitor *StartMeasuring(Sink *sink)
{
    signal(SIGPIPE, SIG_IGN);
    Monitor *m = TheMonitor();
    return m != nullptr && sink->Start() ? m : nullptr;
}

int MeasureJobs(long long size)
{
    Sink sink;
    Monitor *m = StartMeasuring(&sink);
    if (m == nullptr)
        return 1;
    int failed = 0, jobs = 0;
    printf("   job of %lld MiB in WritePort blocks of %zu KiB; StartDocPort waits 0.5 s before\n"
           "   opening the printer, which the wall times of the monitor include\n",
           size >> 20, kBlock >> 10);

    Figures limitDisk, limitFile, limitMemory;
    if (!PhysicalLimits(m->spoolDirHost, size, &limitDisk, &limitFile, &limitMemory)) {
        printf("   physical limit: cannot measure\n");
        failed++;
    } else {
        jobs += 2;
        limitDisk.delivered = size;
        Report("limit: write+sync to the spool dir", size, limitDisk, 0);
        Report("limit: that file over loopback", size, limitFile, 0);
        Figures both = limitDisk;
        both.wall += limitFile.wall;
        both.cpu += limitFile.cpu;
        Report("limit: spooled (the two above)", size, both, 0);
        Report("limit: from memory over loopback", size, limitMemory, 0);
        limitDisk.wall = both.wall;
    }
    sink.WaitJobs(jobs);

    const char *names[] = {"", "monitor: LPD with byte count (1)", "monitor: streamed LPD (2)",
                           "monitor: raw (3)"};
    double monitorWall[4] = {};
    for (int protocol = 1; protocol <= 3; protocol++) {
        Figures f;
        bool ok = PrintThroughTable(m, protocol, size, &f);
        jobs++;
        f.delivered = ok ? sink.WaitJobs(jobs) : -1;
        monitorWall[protocol] = f.wall;
        Report(names[protocol], size, f,
               protocol == 1 ? limitDisk.wall : limitMemory.wall);
        if (protocol == 1 && f.endDoc > 0 && g_syncWall > 0)
            printf("   %-34s flush %.2f s + send %.2f s = %.2f s; EndDocPort / that = x%.2f\n", "",
                   g_syncWall, limitFile.wall, g_syncWall + limitFile.wall,
                   f.endDoc / (g_syncWall + limitFile.wall));
        if (!ok || f.delivered != size)
            failed++;
    }

    const char *dirEnv = getenv("OVNBR_CUPS_BACKENDS");
    std::string dir = dirEnv && *dirEnv ? dirEnv : "/usr/lib/cups/backend";
    std::string file = m->spoolDirHost + "/cups-reference.tmp";
    if (access((dir + "/lpd").c_str(), X_OK) != 0 || access((dir + "/socket").c_str(), X_OK) != 0) {
        printf("   CUPS backends not found in %s: no reference\n", dir.c_str());
    } else if (!WriteJobFile(file, size)) {
        printf("   cannot write the reference file\n");
        failed++;
    } else {
        struct Ref {
            const char *what, *backend, *uri;
            int compare;
        } refs[] = {
            {"CUPS lpd backend", "lpd", "lpd://127.0.0.1:515/lp", 1},
            {"CUPS socket backend", "socket", "socket://127.0.0.1:9100", 3},
        };
        for (const Ref &r : refs) {
            Figures f;
            bool ok = RunBackend(dir + "/" + r.backend, r.uri, file, &f);
            jobs++;
            f.delivered = ok ? sink.WaitJobs(jobs) : -1;
            Report(r.what, size, f, 0);
            if (ok && f.wall > 0)
                printf("   %-34s monitor protocol %d / CUPS = x%.2f wall\n", "",
                       r.compare, monitorWall[r.compare] / f.wall);
            if (!ok)
                failed++;
        }
        unlink(file.c_str());
    }
    sink.Stop();
    return failed == 0 ? 0 : 1;
}

/* EndDocPort of a counted job over what it cannot do without (the flush of
 * a file of that size and its send by sendfile), in rounds that alternate
 * the two so that both meet the same load; the median of the rounds. */
int MeasureCountedEnd(long long size, int rounds)
{
    Sink sink;
    Monitor *m = StartMeasuring(&sink);
    if (m == nullptr)
        return 1;
    printf("   %d rounds, each: a %lld MiB file written, flushed and sent by sendfile, then\n"
           "   a counted job of that size through the monitor's table\n",
           rounds, size >> 20);
    std::vector<double> ratios;
    int failed = 0, jobs = 0;
    for (int round = 0; round < rounds; round++) {
        Figures disk, file, memory, job;
        if (!PhysicalLimits(m->spoolDirHost, size, &disk, &file, &memory)) {
            failed++;
            break;
        }
        jobs += 2;
        sink.WaitJobs(jobs);
        bool ok = PrintThroughTable(m, 1, size, &job);
        jobs++;
        if (!ok || sink.WaitJobs(jobs) != size || job.endDoc <= 0) {
            printf("   round %d: the counted job failed\n", round + 1);
            failed++;
            continue;
        }
        double limit = g_syncWall + file.wall;
        ratios.push_back(job.endDoc / limit);
        printf("   round %d: EndDocPort %.3f s; flush %.3f s + send %.3f s = %.3f s; x%.2f\n",
               round + 1, job.endDoc, g_syncWall, file.wall, limit, ratios.back());
        /* The monitor's deleted data file is freed aside: let that end
         * before the next round measures the limit. */
        usleep(500000);
    }
    if (!ratios.empty()) {
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        printf("   EndDocPort / (flush + send): median x%.2f, range x%.2f-x%.2f over %zu rounds\n",
               sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
    }
    sink.Stop();
    return failed == 0 ? 0 : 1;
}

} // namespace

OVNBR_BENCH(CountedEndDoc256MiB) { return MeasureCountedEnd(256ll << 20, 7); }
OVNBR_BENCH(PrintJobs256MiB) { return MeasureJobs(256ll << 20); }
OVNBR_BENCH(PrintJobs1GiB) { return MeasureJobs(1ll << 30); }
