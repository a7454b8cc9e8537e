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

/* The LPD refusal in a connection's trace (see LpdRefusal). */
static std::string RefusalIn(const PLAT_CONNECT_EVENT &event, const std::string &queue,
                             const std::string &port)
{
    /* Every step of an LPD job is answered by one byte, 0 for yes: the
     * receive-job command, the control file's subcommand and contents, the
     * data file's subcommand, and its contents (a streamed one at the
     * close).  The first other byte is the refusal, and what follows it up
     * to a line feed the server's words. */
    DWORD at = 0;
    while (at < event.receivedLength && event.received[at] == 0)
        at++;
    if (at >= event.receivedLength)
        return "";
    std::string words;
    for (DWORD i = at + 1; i < event.receivedLength && event.received[i] != '\n' &&
                           words.size() < 200;
         i++) {
        unsigned char c = event.received[i];
        words += c < 0x20 || c >= 0x7f ? '?' : (char)c;
    }
    std::string told = " (answer " + std::to_string(event.received[at]) +
                       (words.empty() ? std::string() : ": \"" + words + "\"") + ")";
    std::string target = event.target;
    if (at == 0)
        return target + " refused the job for queue " + queue + told;
    if (at <= 2)
        return target + " refused the control file of the job for queue " + queue + told;
    /* The data file's count, from its subcommand: it follows the control
     * file's closing zero, and no control file holds a control byte. */
    std::string sent((const char *)event.sent, event.sentLength);
    size_t subcommand = sent.find(std::string("\0\3", 2));
    size_t space = subcommand == std::string::npos ? subcommand : sent.find(' ', subcommand);
    std::string count =
        space == std::string::npos ? "" : sent.substr(subcommand + 2, space - subcommand - 2);
    if (count != "125899906843000" && count != "0")
        return target + " refused the data file of the job for queue " + queue + told;
    std::string line = target + " refused the streamed job for queue " + queue + told;
    if (at == 3 && count != "0")
        return line + "; the next try announces its data file as read until the close";
    return line + "; this server takes no job of unknown length: tick \"Validate byte count\" "
                  "in the port's setup ('ovnbr port config " + port + " --lpr')";
}

std::string LpdRefusal(const std::string &queue, const std::string &port)
{
    PLAT_CONNECT_EVENT event;
    if (queue.empty() || !PlatWinsockLastConnect(&event) || event.pending || event.error != 0)
        return "";
    return RefusalIn(event, queue, port);
}

void NoteRetryCause(DWORD jobId, const RetryWatch &retry, std::string *noted)
{
    if (retry.cause == *noted)
        return;
    PLAT_SPOOL_JOB status;
    /* Never over a text the monitor set (only "Deleting..." at the end). */
    if (!PlatSpoolerGetJob(jobId, &status) || (status.statusText[0] != '\0' &&
                                               *noted != status.statusText))
        return;
    PlatSpoolerSetJobStatusText(jobId, retry.cause.empty() ? nullptr : retry.cause.c_str());
    *noted = retry.cause;
}

bool RetryWatch::Update(PLAT_MS now)
{
    PLAT_CONNECT_EVENT event;
    if (!PlatWinsockLastConnect(&event))
        return false;
    /* An LPD server that took the connection, refused a step of the job
     * and was left: the monitor waits from the close. */
    std::string refusal = queue.empty() || event.pending || event.error != 0 || !event.closed
                              ? std::string()
                              : RefusalIn(event, queue, port);
    if (!refusal.empty() && event.sequence != refusalSeen) {
        seen = refusalSeen = event.sequence;
        cause = refusal;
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

/* One run of `ovnbr print`, from the port's lookup to the report. */
struct PrintRun {
    Host &host;
    const PrintRequest &request;
    PortInfo info;
    Job job;
    bool fromStdin = false;
    std::string id;        /* the job's number in the machine's queue */
    std::string portLabel; /* "[PORT] job N", the head of every line */
    PLAT_MS start = 0;     /* on the platform clock, the one the monitor waits on */
    int portLock = -1;
    RetryWatch retry;
    /* A level-1 job on a counted port gets one attempt and no waits: no
     * "next try" to show.  Raw and streamed ports connect before the data
     * goes, at either level, and wait between their attempts. */
    bool oneAttempt = false;
    std::string deletedBecause; /* why this command deleted the job; "" if it did not */
    int deletedStatus = EXIT_FAILED;

    PrintRun(Host &h, const PrintRequest &r) : host(h), request(r) {}
};

int InterruptedStatus() { return 128 + g_interrupted.load(); }

/* Whether there is something to print: the port exists, the document
 * opens and is not empty (a port would connect and a printer might print
 * an empty page, for nothing), and this process may bind the reserved
 * source ports.  Reads the document's first block.  Else complains and
 * sets *status. */
bool FindSomethingToPrint(PrintRun &run, int *status)
{
    const PrintRequest &request = run.request;
    Job &job = run.job;
    if (!FindPort(run.host, request.port, &run.info)) {
        Complain("there is no port named " + Quoted(request.port) + " (see 'ovnbr port list')");
        *status = EXIT_FAILED;
        return false;
    }
    job.host = &run.host;
    job.level = request.level;
    run.fromStdin = request.file.empty() || request.file == "-";
    job.fd = run.fromStdin ? 0 : open(request.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (job.fd < 0) {
        Complain("cannot open " + request.file + ": " + std::strerror(errno));
        *status = EXIT_FAILED;
        return false;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    job.first.resize(kDocumentBlock);
    ssize_t firstBytes =
        ReadSome(job.fd, job.cancel, &g_interrupted, job.first.data(), job.first.size());
    if (firstBytes < 0) {
        if (g_interrupted.load() != 0) {
            Complain("interrupted: nothing was printed");
            *status = InterruptedStatus();
            return false;
        }
        Complain(std::string("cannot read the document: ") + std::strerror(errno));
        *status = EXIT_FAILED;
        return false;
    }
    if (firstBytes == 0) {
        Complain("nothing to print: " +
                 (run.fromStdin ? std::string("the input") : request.file) + " is empty");
        *status = EXIT_FAILED;
        return false;
    }
    job.first.resize((size_t)firstBytes);
    std::string why;
    if (!CanBindReservedPorts(&why)) {
        Complain(why);
        *status = EXIT_ENVIRONMENT;
        return false;
    }
    return true;
}

/* Whether the job could be put in the machine's queue, on a printer of the
 * port, and the port opened for it.  Else complains and sets *status. */
bool QueueTheJob(PrintRun &run, int *status)
{
    const PrintRequest &request = run.request;
    Job &job = run.job;
    job.document = !request.title.empty() ? request.title
                   : run.fromStdin        ? std::string("standard input")
                                          : Basename(request.file);
    job.printer = "ovnbr on " + run.info.name;
    PlatSpoolerAddPrinter(job.printer.c_str(), run.info.name.c_str());
    CHAR user[256];
    DWORD userSize = sizeof user;
    if (!GetUserNameA(user, &userSize))
        std::strcpy(user, "?");
    job.jobId = PlatSpoolerSubmitJob(job.printer.c_str(), job.document.c_str(), user);
    if (job.jobId == 0) {
        Complain("cannot queue the job on this machine: " + std::string(PlatLastDiagnostic()));
        *status = EXIT_ENVIRONMENT;
        return false;
    }
    PlatSpoolerMarkPrinting(job.jobId);
    std::string name = run.info.name;
    if (!run.host.table.pfnOpenPort(&name[0], &job.port)) {
        PlatSpoolerRemoveJob(job.jobId);
        Complain("the monitor does not know port " + Quoted(run.info.name));
        *status = EXIT_FAILED;
        return false;
    }
    run.id = std::to_string(job.jobId);
    run.portLabel = "[" + run.info.name + "] job " + run.id;
    run.start = PlatClockNow();
    return true;
}

/* Whether the job got the port: prints in several processes take turns
 * through the port's lock file, and a job waiting for it may be given up,
 * interrupted or cancelled meanwhile.  Else the job is removed, the port
 * closed, and *status set. */
bool WaitForThePort(PrintRun &run, int *status)
{
    const PrintRequest &request = run.request;
    Job &job = run.job;
    run.portLock = OpenPortLock(run.host.root, run.info.name);
    if (run.portLock < 0) {
        PlatSpoolerRemoveJob(job.jobId);
        Complain("cannot open the port's lock file under " + run.host.root + "/ports: " +
                 std::strerror(errno));
        *status = EXIT_ENVIRONMENT;
        return false;
    }
    bool told = false;
    while (flock(run.portLock, LOCK_EX | LOCK_NB) != 0) {
        double waited = (double)(PlatClockNow() - run.start) / 1000.0;
        PLAT_SPOOL_JOB queued;
        std::string reason;
        *status = EXIT_FAILED;
        if (g_interrupted.load()) {
            reason = "interrupted while waiting for the port";
            *status = InterruptedStatus();
        } else if (request.giveUpAfter > 0 && waited >= request.giveUpAfter) {
            reason = "gave up waiting for the port";
        } else if (!PlatSpoolerGetJob(job.jobId, &queued) || !queued.queued ||
                   (queued.status & JOB_STATUS_DELETING)) {
            reason = "job " + run.id + " was cancelled";
        }
        if (!reason.empty()) {
            PlatSpoolerRemoveJob(job.jobId);
            run.host.table.pfnClosePort(job.port);
            close(run.portLock);
            Complain("port " + Quoted(run.info.name) + ": not delivered: " + reason);
            return false;
        }
        if (!told && !request.quiet) {
            std::fprintf(stderr, "%s waiting: another print is using this port\n",
                         run.portLabel.c_str());
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (PlatClockIsVirtual())
            PlatClockAdvance(100);
    }
    return true;
}

/* Whether this command deletes the job now, as the user's Delete in the
 * queue window would: on Ctrl-C, when the user's patience (--give-up-after)
 * ran out, or when the job is being deleted from another shell.  The first
 * cause found stays. */
void DecideDeletion(PrintRun &run, bool known, const PLAT_SPOOL_JOB &status, double elapsed)
{
    if (!run.deletedBecause.empty())
        return;
    if (g_interrupted.load()) {
        run.deletedBecause = "interrupted: the job was deleted";
        run.deletedStatus = InterruptedStatus();
    } else if (run.request.giveUpAfter > 0 && elapsed >= run.request.giveUpAfter) {
        char text[96];
        std::snprintf(text, sizeof text, "gave up after %g s: the job was deleted",
                      run.request.giveUpAfter);
        run.deletedBecause = text;
    } else if (known && (status.status & JOB_STATUS_DELETING)) {
        run.deletedBecause = "job " + run.id + " was cancelled";
    }
}

/* The line that says the job is held, or "" when it is not: a held job
 * waits for the user, so it is said even with --quiet. */
std::string HeldLine(const PrintRun &run, bool paused, const std::string &text)
{
    if (!paused || run.job.cancel.load())
        return "";
    /* The monitor holds a job itself only for the errors that waiting will
     * not mend; any other text (a network error being retried) was left
     * by the job's run when a user paused it.  Only a resume or a cancel
     * moves it on. */
    bool monitorHolds =
        text == "Cannot print(Spool Error)" || text == "Cannot print(Unspecified Error)";
    std::string state = monitorHolds ? "held: " + text : std::string("paused");
    return state + "; resume with 'ovnbr resume " + run.id + "' or cancel with 'ovnbr cancel " +
           run.id + "'";
}

/* The job's line while it is not held: a wait's cause and its next try,
 * or the status text and the bytes handed over.  Written anew when it
 * changed; a countdown only where the line is rewritten in place. */
void ShowStatusLine(const PrintRun &run, PLAT_MS now, const std::string &text, bool terminal,
                    std::string *lastLine)
{
    double elapsed = (double)(now - run.start) / 1000.0;
    bool waiting = !run.retry.cause.empty() && !run.job.cancel.load();
    std::string shown = waiting ? run.portLabel + " " + run.retry.Line(now)
                                : run.portLabel + " " + text + ", " +
                                      ByteCount(run.job.bytes.load()) + " handed over";
    std::string key = waiting ? run.retry.cause + "#" + std::to_string(run.retry.seen) : shown;
    if (terminal)
        std::fprintf(stderr, "\r\033[K%s, %.1f s", shown.c_str(), elapsed);
    else if (key != *lastLine)
        std::fprintf(stderr, "%s (%.1f s)\n", shown.c_str(), elapsed);
    *lastLine = key;
}

/* The job's run on a worker thread (StartDocPort, WritePort in blocks,
 * EndDocPort), while this thread shows its status as the queue window
 * would: the text the monitor set, a wait's cause and next try, a hold,
 * or the bytes handed over. */
void WriteJob(PrintRun &run)
{
    Job &job = run.job;
    const PrintRequest &request = run.request;
    std::fflush(stdout);
    std::thread worker(RunJob, std::ref(job));
    bool terminal = isatty(2) != 0 && !request.quiet;
    std::string lastLine, lastHeld;
    if (run.info.protocol != 3)
        run.retry.queue = run.info.queue.empty() ? run.info.name : run.info.queue;
    run.oneAttempt = run.info.protocol == 1 && job.level == 1;
    run.retry.port = run.info.name;
    bool wasPaused = false;
    std::string noted; /* the wait's cause, as put into the queue */
    while (!job.done.load()) {
        PLAT_MS now = PlatClockNow();
        double elapsed = (double)(now - run.start) / 1000.0;
        PLAT_SPOOL_JOB status;
        bool known = PlatSpoolerGetJob(job.jobId, &status);
        DecideDeletion(run, known, status, elapsed);
        if (!run.deletedBecause.empty() && !job.cancel.load()) {
            job.cancel.store(true);
            PlatSpoolerDeleteJob(job.jobId);
        }
        bool paused = known && (status.status & JOB_STATUS_PAUSED);
        if (wasPaused && !paused)
            run.retry.Resumed();
        wasPaused = paused;
        if (!run.oneAttempt)
            run.retry.Update(now);
        if (run.info.protocol != 1 && !job.cancel.load())
            NoteRetryCause(job.jobId, run.retry, &noted);
        std::string text = known && status.statusText[0] && noted != status.statusText
                               ? status.statusText
                               : "Printing";
        std::string held = HeldLine(run, paused, text);
        if (!held.empty() && held != lastHeld)
            std::fprintf(stderr, "%s%s %s\n", terminal ? "\r\033[K" : "", run.portLabel.c_str(),
                         held.c_str());
        lastHeld = held;
        if (!request.quiet && lastHeld.empty())
            ShowStatusLine(run, now, text, terminal, &lastLine);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    if (terminal)
        std::fprintf(stderr, "\n");
}

/* Lets go of everything the run held: the port, its lock (the next print
 * may use the port), the document, the signal handlers. */
void EndJob(PrintRun &run)
{
    run.host.table.pfnClosePort(run.job.port);
    close(run.portLock);
    if (!run.fromStdin)
        close(run.job.fd);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

/* Whether the job was delivered, said to the user; the exit status.  The
 * job leaves the machine's queue here whatever happened (a job sent to the
 * printer has left it already). */
int ReportJob(PrintRun &run)
{
    Job &job = run.job;
    const std::string port = Quoted(run.info.name);
    const int protocol = run.info.protocol;
    double elapsed = (double)(PlatClockNow() - run.start) / 1000.0;
    PLAT_SPOOL_JOB status;
    bool deleting = PlatSpoolerGetJob(job.jobId, &status) && (status.status & JOB_STATUS_DELETING);
    PlatSpoolerRemoveJob(job.jobId);
    /* A cancel from another shell can end the job's run before the status
     * loop saw it (a raw or streamed port gives up its connection attempts
     * at once): the queue still says why. */
    if (run.deletedBecause.empty() && deleting && !job.cancel.load())
        run.deletedBecause = "job " + run.id + " was cancelled";
    if (!run.deletedBecause.empty()) {
        Complain("port " + port + ": not delivered: " + run.deletedBecause);
        return run.deletedStatus;
    }
    if (job.started && job.written && job.ended && protocol == 1 && job.level == 2 &&
        job.bytes.load() > 0) {
        std::string lastText;
        bool sent = CountedJobSent(JobTexts(job.jobId), &lastText);
        if (!sent)
            job.failure = "the monitor gave up on the job (last status: " + lastText + ")";
        job.ended = sent;
    }
    if (job.started && !job.written && !deleting && protocol == 3) {
        /* A raw printer prints what reached it, and the monitor reports
         * the job sent rather than send it again and print it twice. */
        Complain("port " + port + ": cut short after " + ByteCount(job.bytes.load()) + ": " +
                 job.failure + "; a raw printer prints what it got, so the job is not sent again");
        return EXIT_FAILED;
    }
    if (run.oneAttempt && job.started && job.written && !job.ended && !deleting) {
        /* The monitor leaves such a job in the spooler's queue; this
         * process is its spooler and ends, so the job goes with it. */
        Complain("port " + port +
                 ": not delivered: the one attempt a level-1 job gets on a counted LPD port "
                 "failed (print it again, or at level 2 to have it retried)");
        return EXIT_FAILED;
    }
    /* A streamed job the server refused at its end: its words say why. */
    std::string refusal = protocol == 2 && job.started && !job.ended
                              ? LpdRefusal(run.retry.queue, run.info.name)
                              : std::string();
    if (!refusal.empty())
        job.failure = refusal;
    if (!job.started || !job.written || !job.ended || deleting) {
        Complain("port " + port + ": not delivered: " +
                 (job.failure.empty() ? std::string("the job was deleted") : job.failure));
        return EXIT_FAILED;
    }
    if (protocol == 3)
        std::printf("delivered %s to %s in %.1f s (a raw port sends no title)\n",
                    ByteCount(job.bytes.load()).c_str(), port.c_str(), elapsed);
    else
        std::printf("delivered %s of \"%s\" to %s in %.1f s\n",
                    ByteCount(job.bytes.load()).c_str(), SentTitle(job.document).c_str(),
                    port.c_str(), elapsed);
    return EXIT_OK;
}

/* Whether the job started: there is something to print, the job is in
 * the queue, and it has the port.  Else *status is the exit status. */
bool StartJob(PrintRun &run, int *status)
{
    return FindSomethingToPrint(run, status) && QueueTheJob(run, status) &&
           WaitForThePort(run, status);
}

} // namespace

/* Start the job, write it while showing its status, end, report. */
int PrintCommand(Host &host, const PrintRequest &request)
{
    PrintRun run(host, request);
    int status = EXIT_FAILED;
    if (!StartJob(run, &status))
        return status;
    WriteJob(run);
    EndJob(run);
    return ReportJob(run);
}
