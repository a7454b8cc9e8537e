/*
 * print: one job through the monitor's table, as the spooler sends it.
 *
 * The job runs on a worker thread (StartDocPort, WritePort in blocks,
 * EndDocPort, ClosePort) while the main thread shows the job's status text
 * as the queue window would, and deletes the job on Ctrl-C or when the
 * user's patience (--give-up-after) runs out.  The monitor sees a deletion
 * within about a second.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/spooler.h"

namespace {

const size_t kBlock = 64 * 1024;
std::atomic<int> g_interrupted{0};

void OnSignal(int) { g_interrupted.store(1); }

struct Job {
    Host *host = nullptr;
    HANDLE port = nullptr;
    std::string printer;
    DWORD jobId = 0;
    DWORD level = 2;
    std::string document;
    int fd = -1;
    std::atomic<unsigned long long> bytes{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    bool started = false, written = true, ended = false;
    std::string failure;
};

/* Reads up to `size` bytes, giving up when the job is cancelled (so a
 * silent standard input never keeps Ctrl-C from working). */
ssize_t ReadSome(Job &job, BYTE *buffer, size_t size)
{
    for (;;) {
        struct pollfd p = {job.fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (job.cancel.load())
            return -2;
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0) {
            ssize_t n = read(job.fd, buffer, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return n;
        }
    }
}

void RunJob(Job &job)
{
    MONITOR &t = job.host->table;
    DOC_INFO_1A info = {&job.document[0], nullptr, nullptr};
    job.started = t.pfnStartDocPort(job.port, &job.printer[0], job.jobId, job.level, (LPBYTE)&info);
    if (!job.started) {
        job.failure = "the port could not start the job (error " +
                      std::to_string(GetLastError()) + ")";
    } else {
        std::vector<BYTE> buffer(kBlock);
        for (;;) {
            ssize_t n = ReadSome(job, buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (n < 0) {
                job.written = false;
                job.failure = n == -2 ? "the job was deleted while it was read"
                                      : std::string("cannot read the document: ") +
                                            std::strerror(errno);
                break;
            }
            /* The spooler offers the rest again until the port took it all. */
            DWORD offset = 0;
            int idle = 0;
            while (offset < (DWORD)n) {
                DWORD took = 0;
                if (!t.pfnWritePort(job.port, buffer.data() + offset, (DWORD)n - offset, &took)) {
                    job.written = false;
                    job.failure = "the printer stopped taking the job (error " +
                                  std::to_string(GetLastError()) + ")";
                    break;
                }
                offset += took;
                job.bytes += took;
                if (took == 0 && ++idle > 100) {
                    job.written = false;
                    job.failure = "the port takes no more data";
                    break;
                }
            }
            if (!job.written)
                break;
        }
        job.ended = t.pfnEndDocPort(job.port);
    }
    job.done.store(true);
}

} // namespace

/* The spooler sends one job at a time through a port.  Prints in several
 * processes on one machine take turns through a lock file per port (named
 * by the port name in hex, so that any name makes a plain file name). */
int OpenPortLock(const std::string &root, const std::string &port)
{
    std::string dir = root + "/ports";
    mkdir(dir.c_str(), 0755);
    std::string name;
    for (unsigned char c : port) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        name += hex;
    }
    return open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

namespace {

std::string Basename(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int PrintCommand(Host &host, const PrintRequest &request)
{
    PortInfo info;
    if (!FindPort(host, request.port, &info)) {
        Complain("there is no port named " + request.port + " (see 'ovnbr port list')");
        return EXIT_FAILED;
    }
    std::string why;
    if (!CanBindReservedPorts(&why)) {
        Complain(why);
        return EXIT_ENVIRONMENT;
    }
    Job job;
    job.host = &host;
    job.level = request.level;
    bool fromStdin = request.file.empty() || request.file == "-";
    job.fd = fromStdin ? 0 : open(request.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (job.fd < 0) {
        Complain("cannot open " + request.file + ": " + std::strerror(errno));
        return EXIT_FAILED;
    }
    job.document = !request.title.empty() ? request.title
                   : fromStdin            ? std::string("standard input")
                                          : Basename(request.file);
    job.printer = "ovnbr on " + info.name;
    PlatSpoolerAddPrinter(job.printer.c_str(), info.name.c_str());
    job.jobId = PlatSpoolerSubmitJob(job.printer.c_str(), job.document.c_str(), "ovnbr");
    PlatSpoolerMarkPrinting(job.jobId);
    std::string name = info.name;
    if (!host.table.pfnOpenPort(&name[0], &job.port)) {
        Complain("the monitor does not know port " + info.name);
        return EXIT_FAILED;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    /* Elapsed time on the platform clock, the one the monitor waits on. */
    PLAT_MS start = PlatClockNow();

    int portLock = OpenPortLock(host.root, info.name);
    if (portLock < 0) {
        Complain("cannot open the port's lock file under " + host.root + "/ports: " +
                 std::strerror(errno));
        return EXIT_ENVIRONMENT;
    }
    bool told = false;
    while (flock(portLock, LOCK_EX | LOCK_NB) != 0) {
        double waited = (double)(PlatClockNow() - start) / 1000.0;
        std::string reason;
        if (g_interrupted.load())
            reason = "interrupted while waiting for the port";
        else if (request.giveUpAfter > 0 && waited >= request.giveUpAfter)
            reason = "gave up waiting for the port";
        if (!reason.empty()) {
            PlatSpoolerDeleteJob(job.jobId);
            host.table.pfnClosePort(job.port);
            close(portLock);
            Complain(info.name + ": not delivered: " + reason);
            return EXIT_FAILED;
        }
        if (!told && !request.quiet) {
            std::fprintf(stderr, "[%s] waiting: another print is using this port\n",
                         info.name.c_str());
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (PlatClockIsVirtual())
            PlatClockAdvance(100);
    }
    std::fflush(stdout);
    std::thread worker(RunJob, std::ref(job));
    bool terminal = isatty(2) != 0 && !request.quiet;
    std::string lastLine, deletedBecause;
    while (!job.done.load()) {
        double elapsed = (double)(PlatClockNow() - start) / 1000.0;
        if (deletedBecause.empty() && g_interrupted.load()) {
            deletedBecause = "interrupted: the job was deleted";
        } else if (deletedBecause.empty() && request.giveUpAfter > 0 &&
                   elapsed >= request.giveUpAfter) {
            char text[96];
            std::snprintf(text, sizeof text, "gave up after %g s: the job was deleted",
                          request.giveUpAfter);
            deletedBecause = text;
        }
        if (!deletedBecause.empty() && !job.cancel.load()) {
            job.cancel.store(true);
            PlatSpoolerDeleteJob(job.jobId); /* as the user's Delete in the queue window */
        }
        PLAT_SPOOL_JOB status;
        std::string text = PlatSpoolerGetJob(job.jobId, &status) && status.statusText[0]
                               ? status.statusText
                               : "Printing";
        if (!request.quiet) {
            char line[512];
            std::snprintf(line, sizeof line, "[%s] %s, %llu bytes handed over", info.name.c_str(),
                          text.c_str(), (unsigned long long)job.bytes.load());
            if (terminal) {
                std::fprintf(stderr, "\r\033[K%s, %.1f s", line, elapsed);
            } else if (line != lastLine) {
                std::fprintf(stderr, "%s (%.1f s)\n", line, elapsed);
            }
            lastLine = line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    if (terminal)
        std::fprintf(stderr, "\n");
    host.table.pfnClosePort(job.port);
    close(portLock); /* the next print may use the port */
    if (!fromStdin)
        close(job.fd);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    double elapsed = (double)(PlatClockNow() - start) / 1000.0;
    PLAT_SPOOL_JOB status;
    bool deleting = PlatSpoolerGetJob(job.jobId, &status) && (status.status & JOB_STATUS_DELETING);
    if (!deletedBecause.empty()) {
        Complain(info.name + ": not delivered: " + deletedBecause);
        return EXIT_FAILED;
    }
    /* A counted job at level 2 ends in "Deleting..." whatever happened; it
     * was sent only when the last attempt before that left "Sending..." on
     * it rather than an error text or "Paused". */
    if (job.started && job.written && job.ended && info.protocol == 1 && job.level == 2 &&
        job.bytes.load() > 0) {
        std::vector<std::string> texts;
        char text[256];
        for (int i = 0; PlatSpoolerJobText(job.jobId, i, text, sizeof text); i++)
            texts.push_back(text);
        bool sent = texts.size() >= 2 && texts.back() == "Deleting..." &&
                    texts[texts.size() - 2] == "Sending...";
        if (!sent)
            job.failure = "the monitor gave up on the job (last status: " +
                          (texts.size() >= 2 ? texts[texts.size() - 2] : std::string("none")) +
                          ")";
        job.ended = sent;
    }
    if (!job.started || !job.written || !job.ended || deleting) {
        Complain(info.name + ": not delivered: " +
                 (job.failure.empty() ? std::string("the job was deleted") : job.failure));
        return EXIT_FAILED;
    }
    std::printf("delivered %llu bytes of \"%s\" to %s in %.1f s\n",
                (unsigned long long)job.bytes.load(), job.document.c_str(), info.name.c_str(),
                elapsed);
    return EXIT_OK;
}
