/*
 * The fault sweep: one operation of the monitor is run again and again,
 * with the 1st platform call it makes failing in the first run, the 2nd in
 * the next, and so on until a run has no call left to fail; once with a
 * single failure (one-shot) and once with every call from that one on
 * failing (persistent).  The platform counts the calls of every name
 * together (PlatFaultSetAny); closing calls are left alone, as they cannot
 * fail for a handle the caller owns.
 *
 * After every run: no platform handle, file handle, printer handle or
 * socket open, no temporary job file in the spool directory, and an
 * outcome the spooler and the user can see:
 *
 *   delivered      the receiver holds the document, byte-identical, once
 *   refused        a table operation failed (the job stays in the queue)
 *   held           the job sat visibly unsent until the user deleted it
 *
 * and the receiver holds nothing but whole jobs.  Success reported for a
 * job that never arrived is the fault this looks for.  Memory leaks are
 * caught by the AddressSanitizer build, which runs these tests too.
 *
 *   PrintSweep         StartDocPort .. ClosePort for each protocol and level
 *   AdminSweep         InitializeMonitorEx, DeletePort, AddPort, ConfigurePort
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "job/joblink.h"
#include "job/spooldir.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/window.h"
#include "tests/job_paths.h"
#include "tests/setup_support.h"
#include "tests/support/scripted_peer.h"
#include "ui/ports.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

const char kPort[] = "SWEEP:";

/* The error each call fails with: what that call gives when its resource
 * runs out or its peer goes away.  0 for the calls a sweep leaves alone. */
DWORD ErrorOf(LPCSTR call)
{
    static const std::map<std::string, DWORD> kErrors = {
        {"CloseHandle", 0}, {"closesocket", 0}, {"ClosePrinter", 0}, {"RegCloseKey", 0},
        {"FindClose", 0}, {"WSACleanup", 0}, {"shutdown", 0},
        /* Options of a socket the caller owns; a failure here in every
         * later call would only keep the close from resetting, leaving
         * one more source port in TIME_WAIT per run. */
        {"setsockopt", 0},
        {"socket", WSAEMFILE}, {"bind", WSAEADDRINUSE}, {"connect", WSAECONNREFUSED},
        {"send", WSAECONNRESET}, {"recv", WSAECONNRESET}, {"select", WSAENETDOWN},
        {"getsockopt", WSAENOBUFS}, {"ioctlsocket", WSAENETDOWN},
        {"getsockname", WSAENETDOWN}, {"getpeername", WSAENOTCONN},
        {"gethostbyname", WSAHOST_NOT_FOUND}, {"WSAAsyncGetHostByName", WSAENOBUFS},
        {"getservbyport", WSANO_DATA}, {"gethostname", WSAENETDOWN},
        {"WSAStartup", WSASYSNOTREADY}, {"inet_addr", WSAEINVAL}, {"inet_ntoa", WSAEINVAL},
        {"WriteFile", ERROR_DISK_FULL}, {"ReadFile", ERROR_READ_FAULT},
        {"CreateFileA", ERROR_ACCESS_DENIED}, {"DeleteFileA", ERROR_ACCESS_DENIED},
        {"CreateDirectoryA", ERROR_ACCESS_DENIED}, {"FlushFileBuffers", ERROR_DISK_FULL},
    };
    auto it = kErrors.find(call);
    return it != kErrors.end() ? it->second : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
}

/* What the faults of the current run did, kept when the run ends them
 * (EndFaults) so that its checks run without faults. */
struct FaultCount {
    int calls = 0;
    int injected = 0;
    std::string first;
    bool deleteFailed = false; /* a DeleteFileA among the failed calls */
};
FaultCount g_run;

void EndFaults()
{
    g_run.calls = PlatFaultAnyCalls();
    g_run.injected = PlatFaultAnyInjected();
    char first[64] = "";
    PlatFaultAnyFirst(first, sizeof first);
    g_run.first = first;
    g_run.deleteFailed = PlatFaultInjected("DeleteFileA") > 0;
    PlatFaultClear(nullptr);
}

/* Runs `run(k)` for k = 1, 2, ... with the k-th counted call failing
 * (one-shot or persistent) until a run injects nothing; `run` returns its
 * outcome.  Gives the outcomes and how often each came. */
struct SweepResult {
    int runs = 0;
    int baselineCalls = 0;
    std::map<std::string, int> outcomes;
    std::map<std::string, std::map<std::string, int>> calls; /* outcome: calls failed first */
};

template <typename Run>
SweepResult Sweep(bool persistent, int limit, const std::string &clean, Run run, int shard = 0,
                  int shards = 1)
{
    SweepResult result;
    PlatFaultClear(nullptr);
    PlatFaultSetAny(ErrorOf, 1, 1 << 30); /* counts, never fails */
    g_run = FaultCount();
    std::string outcome = run(0);
    result.baselineCalls = g_run.calls;
    EXPECT_EQ(clean, outcome) << "the run without faults";
    /* A shard takes every shards-th call, so that shards run in parallel. */
    for (int k = 1 + shard; k <= limit; k += shards) {
        PlatFaultClear(nullptr);
        PlatFaultSetAny(ErrorOf, persistent ? PLAT_FAULT_ALWAYS : 1, k - 1);
        g_run = FaultCount();
        auto started = std::chrono::steady_clock::now();
        outcome = run(k);
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started).count();
        if (getenv("SWEEP_TRACE"))
            printf("[ trace ] run %d: %d calls, %s first, %s\n", k, g_run.calls, g_run.first.c_str(), outcome.c_str());
        if (ms > 500)
            printf("[ slow  ] run %d (%s first) took %ld ms: %s\n", k, g_run.first.c_str(), ms, outcome.c_str());
        if (g_run.injected == 0)
            return result;
        result.runs++;
        result.outcomes[outcome]++;
        result.calls[outcome][g_run.first]++;
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "stopped at run " << k << " (" << g_run.first << " failed first)";
            return result;
        }
    }
    ADD_FAILURE() << "still injecting after " << limit << " runs";
    return result;
}

void Report(const char *what, const SweepResult &result)
{
    std::string text;
    for (const auto &o : result.outcomes) {
        text += "  " + std::to_string(o.second) + " x " + o.first + " <-";
        for (const auto &call : result.calls.at(o.first))
            text += " " + call.first + "(" + std::to_string(call.second) + ")";
        text += "\n";
    }
    printf("[ sweep ] %s: %d runs (a clean run makes %d calls), %zu outcomes:\n%s", what,
           result.runs, result.baselineCalls, result.outcomes.size(), text.c_str());
}

// ---------------------------------------------------------------------------
// The print paths

struct PathCase {
    const char *name;
    unsigned protocol; /* 1 counted LPD, 2 streamed LPD, 3 raw */
    DWORD level;
    bool persistent;
    int shard; /* of kShards: which of the calls this test fails */
};
const int kShards = 2;

void PrintTo(const PathCase &c, std::ostream *out) { *out << c.name; }

class PrintSweep : public JobPathTest, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override
    {
        JobPathTest::SetUp();
        PlatMachineSetComputerName("PCNAME");
        PlatMachineSetUserName("alice");
        /* The receiver answers from its own threads in real time. */
        PlatWinsockSetSelectGrace(200);
    }

    /* One document through the table, as the spooler drives it; the
     * outcome with `peer` as the receiver. */
    std::string Run(ScriptedPeer &peer, const std::string &data, int k)
    {
        const PathCase &c = GetParam();
        size_t before = peer.Connections();
        DWORD job = SubmitJob(kPort);
        /* The user deletes a job that has not gone after 100 seconds: past the
         * first round of retry waits (3, 6, 12, 24 s) and into the next. */
        int userDelete = PlatSpoolerSchedule(PlatClockNow() + 100000, job, PLAT_SPOOL_DELETE);
        std::string refused;
        BOOL ended = FALSE;
        HANDLE port = nullptr;
        if (!Table().pfnOpenPort((LPSTR)kPort, &port)) {
            refused = "OpenPort";
        } else {
            DOC_INFO_1A info{};
            info.pDocName = (LPSTR) "report.txt";
            if (!Table().pfnStartDocPort(port, (LPSTR)PrinterOf(kPort).c_str(), job, c.level,
                                         (LPBYTE)&info)) {
                refused = "StartDocPort";
            } else {
                /* A spooler writes again what a WritePort left unwritten;
                 * when it keeps failing the user deletes the job, and the
                 * document is ended all the same. */
                std::vector<size_t> blocks = UnevenBlocks(data.size(), 9000);
                size_t at = 0, end = 0;
                int failures = 0;
                for (size_t n : blocks) {
                    end += n;
                    while (at < end && failures <= 3) {
                        DWORD written = 0;
                        BOOL ok = Table().pfnWritePort(port, (LPBYTE)data.data() + at,
                                                       (DWORD)(end - at), &written);
                        at += written <= end - at ? written : 0;
                        failures += !ok || written == 0;
                    }
                }
                if (at < data.size()) {
                    refused = "WritePort";
                    PlatSpoolerDeleteJob(job);
                }
                ended = Table().pfnEndDocPort(port);
                if (!ended && refused.empty())
                    refused = "EndDocPort";
            }
            if (!Table().pfnClosePort(port))
                ADD_FAILURE() << "ClosePort failed";
        }
        PlatClockCancel(userDelete);
        EndFaults();
        CheckNothingLeft(k);

        /* What the receiver holds from this run. */
        peer.WaitConnections(before + 1, 50);
        int whole = 0;
        for (size_t i = before; i < peer.Connections(); i++) {
            EXPECT_TRUE(peer.WaitScriptDone(i, 5000)) << "run " << k << " connection " << i;
            std::string why;
            bool isWhole = WholeJob(peer, i, data, &why);
            EXPECT_TRUE(isWhole || why.empty()) << "run " << k << ": " << why;
            whole += isWhole;
        }
        PLAT_SPOOL_JOB info{};
        EXPECT_TRUE(PlatSpoolerGetJob(job, &info));
        bool sent = Commands(job, JOB_CONTROL_SENT_TO_PRINTER) > 0;
        bool deleted = (info.status & JOB_STATUS_DELETING) != 0;
        if (whole > 0)
            return whole == 1 ? (refused.empty() ? "delivered" : "delivered, " + refused + " failed")
                              : "delivered " + std::to_string(whole) + " times";
        if (!refused.empty() && refused == "WritePort" && GetParam().protocol == 3) {
            /* A raw printer keeps whatever reached it, and the job is not
             * sent again to print twice: its end reports it sent. */
            EXPECT_TRUE(ended) << "run " << k;
            return sent ? "WritePort failed, raw job reported sent" : "WritePort failed, job queued";
        }
        if (!refused.empty()) {
            EXPECT_FALSE(sent) << "run " << k << ": a refused job is not reported sent";
            EXPECT_TRUE(info.queued) << "run " << k;
            return refused + " failed, job queued";
        }
        if (deleted)
            return std::string("held until the user deleted it (") +
                   (Texts(job).empty() ? "no text" : LastErrorText(job)) + ")";
        std::string events;
        for (const std::string &e : peer.Events())
            events += e + "; ";
        ADD_FAILURE() << "run " << k << " " << g_run.first << ": reported as printed (sent " << sent
                      << ", queued " << info.queued << ") and never delivered; receiver: " << events.substr(events.size() > 1500 ? events.size() - 1500 : 0);
        return "FAULT: success without delivery";
    }

    /* Whether connection i holds the whole document; `why` says what is
     * wrong when it holds something that is neither nothing nor the job. */
    bool WholeJob(ScriptedPeer &peer, size_t i, const std::string &data, std::string *why)
    {
        if (GetParam().protocol == 3) {
            /* Raw has no job framing: a printer prints bytes as they come,
             * so a broken-off job may print in part whatever the close
             * does; what counts is that the failure is reported. */
            return peer.Received(i) == data;
        }
        ScriptedPeer::LpdJob job = peer.Job(i);
        const ScriptedPeer::LpdFile *file = job.Data();
        if (file == nullptr)
            return false;
        /* A streamed data file ends with the connection: only an orderly
         * close ends it whole, a reset makes the server drop it. */
        bool complete = GetParam().protocol == 1
                            ? file->terminated
                            : peer.EndOf(i, 0) == ScriptedPeer::End::Eof;
        if (!complete)
            return false;
        if (file->content != data)
            *why = "a whole job with other bytes (" + std::to_string(file->content.size()) +
                   " of " + std::to_string(data.size()) + ")";
        return file->content == data;
    }

    static std::string LastErrorText(DWORD job)
    {
        std::vector<std::string> texts = Texts(job);
        for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            if (*it != JOB_TEXT_DELETING && *it != JOB_TEXT_SENDING)
                return *it;
        return texts.back();
    }

    void CheckNothingLeft(int k)
    {
        /* A temporary file whose deletion failed is left for the start-up
         * sweep, which must then take it; the next job of that number cuts
         * it to length first. */
        if (!SpoolFiles().empty() && g_run.deleteFailed) {
            SweepSpoolDir();
            leftForSweep_++;
        }
        EXPECT_EQ(std::vector<std::string>(), SpoolFiles()) << "run " << k;
        EXPECT_EQ(0, PlatOpenPrinterCount()) << "run " << k;
        EXPECT_EQ(0, PlatOpenFileCount()) << "run " << k;
        EXPECT_EQ(0, PlatWinsockOpenSockets()) << "run " << k;
        EXPECT_EQ(registryHandles_, PlatRegistryOpenHandles()) << "run " << k;
        HANDLE port = nullptr; /* OpenPort only finds the record */
        ASSERT_TRUE(Table().pfnOpenPort((LPSTR)kPort, &port));
        EXPECT_EQ(0, Record(port)->flags & PORT_IN_DOC) << "run " << k;
        EXPECT_EQ(INVALID_HANDLE_VALUE, Record(port)->handle) << "run " << k;
    }

    DWORD registryHandles_ = 0;
    int leftForSweep_ = 0;
};

TEST_P(PrintSweep, EveryFailingCallEndsInDeliveryOrAVisibleFailure)
{
    const PathCase &c = GetParam();
    /* The receiver keeps a thread for every connection until it stops, so
     * a long sweep gets a fresh one on the same port now and then (a
     * 32-bit process runs out of room for thread stacks). */
    std::unique_ptr<ScriptedPeer> peer;
    auto startPeer = [&](uint16_t port) {
        peer.reset(new ScriptedPeer(port));
        if (c.protocol != 3)
            peer->Default().Lpd();
        else
            peer->Default().Drain().Close(); /* a printer closes once the job has ended */
        std::string error;
        EXPECT_TRUE(peer->Start(&error)) << error;
    };
    startPeer(c.protocol == 3 ? 0 : 515);
    ConfigurePort(kPort, "127.0.0.1", c.protocol, "lp", c.protocol == 3 ? peer->Port() : 0);
    Ready();
    registryHandles_ = PlatRegistryOpenHandles();

    const std::string data = JobBytes(40000, 7);
    SweepResult result = Sweep(c.persistent, 3000, "delivered", [&](int k) {
        std::string outcome = Run(*peer, data, k);
        if (peer->Connections() >= 100)
            startPeer(peer->Port());
        return outcome;
    }, c.shard, kShards);
    Report(c.name, result);
    printf("[ sweep ] %d runs left a file for the start-up sweep (DeleteFileA failed)\n",
           leftForSweep_);
    EXPECT_GT(result.runs, 10 / kShards);
    EXPECT_EQ(0, result.outcomes.count("FAULT: success without delivery"));
}

const PathCase kPaths[] = {
    {"counted_lpd_level2_oneshot_0", 1, 2, false, 0}, {"counted_lpd_level2_oneshot_1", 1, 2, false, 1},
    {"counted_lpd_level2_persistent_0", 1, 2, true, 0}, {"counted_lpd_level2_persistent_1", 1, 2, true, 1},
    {"counted_lpd_level1_oneshot_0", 1, 1, false, 0}, {"counted_lpd_level1_oneshot_1", 1, 1, false, 1},
    {"counted_lpd_level1_persistent_0", 1, 1, true, 0}, {"counted_lpd_level1_persistent_1", 1, 1, true, 1},
    {"streamed_lpd_level2_oneshot_0", 2, 2, false, 0}, {"streamed_lpd_level2_oneshot_1", 2, 2, false, 1},
    {"streamed_lpd_level2_persistent_0", 2, 2, true, 0}, {"streamed_lpd_level2_persistent_1", 2, 2, true, 1},
    {"streamed_lpd_level1_oneshot_0", 2, 1, false, 0}, {"streamed_lpd_level1_oneshot_1", 2, 1, false, 1},
    {"streamed_lpd_level1_persistent_0", 2, 1, true, 0}, {"streamed_lpd_level1_persistent_1", 2, 1, true, 1},
    {"raw_level2_oneshot_0", 3, 2, false, 0}, {"raw_level2_oneshot_1", 3, 2, false, 1},
    {"raw_level2_persistent_0", 3, 2, true, 0}, {"raw_level2_persistent_1", 3, 2, true, 1},
    {"raw_level1_oneshot_0", 3, 1, false, 0}, {"raw_level1_oneshot_1", 3, 1, false, 1},
    {"raw_level1_persistent_0", 3, 1, true, 0}, {"raw_level1_persistent_1", 3, 1, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Paths, PrintSweep, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase> &param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// InitializeMonitorEx, DeletePort, AddPort, ConfigurePort
//
// The monitor keeps its port list for the life of the process, so each run
// happens in a child process forked from a prepared one; the child sends
// back its outcome and what the faults did.

/* Runs `run` in a child; the outcome, or "crashed" when the child died. */
std::string InChild(const std::function<std::string()> &run)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "FAULT: no pipe";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string outcome = run();
        std::string message = std::to_string(g_run.calls) + "\n" +
                              std::to_string(g_run.injected) + "\n" + g_run.first + "\n" +
                              outcome;
        if (write(pipeFds[1], message.data(), message.size()) < 0)
            _exit(3);
        fflush(stdout);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        message.append(buffer, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "FAULT: the run crashed (status " + std::to_string(status) + ")";
    size_t a = message.find('\n'), b = message.find('\n', a + 1), c = message.find('\n', b + 1);
    if (c == std::string::npos)
        return "FAULT: no outcome";
    g_run.calls = std::stoi(message.substr(0, a));
    g_run.injected = std::stoi(message.substr(a + 1, b - a - 1));
    g_run.first = message.substr(b + 1, c - b - 1);
    return message.substr(c + 1);
}

/* Whether a port of that name is in the monitor's list, and in the store. */
bool Listed(const char *name)
{
    return FindPortRecord(name) != NULL;
}
bool Stored(const char *name)
{
    char text[CONFIG_TEXT_SIZE];
    return GetMonitorString(PORTS_SUBKEY, name, text) == 0;
}

/* An outcome the sweep must never see. */
std::string Fault(const std::string &what) { return "FAULT: " + what; }

/* Sweeps `run` (in children) one-shot and persistent, and checks that no
 * outcome is a fault.  Outcomes starting "KNOWN" are faults whose mend is
 * on its way from another branch: shown and counted, and failed only when
 * `strict`. */
void SweepChildren(const char *what, const std::string &clean,
                   const std::function<std::string()> &run, bool strict)
{
    for (bool persistent : {false, true}) {
        SweepResult result = Sweep(persistent, 2000, clean, [&](int) { return InChild(run); });
        std::string name = std::string(what) + (persistent ? " persistent" : " one-shot");
        Report(name.c_str(), result);
        for (const auto &o : result.outcomes) {
            EXPECT_NE(0u, o.first.rfind("FAULT", 0)) << name << ": " << o.first;
            if (strict) {
                EXPECT_NE(0u, o.first.rfind("KNOWN", 0)) << name << ": " << o.first;
            }
        }
        EXPECT_GE(result.runs, result.baselineCalls) << name << ": a run for each call";
    }
}

/* Whether issue 11's mends (store failures reported, DeletePort's check
 * failing closed) are in this tree: set to true once they are merged, and
 * the sweeps below fail on those faults too. */
const bool kStoreFailuresReported = true;

class InitSweep : public MonitorTest {};

TEST_F(InitSweep, InitializeMonitorExLoadsThePortsOrFailsAndNeverLosesOne)
{
    ASSERT_TRUE(SetPortsValue("ONE:", "10.0.0.1"));
    ASSERT_TRUE(SetPortsValue("TWO:", "10.0.0.2"));
    ASSERT_TRUE(SetPortDwordValue("TWO:", "Protocol", 3));
    std::string spool = HostPath("drives/c/WINDOWS/Spool/Printers");
    DWORD handles = PlatRegistryOpenHandles();
    SweepChildren("InitializeMonitorEx", "initialised, 2 of 2 ports listed", [&]() -> std::string {
        FILE *stale = fopen((spool + "/OVNBR007.dtf").c_str(), "w");
        if (stale != nullptr)
            fclose(stale);
        MONITOR table{};
        BOOL ok = InitializeMonitorEx(nullptr, &table);
        EndFaults();
        if (PlatRegistryOpenHandles() != handles || PlatOpenFileCount() != 0)
            return Fault("handles left open");
        if (!Stored("ONE:") || !Stored("TWO:"))
            return Fault("a stored port was lost");
        if (!ok)
            return "refused";
        if (table.pfnOpenPort == nullptr || table.pfnEnumPorts == nullptr)
            return Fault("initialised with an empty table");
        int listed = Listed("ONE:") + Listed("TWO:");
        return "initialised, " + std::to_string(listed) + " of 2 ports listed";
    }, true);
}

class AdminSweep : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        owner_ = PlatCreateWindow("PrintersFolder", "Printers");
        ASSERT_NE(nullptr, owner_);
    }

    /* Runs a port operation on the spooler's thread and answers its dialog
     * as a user would (types the fields given, presses Enter, and cancels
     * when the dialog stays open); its result, or -1 when it did not end. */
    int Drive(std::function<BOOL()> call, UINT dialogId,
              std::vector<std::pair<int, std::string>> fields)
    {
        ModalThread thread([call]() { return (INT_PTR)call(); });
        if (HWND dlg = PlatDialogWaitOpen(dialogId, NULL, 300)) {
            for (const auto &field : fields)
                PlatDialogType(dlg, field.first, field.second.c_str());
            PlatDialogPressEnter(dlg);
            cancelled_ = !thread.Finished(300);
            if (cancelled_)
                PlatDialogPressEscape(dlg);
        }
        if (!thread.Finished(3000))
            return -1;
        return (int)thread.Result();
    }

    std::string Consistent(const char *name)
    {
        if (PlatRegistryOpenHandles() != handles_)
            return Fault("registry handles left open");
        if (Listed(name) != Stored(name))
            return std::string("KNOWN (issue 11): ") + name +
                   (Listed(name) ? " listed but not stored" : " stored but not listed");
        return "";
    }

    HWND owner_ = nullptr;
    DWORD handles_ = 0;
    bool cancelled_ = false; /* the last Drive cancelled a dialog that stayed open */
};

TEST_F(AdminSweep, AddPortAddsAWholePortOrNothing)
{
    handles_ = PlatRegistryOpenHandles();
    SweepChildren("AddPort", "added", [&]() -> std::string {
        int result = Drive([&]() { return AddPort(NULL, owner_, (LPSTR)MONITOR_KEY_NAME); },
                           IDD_PORT_SETUP_ADD, {{IDC_PORT_NAME, "NEW:"}, {IDC_ADDRESS, "10.0.0.7"}});
        EndFaults();
        if (result < 0)
            return Fault("AddPort did not end");
        std::string wrong = Consistent("NEW:");
        if (!wrong.empty())
            return wrong;
        if (result && !Listed("NEW:"))
            return "KNOWN (issue 11): success, nothing added";
        if (result && StoredAddress("NEW:") != "10.0.0.7")
            return "KNOWN (issue 11): success, the address not stored";
        return result ? "added" : "refused";
    }, kStoreFailuresReported);
}

TEST_F(AdminSweep, ConfigurePortStoresTheNewSettingsOrKeepsTheOld)
{
    ASSERT_TRUE(SetPortsValue("CFG:", "10.0.0.1"));
    ASSERT_TRUE(SetPortStringValue("CFG:", "PrtQName", "old"));
    ASSERT_TRUE(CreatePortRecord("CFG:") != NULL);
    handles_ = PlatRegistryOpenHandles();
    SweepChildren("ConfigurePort", "configured", [&]() -> std::string {
        int result = Drive([&]() { return ConfigurePort(NULL, owner_, (LPSTR) "CFG:"); },
                           IDD_PORT_SETUP_CONFIGURE, {{IDC_ADDRESS, "10.0.0.9:newq"}});
        EndFaults();
        if (result < 0)
            return Fault("ConfigurePort did not end");
        std::string wrong = Consistent("CFG:");
        if (!wrong.empty())
            return wrong;
        std::string address = StoredAddress("CFG:"), queue = StoredQueue("CFG:");
        /* A store that goes on refusing every call (persistent faults)
         * refuses putting back the old values too: then, and only then, a
         * refused save may leave new values behind. */
        bool putBackRefused = !result && g_run.injected > 1;
        if (address == "10.0.0.9" && queue == "newq") {
            if (result)
                return "configured";
            return putBackRefused ? "refused, the store refusing the put-back too"
                                  : "KNOWN (issue 11): new settings stored, failure reported";
        }
        if (address == "10.0.0.1" && queue == "old") {
            if (!result)
                return "refused";
            /* Cancelling is no failure: the user kept the old settings. */
            return cancelled_ ? "cancelled"
                              : "KNOWN (issue 11): old settings kept, success reported";
        }
        if (putBackRefused)
            return "refused, the store refusing the put-back too";
        return "KNOWN (issue 11): settings stored in part: " + address + ", queue " + queue;
    }, kStoreFailuresReported);
}

TEST_F(AdminSweep, DeletePortRemovesThePortEverywhereOrNowhere)
{
    ASSERT_TRUE(SetPortsValue("DEL:", "10.0.0.1"));
    ASSERT_TRUE(SetPortsValue("KEEP:", "10.0.0.2"));
    ASSERT_TRUE(CreatePortRecord("DEL:") != NULL && CreatePortRecord("KEEP:") != NULL);
    handles_ = PlatRegistryOpenHandles();
    SweepChildren("DeletePort, no jobs", "deleted", [&]() -> std::string {
        BOOL result = DeletePort(NULL, owner_, (LPSTR) "DEL:");
        EndFaults();
        std::string wrong = Consistent("DEL:");
        if (!wrong.empty())
            return wrong;
        if (!Listed("KEEP:") || !Stored("KEEP:"))
            return Fault("another port went");
        if (result && Stored("DEL:"))
            return "KNOWN (issue 11): success, the port still stored";
        if (!result && !Stored("DEL:"))
            return Fault("failure reported, the port deleted");
        return result ? "deleted" : "refused";
    }, kStoreFailuresReported);
}

TEST_F(AdminSweep, DeletePortUnderQueuedJobsIsAlwaysRefused)
{
    ASSERT_TRUE(SetPortsValue("DEL:", "10.0.0.1"));
    ASSERT_TRUE(CreatePortRecord("DEL:") != NULL);
    ASSERT_TRUE(PlatSpoolerAddPrinter("Busy printer", "DEL:"));
    ASSERT_NE(0u, PlatSpoolerSubmitJob("Busy printer", "queued.txt", "alice"));
    handles_ = PlatRegistryOpenHandles();
    SweepChildren("DeletePort, jobs queued", "refused", [&]() -> std::string {
        BOOL result = DeletePort(NULL, owner_, (LPSTR) "DEL:");
        EndFaults();
        std::string wrong = Consistent("DEL:");
        if (!wrong.empty())
            return wrong;
        if (result || !Listed("DEL:"))
            return "KNOWN (issue 11): deleted under a queued job";
        return "refused";
    }, kStoreFailuresReported);
}

} // namespace
