/*
 * Transport measurements, on the real clock and loopback:
 *
 *   TransportIdlePrinter     processor time of a TcpSend while the printer
 *                            takes nothing for 10 s (ended by deleting the
 *                            job), target below 2 % of one core
 *   TransportTricklePrinter  the same while the printer reads 256 KiB every
 *                            50 ms, so the send keeps meeting would-blocks
 *                            between poll rounds
 *   TransportCounted256MiB   a counted LPD job of 256 MiB (SubmitCountedJob
 *                            from a data file) into a sink that accepts and
 *                            discards: MiB/s and processor time
 *
 * Printers and the sink are threads of this program speaking POSIX
 * sockets; the monitor's side runs on the platform's Winsock.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace {

/* ---- host side: printers and the sink ---- */

double CpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Listen(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct ::sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, (struct ::sockaddr *)&addr, sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        perror("listen");
        ::close(fd);
        return -1;
    }
    return fd;
}

/* A printer that accepts one connection and reads `bytesPerTick` every
 * `tickMs` (0 bytes: nothing at all) until told to stop. */
struct SlowPrinter {
    std::atomic<bool> stop{false};
    std::atomic<long long> taken{0};
    std::thread thread;
    int listenFd = -1;

    bool Start(uint16_t port, size_t bytesPerTick, int tickMs) {
        listenFd = Listen(port);
        if (listenFd < 0)
            return false;
        thread = std::thread([this, bytesPerTick, tickMs] {
            int conn = ::accept(listenFd, nullptr, nullptr);
            std::vector<char> buffer(bytesPerTick > 0 ? bytesPerTick : 1);
            while (!stop && conn >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
                if (bytesPerTick > 0) {
                    ssize_t n = ::recv(conn, buffer.data(), bytesPerTick, MSG_DONTWAIT);
                    if (n > 0)
                        taken += n;
                    else if (n == 0)
                        break;
                }
            }
            if (conn >= 0)
                ::close(conn);
        });
        return true;
    }
    void Stop() {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
    }
};

bool ReadLine(int fd, std::string *line)
{
    line->clear();
    char c;
    for (;;) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return false;
        *line += c;
        if (c == '\n')
            return true;
    }
}

bool Discard(int fd, long long count)
{
    static char buffer[1 << 20];
    while (count > 0) {
        ssize_t n = ::recv(fd, buffer, (size_t)std::min<long long>(count, sizeof buffer), 0);
        if (n <= 0)
            return false;
        count -= n;
    }
    return true;
}

/* An RFC 1179 receiver that answers 0 to everything and throws the files
 * away; one connection. */
struct LpdSink {
    std::thread thread;
    int listenFd = -1;
    std::atomic<long long> received{0};

    bool Start() {
        listenFd = Listen(515);
        if (listenFd < 0)
            return false;
        thread = std::thread([this] {
            int conn = ::accept(listenFd, nullptr, nullptr);
            if (conn < 0)
                return;
            std::string line;
            const char zero = 0;
            if (ReadLine(conn, &line) && ::send(conn, &zero, 1, 0) == 1) {
                while (ReadLine(conn, &line)) {
                    long long size = atoll(line.c_str() + 1);
                    if (::send(conn, &zero, 1, 0) != 1 || !Discard(conn, size + 1))
                        break;
                    received += size;
                    if (::send(conn, &zero, 1, 0) != 1)
                        break;
                }
            }
            ::close(conn);
        });
        return true;
    }
    void Stop() {
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
    }
};

/* Whether the services database names TCP port `port`. */
bool HostNamed(long port)
{
    return ::getservbyport((int)htons((uint16_t)port), "tcp") != nullptr;
}

/* The same for any number of connections, one after another, each a whole
 * job of small files; counts the jobs taken. */
struct ManyJobsSink {
    std::thread thread;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> jobs{0};

    bool Start() {
        listenFd = Listen(515);
        if (listenFd < 0)
            return false;
        thread = std::thread([this] {
            while (!stop.load()) {
                int conn = ::accept(listenFd, nullptr, nullptr);
                if (conn < 0)
                    return;
                std::string line;
                const char zero = 0;
                if (ReadLine(conn, &line) && ::send(conn, &zero, 1, 0) == 1) {
                    int files = 0;
                    while (ReadLine(conn, &line)) {
                        long long size = atoll(line.c_str() + 1);
                        if (::send(conn, &zero, 1, 0) != 1 || !Discard(conn, size + 1) ||
                            ::send(conn, &zero, 1, 0) != 1)
                            break;
                        if (++files == 2)
                            jobs++;
                    }
                }
                ::close(conn);
            }
        });
        return true;
    }
    void Stop() {
        stop = true;
        if (listenFd >= 0)
            ::shutdown(listenFd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
    }
};

} // namespace

#include "config/config.h"
#include "lpd/lpd.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "transport/tcp.h"
#include "platform/winsock.h"

namespace {

const char *const kPrinter = "Laser";

/* The monitor initialised on a temporary machine with one printer; the
 * record holds a fresh job of it.  Once per process. */
bool SetUpMonitor(PortRecord *rec, std::string *root)
{
    static bool ready = false;
    static std::string machineRoot;
    if (!ready) {
        char pattern[] = "/tmp/ovnbr-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        machineRoot = pattern;
        if (!PlatMachineOpen(machineRoot.c_str(), 0)) {
            fprintf(stderr, "cannot open the machine in %s\n", machineRoot.c_str());
            return false;
        }
        PlatClockSetVirtual(FALSE);
        MONITOR table;
        if (!PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll") ||
            !DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr) ||
            !InitializeMonitorEx(nullptr, &table) || !PlatSpoolerAddPrinter(kPrinter, "NIMBREL1:") ||
            !CreateDirectoryA("C:\\SPOOL", nullptr)) {
            fprintf(stderr, "cannot initialise the monitor\n");
            return false;
        }
        ready = true;
    }
    *root = machineRoot;
    memset(rec, 0, sizeof *rec);
    if (!OpenPrinterA((LPSTR)kPrinter, &rec->printer, nullptr))
        return false;
    rec->printerName = (LPSTR)kPrinter;
    rec->jobId = PlatSpoolerSubmitJob(kPrinter, "bench", "alice");
    rec->socket = INVALID_SOCKET;
    rec->protocol = PROTOCOL_LPR_COUNTED;
    rec->pollInterval = 1000;
    rec->lastTick = GetTickCount();
    rec->sourcePort = SOURCE_PORT_HIGHEST;
    strcpy(rec->address, "127.0.0.1");
    return true;
}

/* A TcpSend of 64 MiB to a printer reading `bytesPerTick` every 50 ms,
 * ended after 10 s by deleting the job; with `target`, the send may use at
 * most 2 % of one core. */
int SlowPrinterRun(size_t bytesPerTick, bool target)
{
    PortRecord rec;
    std::string root;
    if (!SetUpMonitor(&rec, &root))
        return 1;
    SlowPrinter printer;
    if (!printer.Start(9100, bytesPerTick, 50))
        return 1;
    rec.serverPort = 9100;
    if (TcpConnect(&rec) == INVALID_SOCKET) {
        fprintf(stderr, "connect failed: %d/%d\n", (int)rec.errClass, (int)rec.errCode);
        printer.Stop();
        return 1;
    }
    std::vector<BYTE> data(64u << 20, 'x');
    PlatSpoolerSchedule(PlatClockNow() + 10000, rec.jobId, PLAT_SPOOL_DELETE);
    rec.lastTick = GetTickCount();
    double wall0 = Now(), cpu0 = CpuSeconds(RUSAGE_THREAD);
    LONG result = TcpSend(&rec, data.data(), (LONG)data.size());
    double cpu = CpuSeconds(RUSAGE_THREAD) - cpu0, wall = Now() - wall0;
    printf("   TcpSend result %d, pair %d/%d after %.2f s; printer took %lld bytes\n", (int)result,
           (int)rec.errClass, (int)rec.errCode, wall, (long long)printer.taken);
    printf("   cpu of the sending thread: %.3f s = %.2f %% of one core\n", cpu,
           100.0 * cpu / wall);
    TcpClose(&rec);
    ClosePrinter(rec.printer);
    printer.Stop();
    return rec.errClass == ERR_CLASS_DELETED && (!target || 100.0 * cpu / wall < 2.0) ? 0 : 1;
}

} // namespace

OVNBR_BENCH(TransportIdlePrinter) { return SlowPrinterRun(0, true); }

/* Here the processor time includes copying about 50 MB into the socket. */
OVNBR_BENCH(TransportTricklePrinter) { return SlowPrinterRun(256 * 1024, false); }

OVNBR_BENCH(TransportCounted256MiB)
{
    PortRecord rec;
    std::string root;
    if (!SetUpMonitor(&rec, &root))
        return 1;
    const long long size = 256ll << 20;
    char host[512];
    if (!PlatHostPath("C:\\SPOOL\\OVNBR001.dtf", host, sizeof host))
        return 1;
    int fd = ::open(host, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (char)(i * 131);
    for (long long done = 0; done < size; done += (long long)block.size())
        if (::write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
            ::close(fd);
            return 1;
        }
    ::close(fd);

    LpdSink sink;
    if (!sink.Start())
        return 1;
    rec.serverPort = LPD_SERVER_PORT;
    rec.jobNumber = 1;
    strcpy(rec.queueName, "lp");
    strcpy(rec.userName, "alice");
    strcpy(rec.docName, "bench");
    strcpy(rec.spoolDir, "C:\\SPOOL\\");
    strcpy(rec.tempStem, "OVNBR001");
    strcpy(rec.dataFileType, "l");
    double wall0 = Now(), cpuThread0 = CpuSeconds(RUSAGE_THREAD),
           cpuProcess0 = CpuSeconds(RUSAGE_SELF);
    LONG result = SubmitCountedJob(&rec);
    double wall = Now() - wall0, cpuThread = CpuSeconds(RUSAGE_THREAD) - cpuThread0,
           cpuProcess = CpuSeconds(RUSAGE_SELF) - cpuProcess0;
    sink.Stop();
    printf("   SubmitCountedJob result %d, pair %d/%d; sink took %lld bytes\n", (int)result,
           (int)rec.errClass, (int)rec.errCode, (long long)sink.received);
    printf("   %.3f s wall, %.1f MiB/s; cpu: submitting thread %.3f s, whole process "
           "(with the sink) %.3f s\n",
           wall, 256.0 / wall, cpuThread, cpuProcess);
    ::unlink(host);
    ClosePrinter(rec.printer);
    return result == 0 && sink.received >= size ? 0 : 1;
}

/* Many small counted jobs in a row to one LPD server, each one connection
 * from the next reserved port: jobs per minute, and what happens once the
 * walk has gone round from 1023 to 600 and meets its own earlier ports
 * still in TIME_WAIT (60 s on Linux).  Runs until OVNBR_SMALL_JOBS jobs
 * (1000) or 150 s. */
OVNBR_BENCH(TransportSmallJobsSourcePorts)
{
    PortRecord rec;
    std::string root;
    if (!SetUpMonitor(&rec, &root))
        return 1;
    char host[512];
    if (!PlatHostPath("C:\\SPOOL\\OVNBR002.dtf", host, sizeof host))
        return 1;
    int fd = ::open(host, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string data(1024, 'x');
    if (fd < 0 || ::write(fd, data.data(), data.size()) != (ssize_t)data.size())
        return 1;
    ::close(fd);
    ManyJobsSink sink;
    if (!sink.Start())
        return 1;
    const char *wanted = getenv("OVNBR_SMALL_JOBS");
    const int kJobs = wanted != nullptr && atoi(wanted) > 0 ? atoi(wanted) : 1000;
    const double kLimit = 150.0;
    struct Job {
        double start, wall;
        long port;
        LONG result;
    };
    std::vector<Job> jobs;
    double t0 = Now();
    while ((int)jobs.size() < kJobs && Now() - t0 < kLimit) {
        rec.serverPort = LPD_SERVER_PORT;
        rec.jobNumber = (LONG)(jobs.size() % 1000);
        strcpy(rec.queueName, "lp");
        strcpy(rec.userName, "alice");
        strcpy(rec.docName, "small");
        strcpy(rec.spoolDir, "C:\\SPOOL\\");
        strcpy(rec.tempStem, "OVNBR002");
        strcpy(rec.dataFileType, "l");
        double start = Now();
        LONG result = SubmitCountedJob(&rec);
        jobs.push_back({start - t0, Now() - start, (long)rec.sourcePort, result});
    }
    double total = Now() - t0;
    sink.Stop();
    ::unlink(host);
    ClosePrinter(rec.printer);

    /* What each walk passed between the previous job's port and its own:
     * ports the services database names (skipped by rule) and the rest,
     * which were in TIME_WAIT from this run's own earlier jobs. */
    int failed = 0, named = 0, timeWait = 0, firstWaitJob = -1, wraps = 0;
    double namedSeconds = 0, waitSeconds = 0;
    long previous = SOURCE_PORT_HIGHEST + 1;
    for (size_t i = 0; i < jobs.size(); i++) {
        failed += jobs[i].result != 0;
        long port = jobs[i].port;
        if (port > previous)
            wraps++;
        for (long p = previous - 1; p != port;) {
            if (p < SOURCE_PORT_LOWEST) {
                p = SOURCE_PORT_HIGHEST;
                continue;
            }
            if (HostNamed(p)) {
                named++;
                namedSeconds += 1;
            } else {
                timeWait++;
                waitSeconds += 1;
                if (firstWaitJob < 0)
                    firstWaitJob = (int)i;
            }
            p--;
        }
        previous = port;
    }
    printf("   %zu jobs of 1 KiB in %.1f s: %.0f jobs per minute overall; %d failed; the sink "
           "took %ld; the walk went round the range %d times\n",
           jobs.size(), total, 60.0 * (double)jobs.size() / total, failed, sink.jobs.load(),
           wraps);
    printf("   ports passed: %d with a service name (%.0f s of pauses), %d in TIME_WAIT (%.0f s)\n",
           named, namedSeconds, timeWait, waitSeconds);
    size_t before = firstWaitJob < 0 ? jobs.size() : (size_t)firstWaitJob;
    if (before > 0) {
        double span = jobs[before - 1].start + jobs[before - 1].wall;
        printf("   before the first port in TIME_WAIT: %zu jobs in %.1f s = %.0f jobs per minute\n",
               before, span, 60.0 * (double)before / span);
    }
    if (firstWaitJob >= 0) {
        const Job &j = jobs[(size_t)firstWaitJob];
        printf("   job %d at %.1f s met the first port in TIME_WAIT; it connected from port %ld "
               "after %.1f s\n",
               firstWaitJob + 1, j.start, j.port, j.wall);
        double after = total - j.start;
        size_t rest = jobs.size() - (size_t)firstWaitJob;
        printf("   from then on: %zu jobs in %.1f s = %.0f jobs per minute\n", rest, after,
               60.0 * (double)rest / after);
    }
    return failed == 0 && sink.jobs.load() == (long)jobs.size() ? 0 : 1;
}
