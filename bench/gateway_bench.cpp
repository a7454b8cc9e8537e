/*
 * `ovnbr gateway` beside CUPS's cups-lpd, both feeding queue "office" of
 * one private CUPS scheduler whose device reads each job to its end and
 * throws it away (counting its bytes), and `lp` of the same file to the
 * same queue for reference:
 *
 *   GatewayBesideCupsLpd  a 256 MiB job through each (OVNBR_GATEWAY_ROUNDS
 *                         rounds, 3), timed until the device has read it
 *                         all; small jobs (4 KiB) from 32 clients at once
 *                         (OVNBR_GATEWAY_SMALL_JOBS each, 10); the peak
 *                         memory of the gateway and of cups-lpd; then
 *                         every slot of the gateway held by slow jobs
 *                         (OVNBR_GATEWAY_HOLD_MIB each, 4) and 8 small
 *                         jobs from new addresses: whether they print,
 *                         the peak memory and the most threads
 *   GatewayHugeJob        a job of OVNBR_GATEWAY_HUGE_GIB GiB (only when
 *                         set; 5 for the usual case) through the gateway,
 *                         its memory every GiB, then through cups-lpd
 *
 * The client is a counted LPD client of the bench (control file first,
 * then the data file, which the gateway passes on as it comes), the same
 * for both servers; each of the 32 small-job clients has a loopback address of its
 * own (127.0.1.N), as PCs have, since the gateway lets one address hold
 * only a few connections.  cups-lpd runs as inetd runs it: socat listens
 * (fork, backlog 128) and starts one cups-lpd per connection, through
 * /usr/bin/time for the process's peak memory.  The gateway's peak is its
 * VmHWM, cleared before each case through /proc/PID/clear_refs.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/programs.h"
#include "tests/cups_scheduler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/process.h"

namespace {

const uint16_t kGatewayPort = 515;
const uint16_t kCupsLpdPort = 5515;
const double kMiB = 1024.0 * 1024.0;

/* The queue's device: each job's bytes read to the end and counted (dd's
 * report), the report renamed into place once the job is read. */
const char kSinkBackend[] =
    "#!/bin/sh\n"
    "[ $# -eq 0 ] && exit 0\n"
    "out=${DEVICE_URI#sink:}\n"
    "dd if=\"${6:-/dev/stdin}\" of=/dev/null bs=1M 2> \"$out/.job-$1\" || exit 1\n"
    "mv \"$out/.job-$1\" \"$out/job-$1\"\n";

std::string CupsLpdProgram() { return std::string(OVNBR_BUILD_DIR) + "/cups-tools/usr/lib/cups/daemon/cups-lpd"; }

long EnvNumber(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text != nullptr && text[0] != '\0' ? std::atol(text) : fallback;
}

/* A value of /proc/PID/status in KiB ("VmHWM", "VmRSS"); -1 when gone. */
long StatusKiB(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, want = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0)
            return std::atol(line.c_str() + want.size());
    return -1;
}

/* Sets VmHWM back to the present resident size. */
void ClearPeak(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

/* User and system time of a process so far, in seconds. */
double ProcessCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    size_t paren = all.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(all.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; i++) /* state ... cmajflt */
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / (double)sysconf(_SC_CLK_TCK);
}

/* What the bench starts and measures. */
struct Site {
    std::string dir, root, device, lpdTemp, lpdUsage;
    CupsScheduler cups;
    int gateway = -1, socat = -1;

    ~Site()
    {
        if (socat > 0)
            StopDaemon(socat, 5000);
        if (gateway > 0)
            StopDaemon(gateway, 5000);
        cups.Stop();
        if (!dir.empty())
            RemoveTree(dir);
    }

    bool Start()
    {
        std::string why = CupsScheduler::Unavailable();
        if (why.empty() && !IsExecutable(CupsLpdProgram()))
            why = CupsLpdProgram() + " is missing: run 'bash scripts/cups-tools.sh BUILD'";
        for (const char *program : {"/usr/bin/socat", "/usr/bin/time", "/bin/dd"})
            if (why.empty() && !IsExecutable(program))
                why = std::string(program) + " is missing (Debian packages socat, time)";
        if (!why.empty()) {
            printf("   cannot run: %s\n", why.c_str());
            return false;
        }
        dir = MakeTempDir("ovnbr-gwbench");
        root = dir + "/machine";
        device = dir + "/device";
        lpdTemp = dir + "/cups-lpd-tmp";
        lpdUsage = dir + "/cups-lpd.usage";
        if (dir.empty() || mkdir(device.c_str(), 0700) != 0 || mkdir(lpdTemp.c_str(), 0700) != 0 ||
            !WriteWholeFile(dir + "/gateway.conf", "")) {
            printf("   cannot make the bench's folders\n");
            return false;
        }
        ProcessResult r = RunProcess({ProgramPath(), "--root", root, "install"});
        if (r.status != 0) {
            printf("   ovnbr install: %s\n", r.err.c_str());
            return false;
        }
        if (!cups.Start(root, &why)) {
            printf("   the scheduler: %s\n", why.c_str());
            return false;
        }
        std::string backend = cups.BackendDir() + "/sink";
        if (!WriteWholeFile(backend, kSinkBackend) || chmod(backend.c_str(), 0700) != 0) {
            printf("   cannot install the sink backend\n");
            return false;
        }
        r = cups.Tool("lpadmin", {"-p", "office", "-E", "-v", "sink:" + device});
        if (r.status != 0) {
            printf("   lpadmin: %s%s\n", r.out.c_str(), r.err.c_str());
            return false;
        }
        /* CUPS_SERVER (the scheduler's socket) is in the environment. */
        gateway = SpawnDaemon({ProgramPath(), "gateway", "--config", dir + "/gateway.conf",
                               "--lpd-port", std::to_string(kGatewayPort)},
                              dir + "/gateway.log", &why);
        if (gateway < 0 || !WaitListening(kGatewayPort, gateway, 10000, &why)) {
            printf("   ovnbr gateway: %s %s\n", why.c_str(),
                   ReadWholeFile(dir + "/gateway.log").c_str());
            return false;
        }
        /* -t 3600: after the client's half-close socat waits for
         * cups-lpd, which submits the job only then, as inetd would (with
         * a shorter wait socat ends the connection, and SIGTERMs `time`,
         * while cups-lpd still sends a large job to the scheduler). */
        socat = SpawnDaemon({"/usr/bin/env", "TMPDIR=" + lpdTemp, "/usr/bin/socat", "-t", "3600",
                             "TCP-LISTEN:" + std::to_string(kCupsLpdPort) +
                                 ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
                             "EXEC:/usr/bin/time -a -o " + lpdUsage + " -f %M_%U_%S " +
                                 CupsLpdProgram()},
                            dir + "/socat.log", &why);
        if (socat < 0 || !WaitListening(kCupsLpdPort, socat, 10000, &why)) {
            printf("   socat: %s %s\n", why.c_str(), ReadWholeFile(dir + "/socat.log").c_str());
            return false;
        }
        return true;
    }

    /* The largest peak (KiB) and the summed processor time of the cups-lpd
     * processes since the last call. */
    void TakeCupsLpdUsage(long *peakKiB, double *cpu)
    {
        std::ifstream in(lpdUsage);
        std::string line;
        *peakKiB = 0;
        *cpu = 0;
        while (std::getline(in, line)) {
            long kib = 0;
            double user = 0, system = 0;
            if (std::sscanf(line.c_str(), "%ld_%lf_%lf", &kib, &user, &system) == 3) {
                *peakKiB = std::max(*peakKiB, kib);
                *cpu += user + system;
            }
        }
        in.close();
        truncate(lpdUsage.c_str(), 0);
    }

    /* Ids of the jobs the device has read to the end. */
    std::set<int> Printed() const
    {
        std::set<int> ids;
        for (const std::string &name : ListDir(device))
            if (name.rfind("job-", 0) == 0)
                ids.insert(std::atoi(name.c_str() + 4));
        return ids;
    }

    /* The bytes the device read of job `id`, from dd's report. */
    unsigned long long PrintedBytes(int id) const
    {
        std::string report = ReadWholeFile(device + "/job-" + std::to_string(id));
        size_t at = report.find(" bytes");
        size_t from = report.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        return at == std::string::npos ? 0 : std::strtoull(report.c_str() + from, nullptr, 10);
    }

    /* Waits until the device has read `count` jobs it had not in `before`
     * (polled every 5 ms, at most `seconds`); their ids. */
    std::vector<int> WaitPrinted(const std::set<int> &before, size_t count, double seconds) const
    {
        double end = Now() + seconds;
        std::vector<int> fresh;
        for (;;) {
            fresh.clear();
            for (int id : Printed())
                if (before.count(id) == 0)
                    fresh.push_back(id);
            if (fresh.size() >= count || Now() > end)
                return fresh;
            usleep(5000);
        }
    }

    /* Every job and its files gone from the scheduler, so the spool does
     * not fill the disk. */
    void Purge()
    {
        cups.Tool("cancel", {"-a", "-x", "office"});
        for (const std::string &name : ListDir(device))
            unlink((device + "/" + name).c_str());
    }
};

/* What a counted LPD job sends: its data from a file or from a pattern. */
struct LpdJob {
    uint16_t port = 0;
    std::string source = "127.0.0.1"; /* the client's address */
    int fd = -1;                      /* the data file, or -1 for the pattern */
    unsigned long long size = 0;
    int number = 1;
    /* Called after every GiB of data sent (the huge job's memory). */
    void (*progress)(unsigned long long sent, void *context) = nullptr;
    void *context = nullptr;
};

bool SendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

bool Acknowledged(int fd, const char *step, std::string *why)
{
    char answer = 1;
    ssize_t n;
    while ((n = recv(fd, &answer, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n == 1 && answer == 0)
        return true;
    *why = std::string(step) + ": " +
           (n == 1 ? "refused with " + std::to_string((int)(unsigned char)answer)
                   : n == 0 ? std::string("the server closed the connection")
                            : std::string(std::strerror(errno)));
    return false;
}

/* Sends `job` as RFC 1179 receive-job with a byte count, control file
 * first; true once the server acknowledged the data file and then closed
 * the connection (cups-lpd submits the job only after the client's
 * half-close; the gateway before its acknowledgement). */
bool SendLpdJob(const LpdJob &job, std::string *why)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {900, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, job.source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(job.port);
    if (bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        *why = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, "fA%03dbench", job.number % 1000);
    std::string control = "Hbench\nPbench\nJbench job " + std::to_string(job.number) +
                          "\nld" + name + "\nUd" + name + "\nNbench\n";
    std::string receive = "\002office\n";
    std::string controlCommand = "\002" + std::to_string(control.size()) + " c" + name + "\n";
    std::string dataCommand = "\003" + std::to_string(job.size) + " d" + name + "\n";
    control.push_back('\0');
    bool ok = SendAll(fd, receive.data(), receive.size()) &&
              Acknowledged(fd, "receive job", why) &&
              SendAll(fd, controlCommand.data(), controlCommand.size()) &&
              Acknowledged(fd, "control file command", why) &&
              SendAll(fd, control.data(), control.size()) &&
              Acknowledged(fd, "control file", why) &&
              SendAll(fd, dataCommand.data(), dataCommand.size()) &&
              Acknowledged(fd, "data file command", why);
    const unsigned long long kGiB = 1ull << 30;
    unsigned long long sent = 0;
    if (ok && job.fd >= 0) {
        off_t offset = 0;
        while (ok && sent < job.size) {
            ssize_t n = sendfile(fd, job.fd, &offset, (size_t)std::min(job.size - sent, 1ull << 24));
            ok = n > 0 || (n < 0 && errno == EINTR);
            sent += n > 0 ? (unsigned long long)n : 0;
        }
    } else if (ok) {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (char)('A' + i % 26);
        while (ok && sent < job.size) {
            size_t n = (size_t)std::min<unsigned long long>(job.size - sent, block.size());
            ok = SendAll(fd, block.data(), n);
            sent += n;
            if (job.progress != nullptr && sent % kGiB == 0)
                job.progress(sent, job.context);
        }
    }
    if (!ok && why->empty())
        *why = "sending the data file: " + std::string(std::strerror(errno)) + " after " +
               std::to_string(sent) + " bytes";
    ok = ok && SendAll(fd, "", 1) && Acknowledged(fd, "data file", why);
    if (ok) {
        shutdown(fd, SHUT_WR);
        char rest[256];
        ssize_t n;
        while ((n = recv(fd, rest, sizeof rest, 0)) > 0 || (n < 0 && errno == EINTR)) {
        }
        if (n < 0) {
            *why = std::string("waiting for the close: ") + std::strerror(errno);
            ok = false;
        }
    }
    close(fd);
    return ok;
}

struct Figures {
    double answered = 0, printed = 0, cpu = 0;
    long peakKiB = 0;
    bool ok = false;
};

std::string Range(const std::vector<double> &values, int decimals)
{
    if (values.empty())
        return "-";
    double low = *std::min_element(values.begin(), values.end());
    double high = *std::max_element(values.begin(), values.end());
    char text[64], other[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, low);
    if (high - low > 1e-9) {
        std::snprintf(other, sizeof other, "%.*f", decimals, high);
        std::strcat(text, "-");
        std::strcat(text, other);
    }
    return text;
}

enum Way { kGateway, kCupsLpd, kLp };
const char *const kWayNames[] = {"ovnbr gateway", "cups-lpd (socat)", "lp"};

/* One job of `size` bytes from `file` one way, timed from its start until
 * the sender is done (`answered`) and until the device has read it all. */
Figures OneJob(Site &site, Way way, const std::string &file, unsigned long long size, int number)
{
    Figures f;
    std::set<int> before = site.Printed();
    long ignoredKiB;
    double ignoredCpu, cpuBefore = ProcessCpu(site.gateway);
    site.TakeCupsLpdUsage(&ignoredKiB, &ignoredCpu);
    ClearPeak(site.gateway);
    std::string why;
    double start = Now();
    if (way == kLp) {
        ProcessResult r = site.cups.Tool("lp", {"-d", "office", "-t", "bench", file}, 600);
        f.ok = r.status == 0;
        why = r.out + r.err;
    } else {
        LpdJob job;
        job.port = way == kGateway ? kGatewayPort : kCupsLpdPort;
        job.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        job.size = size;
        job.number = number;
        f.ok = job.fd >= 0 && SendLpdJob(job, &why);
        if (job.fd >= 0)
            close(job.fd);
    }
    f.answered = Now() - start;
    std::vector<int> fresh = site.WaitPrinted(before, 1, f.ok ? 600 : 5);
    f.printed = Now() - start;
    if (f.ok && (fresh.size() != 1 || site.PrintedBytes(fresh[0]) != size)) {
        f.ok = false;
        why = fresh.empty() ? "the device read no job within 600 s"
                            : "the device read " + std::to_string(site.PrintedBytes(fresh[0])) +
                                  " bytes";
    }
    if (way == kGateway) {
        f.peakKiB = StatusKiB(site.gateway, "VmHWM");
        f.cpu = ProcessCpu(site.gateway) - cpuBefore;
    } else if (way == kCupsLpd) {
        site.TakeCupsLpdUsage(&f.peakKiB, &f.cpu);
    }
    if (!f.ok)
        printf("   %s: FAILED: %s\n", kWayNames[way], why.c_str());
    site.Purge();
    return f;
}

/* `clients` clients at once, each sending `each` jobs of `size` bytes one
 * after another; answered when every client is done, printed when the
 * device has read every job. */
Figures SmallJobs(Site &site, Way way, int clients, int each, size_t size, int *failed)
{
    Figures f;
    std::string data = WriteDocumentLines(site.dir + "/small.txt", 1, size);
    std::set<int> before = site.Printed();
    long ignoredKiB;
    double ignoredCpu, cpuBefore = ProcessCpu(site.gateway);
    site.TakeCupsLpdUsage(&ignoredKiB, &ignoredCpu);
    ClearPeak(site.gateway);
    std::atomic<int> bad{0};
    std::string firstWhy;
    std::mutex whyLock;
    double start = Now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            int fd = open((site.dir + "/small.txt").c_str(), O_RDONLY | O_CLOEXEC);
            for (int j = 0; j < each; j++) {
                LpdJob job;
                job.port = way == kGateway ? kGatewayPort : kCupsLpdPort;
                job.source = "127.0.1." + std::to_string(c + 1);
                job.fd = fd;
                job.size = data.size();
                job.number = c * each + j;
                std::string why;
                if (!SendLpdJob(job, &why)) {
                    bad++;
                    std::lock_guard<std::mutex> hold(whyLock);
                    if (firstWhy.empty())
                        firstWhy = why;
                }
            }
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    f.answered = Now() - start;
    size_t expected = (size_t)(clients * each - bad.load());
    std::vector<int> fresh = site.WaitPrinted(before, expected, expected > 0 ? 300 : 5);
    f.printed = Now() - start;
    *failed = bad.load();
    f.ok = fresh.size() == expected;
    for (int id : fresh)
        f.ok = f.ok && site.PrintedBytes(id) == data.size();
    if (way == kGateway) {
        f.peakKiB = StatusKiB(site.gateway, "VmHWM");
        f.cpu = ProcessCpu(site.gateway) - cpuBefore;
    } else {
        site.TakeCupsLpdUsage(&f.peakKiB, &f.cpu);
    }
    if (*failed != 0)
        printf("   %s: %d of %d jobs failed, the first: %s\n", kWayNames[way], *failed,
               clients * each, firstWhy.c_str());
    if (!f.ok)
        printf("   %s: the device read %zu jobs of %zu\n", kWayNames[way], fresh.size(), expected);
    site.Purge();
    return f;
}


/* The gateway's thread count now ("Threads" of /proc/PID/status). */
long ProcessThreads(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atol(line.c_str() + 8);
    return -1;
}

/* A connection that holds a slot as a slow or hostile sender does: a job
 * announced as `announced` bytes, of which `bytes` come at once, its
 * control file first (CUPS holds a job open for it) or not (the data file
 * waits on disk).  The open socket, or -1. */
int HoldSlot(const std::string &source, bool controlFirst, unsigned long long announced,
             size_t bytes, int number)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(kGatewayPort);
    std::string why;
    char name[64];
    std::snprintf(name, sizeof name, "fA%03dhold", number % 1000);
    std::string control = "Hhold\nPhold\nJheld " + std::to_string(number) + "\nld" + name + "\n";
    std::string controlCommand = "\002" + std::to_string(control.size()) + " c" + name + "\n";
    control.push_back('\0');
    std::string dataCommand =
        "\003" + std::to_string(announced) + " d" + name + "\n";
    bool ok = bind(fd, (sockaddr *)&from, sizeof from) == 0 &&
              connect(fd, (sockaddr *)&to, sizeof to) == 0 &&
              SendAll(fd, "\002office\n", 8) && Acknowledged(fd, "receive job", &why);
    if (ok && controlFirst)
        ok = SendAll(fd, controlCommand.data(), controlCommand.size()) &&
             Acknowledged(fd, "control file command", &why) &&
             SendAll(fd, control.data(), control.size()) && Acknowledged(fd, "control file", &why);
    ok = ok && SendAll(fd, dataCommand.data(), dataCommand.size()) &&
         Acknowledged(fd, "data file command", &why);
    std::vector<char> block(1 << 16, 'H');
    /* A refusal ends the sending early: what the server holds is its own
     * limit then. */
    for (size_t sent = 0; ok && sent < bytes; sent += block.size())
        ok = SendAll(fd, block.data(), std::min(block.size(), bytes - sent));
    if (!ok && fd >= 0 && why.empty())
        return fd;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

struct FullFigures {
    int held = 0, served = 0, newcomers = 0;
    long peakKiB = 0, threads = 0, threadsBefore = 0;
    double seconds = 0;
};

/* What each job that waits on disk announces: 32 of them fill the
 * server's room for such files (1 GiB). */
const unsigned long long kWaitingShare = 32ull << 20;

/* Every slot held (8 addresses, 8 connections each, half of them waiting
 * on disk, half with a CUPS job open), then `newcomers` small jobs from
 * addresses of their own at once: how many got through and how fast, the
 * gateway's peak memory and its most threads over it all. */
FullFigures SlotsFilled(Site &site, size_t holdBytes, int newcomers)
{
    FullFigures f;
    f.newcomers = newcomers;
    std::string data = WriteDocumentLines(site.dir + "/small.txt", 1, 4096);
    f.threadsBefore = ProcessThreads(site.gateway);
    ClearPeak(site.gateway);
    std::atomic<bool> watching{true};
    std::atomic<long> threads{0};
    std::thread watcher([&] {
        while (watching.load()) {
            long now = ProcessThreads(site.gateway);
            if (now > threads.load())
                threads.store(now);
            usleep(5000);
        }
    });
    std::vector<int> holds;
    for (int a = 0; a < 8; a++)
        for (int c = 0; c < 8; c++) {
            bool controlFirst = c % 2 == 0;
            /* A job sent to CUPS as it comes may be of any size; one that
             * waits on disk takes its share of the server's room. */
            int fd = HoldSlot("127.0.2." + std::to_string(a + 1), controlFirst,
                              controlFirst ? 4ull << 30 : kWaitingShare, holdBytes, a * 8 + c);
            if (fd >= 0)
                holds.push_back(fd);
        }
    f.held = (int)holds.size();
    std::atomic<int> served{0};
    double start = Now();
    std::vector<std::thread> senders;
    for (int n = 0; n < newcomers; n++)
        senders.emplace_back([&, n] {
            LpdJob job;
            job.port = kGatewayPort;
            job.source = "127.0.3." + std::to_string(n + 1);
            job.fd = open((site.dir + "/small.txt").c_str(), O_RDONLY | O_CLOEXEC);
            job.size = data.size();
            job.number = 500 + n;
            std::string why;
            if (job.fd >= 0 && SendLpdJob(job, &why))
                served++;
            else
                printf("   newcomer %d: %s\n", n + 1, why.c_str());
            if (job.fd >= 0)
                close(job.fd);
        });
    for (std::thread &t : senders)
        t.join();
    f.seconds = Now() - start;
    f.served = served.load();
    f.peakKiB = StatusKiB(site.gateway, "VmHWM");
    watching.store(false);
    watcher.join();
    f.threads = threads.load();
    for (int fd : holds)
        close(fd);
    site.Purge();
    return f;
}
} // namespace

OVNBR_BENCH(GatewayBesideCupsLpd)
{
    Site site;
    if (!site.Start())
        return 1;
    int rounds = (int)EnvNumber("OVNBR_GATEWAY_ROUNDS", 3);
    std::string file = site.dir + "/job.bin";
    WriteDocumentLines(file, 1, 256u << 20);
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return 1;
    const unsigned long long size = (unsigned long long)st.st_size; /* (its lines whole) */
    std::vector<double> answered[3], printed[3], cpu[3];
    long peak[3] = {0, 0, 0};
    int failures = 0, number = 1;
    for (int round = 0; round < rounds; round++) {
        for (Way way : {kGateway, kCupsLpd, kLp}) {
            Figures f = OneJob(site, way, file, size, number++);
            if (!f.ok) {
                failures++;
                continue;
            }
            answered[way].push_back(f.answered);
            printed[way].push_back(f.printed);
            if (way != kLp)
                cpu[way].push_back(f.cpu);
            peak[way] = std::max(peak[way], f.peakKiB);
            printf("   round %d %-18s sender done %6.2f s, printed %6.2f s\n", round + 1,
                   kWayNames[way], f.answered, f.printed);
        }
    }
    printf("   256 MiB, %d rounds: time until the device read it all\n", rounds);
    printf("   %-18s %-13s %-13s %-11s %-11s %s\n", "way", "sender done", "printed", "MiB/s",
           "CPU s", "peak memory");
    for (Way way : {kGateway, kCupsLpd, kLp}) {
        std::vector<double> rate;
        for (double t : printed[way])
            rate.push_back(size / kMiB / t);
        char memory[32] = "-";
        if (way != kLp)
            std::snprintf(memory, sizeof memory, "%.1f MiB", peak[way] / 1024.0);
        printf("   %-18s %-13s %-13s %-11s %-11s %s\n", kWayNames[way],
               (Range(answered[way], 2) + " s").c_str(),
               (Range(printed[way], 2) + " s").c_str(), Range(rate, 0).c_str(),
               Range(cpu[way], 2).c_str(), memory);
    }
    /* Per round: the gateway's time over lp's. */
    std::vector<double> ratio;
    for (size_t i = 0; i < printed[kGateway].size() && i < printed[kLp].size(); i++)
        ratio.push_back(printed[kGateway][i] / printed[kLp][i]);
    std::vector<double> sorted = ratio;
    std::sort(sorted.begin(), sorted.end());
    printf("   gateway / lp, per round: %s, median %.3f (target at most 1.10)\n",
           Range(ratio, 3).c_str(), sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);

    int clients = 32, each = (int)EnvNumber("OVNBR_GATEWAY_SMALL_JOBS", 10);
    const size_t smallSize = 4096;
    printf("   small jobs: %d clients at once, %d jobs of %zu bytes each\n", clients, each,
           smallSize);
    printf("   %-18s %-12s %-12s %-14s %-14s %-8s %s\n", "way", "answered", "printed",
           "jobs/min sent", "jobs/min printed", "CPU s", "peak memory");
    for (Way way : {kGateway, kCupsLpd}) {
        int failed = 0;
        Figures f = SmallJobs(site, way, clients, each, smallSize, &failed);
        int done = clients * each - failed;
        failures += failed != 0 || !f.ok;
        printf("   %-18s %-12s %-12s %-14.0f %-16.0f %-8.2f %.1f MiB\n", kWayNames[way],
               (std::to_string(f.answered).substr(0, 5) + " s").c_str(),
               (std::to_string(f.printed).substr(0, 5) + " s").c_str(), done * 60 / f.answered,
               done * 60 / f.printed, f.cpu, f.peakKiB / 1024.0);
    }

    size_t holdMiB = (size_t)EnvNumber("OVNBR_GATEWAY_HOLD_MIB", 4);
    FullFigures full = SlotsFilled(site, holdMiB << 20, 8);
    printf("   slots filled: %d of 64 held (8 addresses; half wait on disk with %zu MiB each, "
           "half have a CUPS job open)\n",
           full.held, holdMiB);
    printf("   8 newcomers from addresses of their own: %d printed, all done in %.2f s; "
           "gateway peak memory %.1f MiB, at most %ld threads (%ld before)\n",
           full.served, full.seconds, full.peakKiB / 1024.0, full.threads, full.threadsBefore);
    failures += full.held != 64 || full.served != full.newcomers;
    return failures == 0 ? 0 : 1;
}

namespace {

struct HugeWatch {
    pid_t gateway;
};

void ShowGatewayMemory(unsigned long long sent, void *context)
{
    pid_t pid = ((HugeWatch *)context)->gateway;
    printf("   after %llu GiB sent: gateway VmRSS %.1f MiB, VmHWM %.1f MiB\n", sent >> 30,
           StatusKiB(pid, "VmRSS") / 1024.0, StatusKiB(pid, "VmHWM") / 1024.0);
    fflush(stdout);
}

/* The bytes in the files of `dir` (cups-lpd's copies of a job). */
unsigned long long FolderBytes(const std::string &dir)
{
    unsigned long long total = 0;
    for (const std::string &name : ListDirWithHidden(dir)) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) == 0)
            total += (unsigned long long)st.st_size;
    }
    return total;
}

} // namespace

OVNBR_BENCH(GatewayHugeJob)
{
    long gib = EnvNumber("OVNBR_GATEWAY_HUGE_GIB", 0);
    if (gib <= 0) {
        printf("   skipped: set OVNBR_GATEWAY_HUGE_GIB (5 for the usual case); needs about "
               "twice that free in the temporary folder\n");
        return 0;
    }
    const unsigned long long size = (unsigned long long)gib << 30;
    struct statvfs disk;
    const char *tmp = getenv("TMPDIR");
    if (statvfs(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp", &disk) != 0 ||
        (unsigned long long)disk.f_bavail * disk.f_frsize < 2 * size + (1ull << 30)) {
        printf("   not enough free disk: the scheduler spools the job, cups-lpd keeps a copy "
               "of its own; %llu GiB needed\n", 2 * (size >> 30) + 1);
        return 1;
    }
    Site site;
    if (!site.Start())
        return 1;
    int failures = 0;
    for (Way way : {kGateway, kCupsLpd}) {
        std::set<int> before = site.Printed();
        long ignoredKiB;
        double ignoredCpu;
        site.TakeCupsLpdUsage(&ignoredKiB, &ignoredCpu);
        ClearPeak(site.gateway);
        printf("   %s: %ld GiB, gateway VmRSS %.1f MiB at the start\n", kWayNames[way], gib,
               StatusKiB(site.gateway, "VmRSS") / 1024.0);
        fflush(stdout);
        HugeWatch watch = {site.gateway};
        LpdJob job;
        job.port = way == kGateway ? kGatewayPort : kCupsLpdPort;
        job.size = size;
        job.number = 900 + way;
        if (way == kGateway) {
            job.progress = ShowGatewayMemory;
            job.context = &watch;
        }
        std::atomic<unsigned long long> tempPeak{0};
        std::atomic<bool> sending{true};
        std::thread watcher([&] {
            while (sending.load()) {
                unsigned long long now = FolderBytes(site.lpdTemp);
                if (now > tempPeak.load())
                    tempPeak.store(now);
                usleep(200000);
            }
        });
        std::string why;
        double start = Now();
        bool ok = SendLpdJob(job, &why);
        double answered = Now() - start;
        sending.store(false);
        watcher.join();
        printf("   sender: %s after %.1f s%s%s\n", ok ? "done" : "FAILED", answered,
               ok ? "" : ": ", why.c_str());
        std::vector<int> fresh = site.WaitPrinted(before, 1, ok ? 900 : 30);
        double printed = Now() - start;
        unsigned long long bytes = fresh.empty() ? 0 : site.PrintedBytes(fresh[0]);
        printf("   device: %s\n",
               fresh.empty() ? "no job read"
                             : (std::to_string(bytes) + " bytes read after " +
                                std::to_string(printed).substr(0, 6) + " s")
                                   .c_str());
        if (way == kGateway) {
            printf("   gateway peak memory (VmHWM) over the job: %.1f MiB\n",
                   StatusKiB(site.gateway, "VmHWM") / 1024.0);
            failures += !ok || bytes != size;
        } else {
            long peakKiB = 0;
            double cpu = 0;
            std::string usage = ReadWholeFile(site.lpdUsage);
            site.TakeCupsLpdUsage(&peakKiB, &cpu);
            if (peakKiB == 0)
                printf("   /usr/bin/time reported no peak for cups-lpd: '%s'; socat said: %s\n",
                       usage.c_str(), ReadWholeFile(site.dir + "/socat.log").c_str());
            printf("   cups-lpd: peak memory %.1f MiB, processor time %.1f s, its temporary "
                   "copy up to %.2f GiB\n",
                   peakKiB / 1024.0, cpu, tempPeak.load() / kMiB / 1024.0);
            /* What the scheduler said about it. */
            std::istringstream log(site.cups.ErrorLog());
            std::string line;
            int shown = 0;
            while (std::getline(log, line) && shown < 20)
                if (line.rfind("E ", 0) == 0 || line.rfind("W ", 0) == 0) {
                    printf("   scheduler: %s\n", line.c_str());
                    shown++;
                }
        }
        fflush(stdout);
        site.Purge();
    }
    return failures == 0 ? 0 : 1;
}
