/*
 * print: one job through the monitor's table, as the spooler sends it.
 *
 * The job runs on a worker thread (StartDocPort, WritePort in blocks,
 * EndDocPort, ClosePort) while the main thread shows the job's status text
 * as the queue window would, and deletes the job on Ctrl-C or when the
 * user's patience (--give-up-after) runs out.  The monitor sees a deletion
 * within about a second.
 *
 * The job is in the machine's queue, so `ovnbr cancel`, `pause` and
 * `resume` from another shell reach it too: a job the monitor holds waits
 * for one of them, and this command says so.  While the monitor waits to
 * try again, the cause (the last connection attempt, which the platform's
 * Winsock keeps) and the time of the next try are shown; the waits follow
 * the monitor's documented order, 3, 6, 12 and 24 seconds, and start again
 * at 3 after the job was resumed.
 */
#include <fcntl.h>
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
#include "platform/machine.h"
#include "platform/spooler.h"
#include "platform/winsock.h"

namespace {

const size_t kSentTitleMax = 131; /* the LPD control file's N line */
const int kRetryWaits[] = {3, 6, 12, 24};
std::atomic<int> g_interrupted{0};

void OnSignal(int signal) { g_interrupted.store(signal); }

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
    std::vector<BYTE> first; /* the first block, read before the job was made */
};

void RunJob(Job &job)
{
    MONITOR &t = job.host->table;
    DOC_INFO_1A info = {&job.document[0], nullptr, nullptr};
    job.started = t.pfnStartDocPort(job.port, &job.printer[0], job.jobId, job.level, (LPBYTE)&info);
    if (!job.started) {
        job.failure = "the port could not start the job (error " +
                      std::to_string(GetLastError()) + ")";
    } else {
        bool readFailed = false;
        job.written = WriteDocument(t, job.port, job.fd, job.cancel, &g_interrupted, job.first,
                                    "document", &job.bytes, &job.failure, &readFailed);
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
    /* Never through a link planted at the name. */
    return open((dir + "/" + name + ".lock").c_str(),
                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

namespace {

std::string Basename(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The document name as an LPD port sends it: cut to the N line and every
 * control character replaced, as the monitor writes its control file. */
std::string SentTitle(const std::string &document)
{
    std::string sent = document.substr(0, kSentTitleMax);
    for (char &c : sent)
        if ((unsigned char)c < 0x20)
            c = 'x';
    return sent;
}

} // namespace

/* Why the last connection attempt failed, for a person. */
static std::string ConnectCause(const PLAT_CONNECT_EVENT &event)
{
    std::string target = event.target;
    if (event.pending)
        return target + " did not answer";
    switch (event.error) {
    case WSAECONNREFUSED: return target + " refused the connection";
    case WSAETIMEDOUT: return target + " did not answer";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return target + " cannot be reached";
    case WSAECONNRESET: return target + " reset the connection";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA: return "there is no host named " + target;
    case WSATRY_AGAIN: return "the name " + target + " could not be looked up";
    default: return target + ": connection failed (error " + std::to_string(event.error) + ")";
    }
}

bool RetryWatch::Update(PLAT_MS now)
{
    PLAT_CONNECT_EVENT event;
    if (!PlatWinsockLastConnect(&event))
        return false;
    /* An LPD server that took the connection, answered the receive-job
     * command with other than 0 and was left: it refused the job, and
     * the monitor waits from the close. */
    bool refused = !queue.empty() && !event.pending && event.error == 0 &&
                   event.firstByte > 0 && event.closed;
    if (refused && event.sequence != refusalSeen) {
        seen = refusalSeen = event.sequence;
        cause = event.target + std::string(" refused the job for queue ") + queue +
                " (answer " + std::to_string(event.firstByte) + ")";
        nextTry = event.closedAt + (PLAT_MS)NextWait() * 1000;
        return true;
    }
    /* A connect that is not answered within a round is given up. */
    bool unanswered = event.pending && now >= event.at + 1100;
    if (event.sequence == seen)
        return false;
    if (event.pending && !unanswered) {
        cause.clear(); /* a new attempt is under way */
        return false;
    }
    seen = event.sequence;
    if (!event.pending && event.error == 0) {
        cause.clear();
        return false;
    }
    int wait = NextWait();
    cause = ConnectCause(event);
    /* The monitor gives a connect one round of a second before it
     * counts it failed, then waits. */
    nextTry = event.at + 1000 + (PLAT_MS)wait * 1000;
    return true;
}

int RetryWatch::NextWait()
{
    int wait = kRetryWaits[next];
    next = (next + 1) % (int)(sizeof kRetryWaits / sizeof kRetryWaits[0]);
    return wait;
}

std::string RetryWatch::Line(PLAT_MS now) const
{
    long long left = ((long long)nextTry - (long long)now + 500) / 1000;
    if (left < 0)
        left = 0;
    return cause + "; next try in " + std::to_string(left) + " s";
}

namespace {

std::string Quoted(const std::string &port) { return "'" + port + "'"; }

} // namespace

int PrintCommand(Host &host, const PrintRequest &request)
{
    PortInfo info;
    if (!FindPort(host, request.port, &info)) {
        Complain("there is no port named " + Quoted(request.port) + " (see 'ovnbr port list')");
        return EXIT_FAILED;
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

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    auto interruptedStatus = [] { return 128 + g_interrupted.load(); };

    /* Nothing is started for an empty document: a port would connect and a
     * printer might print an empty page, for nothing. */
    job.first.resize(kDocumentBlock);
    ssize_t firstBytes =
        ReadSome(job.fd, job.cancel, &g_interrupted, job.first.data(), job.first.size());
    if (firstBytes < 0) {
        if (g_interrupted.load() != 0) {
            Complain("interrupted: nothing was printed");
            return interruptedStatus();
        }
        Complain(std::string("cannot read the document: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    if (firstBytes == 0) {
        Complain("nothing to print: " + (fromStdin ? std::string("the input") : request.file) +
                 " is empty");
        return EXIT_FAILED;
    }
    job.first.resize((size_t)firstBytes);
    std::string why;
    if (!CanBindReservedPorts(&why)) {
        Complain(why);
        return EXIT_ENVIRONMENT;
    }

    job.document = !request.title.empty() ? request.title
                   : fromStdin            ? std::string("standard input")
                                          : Basename(request.file);
    job.printer = "ovnbr on " + info.name;
    PlatSpoolerAddPrinter(job.printer.c_str(), info.name.c_str());
    CHAR user[256];
    DWORD userSize = sizeof user;
    if (!GetUserNameA(user, &userSize))
        std::strcpy(user, "?");
    job.jobId = PlatSpoolerSubmitJob(job.printer.c_str(), job.document.c_str(), user);
    if (job.jobId == 0) {
        Complain("cannot queue the job on this machine: " + std::string(PlatLastDiagnostic()));
        return EXIT_ENVIRONMENT;
    }
    PlatSpoolerMarkPrinting(job.jobId);
    std::string name = info.name;
    if (!host.table.pfnOpenPort(&name[0], &job.port)) {
        PlatSpoolerRemoveJob(job.jobId);
        Complain("the monitor does not know port " + Quoted(info.name));
        return EXIT_FAILED;
    }
    const std::string id = std::to_string(job.jobId);
    const std::string portLabel = "[" + info.name + "] job " + id;

    /* Elapsed time on the platform clock, the one the monitor waits on. */
    PLAT_MS start = PlatClockNow();

    int portLock = OpenPortLock(host.root, info.name);
    if (portLock < 0) {
        PlatSpoolerRemoveJob(job.jobId);
        Complain("cannot open the port's lock file under " + host.root + "/ports: " +
                 std::strerror(errno));
        return EXIT_ENVIRONMENT;
    }
    bool told = false;
    while (flock(portLock, LOCK_EX | LOCK_NB) != 0) {
        double waited = (double)(PlatClockNow() - start) / 1000.0;
        PLAT_SPOOL_JOB queued;
        std::string reason;
        int status = EXIT_FAILED;
        if (g_interrupted.load()) {
            reason = "interrupted while waiting for the port";
            status = interruptedStatus();
        } else if (request.giveUpAfter > 0 && waited >= request.giveUpAfter) {
            reason = "gave up waiting for the port";
        } else if (!PlatSpoolerGetJob(job.jobId, &queued) || !queued.queued ||
                   (queued.status & JOB_STATUS_DELETING)) {
            reason = "job " + id + " was cancelled";
        }
        if (!reason.empty()) {
            PlatSpoolerRemoveJob(job.jobId);
            host.table.pfnClosePort(job.port);
            close(portLock);
            Complain("port " + Quoted(info.name) + ": not delivered: " + reason);
            return status;
        }
        if (!told && !request.quiet) {
            std::fprintf(stderr, "%s waiting: another print is using this port\n",
                         portLabel.c_str());
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (PlatClockIsVirtual())
            PlatClockAdvance(100);
    }
    std::fflush(stdout);
    std::thread worker(RunJob, std::ref(job));
    bool terminal = isatty(2) != 0 && !request.quiet;
    std::string lastLine, deletedBecause, lastHeld;
    int exitStatus = EXIT_FAILED;
    RetryWatch retry;
    if (info.protocol != 3)
        retry.queue = info.queue.empty() ? info.name : info.queue;
    /* A level-1 job on a counted port gets one attempt and no waits: no
     * "next try" to show.  Raw and streamed ports connect before the data
     * goes, at either level, and wait between their attempts. */
    bool oneAttempt = info.protocol == 1 && job.level == 1;
    bool wasPaused = false;
    while (!job.done.load()) {
        PLAT_MS now = PlatClockNow();
        double elapsed = (double)(now - start) / 1000.0;
        PLAT_SPOOL_JOB status;
        bool known = PlatSpoolerGetJob(job.jobId, &status);
        if (deletedBecause.empty() && g_interrupted.load()) {
            deletedBecause = "interrupted: the job was deleted";
            exitStatus = interruptedStatus();
        } else if (deletedBecause.empty() && request.giveUpAfter > 0 &&
                   elapsed >= request.giveUpAfter) {
            char text[96];
            std::snprintf(text, sizeof text, "gave up after %g s: the job was deleted",
                          request.giveUpAfter);
            deletedBecause = text;
        } else if (deletedBecause.empty() && known && (status.status & JOB_STATUS_DELETING)) {
            deletedBecause = "job " + id + " was cancelled";
        }
        if (!deletedBecause.empty() && !job.cancel.load()) {
            job.cancel.store(true);
            PlatSpoolerDeleteJob(job.jobId); /* as the user's Delete in the queue window */
        }
        bool paused = known && (status.status & JOB_STATUS_PAUSED);
        if (wasPaused && !paused)
            retry.Resumed();
        wasPaused = paused;
        if (!oneAttempt)
            retry.Update(now);
        std::string text = known && status.statusText[0] ? status.statusText : "Printing";
        if (paused && !job.cancel.load()) { /* said even with --quiet: it waits for the user */
            /* The monitor holds the job with an error text, or the user
             * paused it: only a resume or a cancel moves it on. */
            /* The monitor holds a job itself only for the errors that
             * waiting will not mend; any other text (a network error
             * being retried) was left by the job's run when a user paused
             * it. */
            bool monitorHolds = text == "Cannot print(Spool Error)" ||
                                text == "Cannot print(Unspecified Error)";
            std::string held = (monitorHolds ? "held: " + text : std::string("paused")) +
                               "; resume with 'ovnbr resume " + id + "' or cancel with 'ovnbr "
                               "cancel " + id + "'";
            if (held != lastHeld) {
                std::fprintf(stderr, "%s%s %s\n", terminal ? "\r\033[K" : "", portLabel.c_str(),
                             held.c_str());
                lastHeld = held;
            }
        } else {
            lastHeld.clear();
        }
        if (!request.quiet && lastHeld.empty()) {
            bool waiting = !retry.cause.empty() && !job.cancel.load();
            std::string shown = waiting ? portLabel + " " + retry.Line(now)
                                        : portLabel + " " + text + ", " +
                                              ByteCount(job.bytes.load()) + " handed over";
            /* Written anew when it changed; a countdown only where the
             * line is rewritten in place. */
            std::string key = waiting ? retry.cause + "#" + std::to_string(retry.seen) : shown;
            if (terminal)
                std::fprintf(stderr, "\r\033[K%s, %.1f s", shown.c_str(), elapsed);
            else if (key != lastLine)
                std::fprintf(stderr, "%s (%.1f s)\n", shown.c_str(), elapsed);
            lastLine = key;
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
    /* Whatever happened, the job leaves the machine's queue with this
     * process (a job sent to the printer has left it already). */
    PlatSpoolerRemoveJob(job.jobId);
    /* A cancel from another shell can end the job's run before this loop
     * saw it (a raw or streamed port gives up its connection attempts at
     * once): the queue still says why. */
    if (deletedBecause.empty() && deleting && !job.cancel.load())
        deletedBecause = "job " + id + " was cancelled";
    if (!deletedBecause.empty()) {
        Complain("port " + Quoted(info.name) + ": not delivered: " + deletedBecause);
        return exitStatus;
    }
    if (job.started && job.written && job.ended && info.protocol == 1 && job.level == 2 &&
        job.bytes.load() > 0) {
        std::string lastText;
        bool sent = CountedJobSent(JobTexts(job.jobId), &lastText);
        if (!sent)
            job.failure = "the monitor gave up on the job (last status: " + lastText + ")";
        job.ended = sent;
    }
    if (job.started && !job.written && !deleting && info.protocol == 3) {
        /* A raw printer prints what reached it, and the monitor reports
         * the job sent rather than send it again and print it twice. */
        Complain("port " + Quoted(info.name) + ": cut short after " +
                 ByteCount(job.bytes.load()) + ": " + job.failure +
                 "; a raw printer prints what it got, so the job is not sent again");
        return EXIT_FAILED;
    }
    if (oneAttempt && job.started && job.written && !job.ended && !deleting) {
        /* The monitor leaves such a job in the spooler's queue; this
         * process is its spooler and ends, so the job goes with it. */
        Complain("port " + Quoted(info.name) +
                 ": not delivered: the one attempt a level-1 job gets on a counted LPD port "
                 "failed (print it again, or at level 2 to have it retried)");
        return EXIT_FAILED;
    }
    if (!job.started || !job.written || !job.ended || deleting) {
        Complain("port " + Quoted(info.name) + ": not delivered: " +
                 (job.failure.empty() ? std::string("the job was deleted") : job.failure));
        return EXIT_FAILED;
    }
    if (info.protocol == 3)
        std::printf("delivered %s to %s in %.1f s (a raw port sends no title)\n",
                    ByteCount(job.bytes.load()).c_str(), Quoted(info.name).c_str(), elapsed);
    else
        std::printf("delivered %s of \"%s\" to %s in %.1f s\n",
                    ByteCount(job.bytes.load()).c_str(), SentTitle(job.document).c_str(),
                    Quoted(info.name).c_str(), elapsed);
    return EXIT_OK;
}
