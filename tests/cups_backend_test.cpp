/*
 * ovnbr as a CUPS backend, under a private CUPS scheduler per test: raw
 * queues on ovnbr ports print to the loopback printer of `ovnbr receive`;
 * the monitor's retry texts show in lpstat; a cancel reaches the monitor
 * as a deletion; a job the monitor holds goes back to CUPS held; two
 * queues share a port; lpinfo lists the ports.  The backend's refusals run
 * it directly, as CUPS would, without a scheduler.
 *
 * The scheduler runs the backend in processes of its own, out of reach of
 * the test's virtual clock: the waits here are the monitor's own first
 * retry pause (3 s) and its once-a-second poll of the job, watched through
 * lpstat and the files, never fixed sleeps.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cups_scheduler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/* Waits up to `seconds` for `done`, checking every 50 ms: most checks run
 * lpstat, which the scheduler has to answer. */
bool WaitFor(const std::function<bool()> &done, double seconds)
{
    return WaitUntil(done, seconds, 0.05);
}

class CupsBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-cups");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/machine";
        inbox_ = dir_ + "/inbox";
    }
    void TearDown() override
    {
        receiver_.reset();
        cups_.reset();
        RemoveTree(dir_);
    }

    ProcessResult Ovnbr(std::vector<std::string> args)
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root_});
        return RunProcess(args);
    }

    /* The scheduler with the backend installed for root_; false (and a
     * reason for GTEST_SKIP) where it cannot run. */
    bool StartScheduler()
    {
        reason_ = CupsScheduler::Unavailable();
        if (!reason_.empty())
            return false;
        if (Ovnbr({"install"}).status != 0) {
            reason_ = "ovnbr install failed";
            return false;
        }
        cups_.reset(new CupsScheduler);
        std::string error;
        if (!cups_->Start(root_, &error)) {
            ADD_FAILURE() << error;
            reason_ = error;
            return false;
        }
        return true;
    }

    void StartReceiver()
    {
        receiver_.reset(new BackgroundProcess({ProgramPath(), "receive", "--dir", inbox_}));
        ASSERT_TRUE(WaitForOutput(*receiver_, "receiving on", 10)) << receiver_->Output();
    }

    void AddPort(const std::string &name, const std::string &address, const char *protocol)
    {
        ProcessResult r = Ovnbr({"port", "add", name, "--address", address, protocol});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void AddQueue(const std::string &queue, const std::string &uri)
    {
        ProcessResult r = cups_->Tool("lpadmin", {"-p", queue, "-E", "-v", uri});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* lp; the CUPS job id. */
    int Print(const std::vector<std::string> &args)
    {
        ProcessResult r = cups_->Tool("lp", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return JobIdOf(r.out);
    }

    std::string WriteDocument(const std::string &name, size_t size, char salt)
    {
        std::string text;
        for (size_t i = 0; text.size() < size; i++)
            text += std::string("block ") + salt + std::to_string(i) + " \x01\x02\xff\x00 end\n";
        text.resize(size);
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        return text;
    }

    std::string DocumentPath(const std::string &name) const { return dir_ + "/" + name; }

    /* Every received job: its data file's bytes, and its control file. */
    struct Received {
        std::string data, control;
    };
    std::vector<Received> Inbox() const
    {
        std::vector<Received> jobs;
        for (int job = 1; job < 100; job++) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "/%04d", job);
            if (!IsDirectory(inbox_ + folder))
                break;
            Received r;
            for (const std::string &name : ListDir(inbox_ + folder)) {
                std::string path = inbox_ + folder + "/" + name;
                if (name.rfind("df", 0) == 0 || name == "raw")
                    r.data = ReadWholeFile(path);
                else if (name.rfind("cf", 0) == 0)
                    r.control = ReadWholeFile(path);
            }
            jobs.push_back(r);
        }
        return jobs;
    }

    /* The inbox once it holds `count` jobs (or after 10 s): the receiver
     * stores an LPD job when its connection ends, which may come after
     * CUPS has logged the job completed. */
    std::vector<Received> InboxOf(size_t count) const
    {
        WaitFor([&] { return Inbox().size() >= count; }, 10);
        return Inbox();
    }

    /* Files left in the machine's spool directory (the monitor's temporary
     * job files), but for `except`. */
    std::vector<std::string> SpoolFiles(const std::string &except = "") const
    {
        std::vector<std::string> names;
        for (const std::string &name : ListDir(root_ + "/drives/c/WINDOWS/Spool/Printers"))
            if (name != except)
                names.push_back(name);
        return names;
    }

    bool LogSays(int jobId, const std::string &what) const
    {
        return cups_->ErrorLog().find("[Job " + std::to_string(jobId) + "] " + what) !=
               std::string::npos;
    }

    std::string Lpstat(const std::vector<std::string> &args) const
    {
        return cups_->Tool("lpstat", args).out;
    }

    std::string dir_, root_, inbox_, reason_;
    std::unique_ptr<CupsScheduler> cups_;
    std::unique_ptr<BackgroundProcess> receiver_;
};

} // namespace

TEST_F(CupsBackend, EachProtocolPrintsByteIdenticalThroughARawQueue)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartReceiver();
    AddPort("LPR:", "127.0.0.1:lp", "--lpr");
    AddPort("STREAM:", "127.0.0.1:lp", "--lpr-stream");
    AddPort("RAW:", "127.0.0.1", "--raw");
    AddQueue("counted", "ovnbr:/LPR:");
    AddQueue("streamed", "ovnbr:/STREAM:");
    AddQueue("raw", "ovnbr:/RAW:");
    std::string doc = WriteDocument("doc.bin", 200 * 1024 + 13, 'a');

    /* One queue at a time, so that the inbox's numbering follows the list. */
    struct Case {
        const char *queue;
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {"counted", {"-t", "Quarterly report"}, doc},
        {"streamed", {"-t", "streamed job"}, doc},
        {"raw", {"-t", "raw job"}, doc},
        /* Copies of a file: the job carries the file that many times. */
        {"counted", {"-t", "two copies", "-n", "2"}, doc + doc},
    };
    size_t done = 0;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-d", c.queue, "-U", "alice"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(DocumentPath("doc.bin"));
        int id = Print(args);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(WaitFor([&] { return LogSays(id, "Job completed."); }, 60))
            << c.queue << "\n" << Lpstat({"-l", "-o"});
        std::vector<Received> jobs = InboxOf(++done);
        ASSERT_EQ(jobs.size(), done) << c.queue;
        EXPECT_TRUE(jobs.back().data == c.expected)
            << c.queue << ": " << jobs.back().data.size() << " bytes, expected "
            << c.expected.size();
    }
    /* The CUPS job's user and title reach the control file as the
     * spooler's would: P the user, J and N the title. */
    std::vector<Received> jobs = Inbox();
    EXPECT_NE(jobs[0].control.find("\nPalice\n"), std::string::npos) << jobs[0].control;
    EXPECT_NE(jobs[0].control.find("\nJQuarterly report\n"), std::string::npos)
        << jobs[0].control;
    EXPECT_NE(jobs[0].control.find("\nNQuarterly report\n"), std::string::npos)
        << jobs[0].control;
    EXPECT_NE(jobs[1].control.find("\nJstreamed job\n"), std::string::npos) << jobs[1].control;
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_NE(cups_->ErrorLog().find("Delivered 204813 bytes through RAW:"), std::string::npos);
}

TEST_F(CupsBackend, ARefusingServerShowsTheRetryTextsAndDeliversOnceItAccepts)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    AddPort("OFFICE:", "127.0.0.1:lp", "--lpr");
    AddQueue("office", "ovnbr:/OFFICE:");
    std::string doc = WriteDocument("report.ps", 50000, 'r');
    int id = Print({"-d", "office", DocumentPath("report.ps")});
    ASSERT_GT(id, 0);

    /* Nothing listens on port 515 yet: the monitor retries, and says so. */
    std::string during;
    ASSERT_TRUE(WaitFor(
        [&] {
            during = Lpstat({"-l", "-o"});
            return during.find("Status: Cannot print(Network Error)") != std::string::npos;
        },
        30))
        << during;
    std::string printer = Lpstat({"-l", "-p", "office"});
    EXPECT_NE(printer.find("offline-report"), std::string::npos) << printer;
    /* The CUPS job is a job of the machine's queue like any other. */
    ProcessResult listed = Ovnbr({"jobs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("OFFICE:"), std::string::npos) << listed.out;
    std::printf("ovnbr jobs during the retry:\n%s", listed.out.c_str());
    EXPECT_NE(listed.out.find("Cannot print(Network Error)"), std::string::npos) << listed.out;
    RecordProperty("lpstat_during_retry", during);
    std::printf("lpstat -l -o during the retry:\n%s", during.c_str());

    StartReceiver();
    ASSERT_TRUE(WaitFor([&] { return LogSays(id, "Job completed."); }, 60))
        << Lpstat({"-l", "-o"});
    std::vector<Received> jobs = InboxOf(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].data == doc);
    std::string log = cups_->ErrorLog();
    EXPECT_NE(log.find("STATE: +offline-report"), std::string::npos);
    EXPECT_NE(log.find("STATE: -offline-report"), std::string::npos) << "cleared when the job went";
    printer = Lpstat({"-l", "-p", "office"});
    EXPECT_EQ(printer.find("offline-report"), std::string::npos) << printer;
    EXPECT_TRUE(SpoolFiles().empty());
}

/* A cancel in CUPS ends the backend within about a second and takes the
 * job's temporary files with it, whatever the monitor was doing: waiting
 * to try again, or waiting for a server that took the connection and
 * never answers. */
TEST_F(CupsBackend, CancelEndsTheBackendAndLeavesNoFiles)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    AddPort("OFFICE:", "127.0.0.1:lp", "--lpr");
    AddQueue("office", "ovnbr:/OFFICE:");
    struct Case {
        const char *why;
        bool silentServer;
        size_t size;
    } cases[] = {
        {"during the retry wait", false, 50000},
        {"while the server is silent", true, 2000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedPeer silent(515);
        if (c.silentServer) {
            silent.Default().Lpd(ScriptedPeer::LpdOptions{-1, 0}); /* never acknowledges */
            std::string error;
            ASSERT_TRUE(silent.Start(&error)) << error;
        }
        WriteDocument("report.ps", c.size, 'c');
        int id = Print({"-d", "office", DocumentPath("report.ps")});
        ASSERT_GT(id, 0);
        if (c.silentServer) {
            ASSERT_TRUE(silent.WaitConnections(1, 30000));
            ASSERT_TRUE(WaitFor(
                [&] {
                    for (const std::string &event : silent.Events())
                        if (event.rfind("lpd 0 job", 0) == 0)
                            return true;
                    return false;
                },
                30))
                << "the receive-job command arrives";
        } else {
            ASSERT_TRUE(WaitFor([&] { return Lpstat({"-l", "-o"}).find(
                                                 "Cannot print(Network Error)") !=
                                             std::string::npos; },
                                30));
        }
        int backend = cups_->BackendPid(id);
        ASSERT_GT(backend, 0) << cups_->ErrorLog();
        EXPECT_FALSE(SpoolFiles().empty()) << "the job's data file waits in the spool directory";

        auto start = std::chrono::steady_clock::now();
        ProcessResult r = cups_->Tool("cancel", {std::to_string(id)});
        ASSERT_EQ(r.status, 0) << r.err;
        /* cupsd reaps its backend; the pid is gone once it has ended. */
        ASSERT_TRUE(WaitFor([&] { return kill(backend, 0) != 0; }, 10));
        double took = Seconds(start);
        EXPECT_LT(took, 2.5) << "the monitor polls the job once a second";
        std::printf("%s: backend ended %.2f s after cancel\n", c.why, took);
        EXPECT_EQ(std::vector<std::string>(), SpoolFiles());
        EXPECT_TRUE(Lpstat({"-o"}).empty());
        EXPECT_TRUE(LogSays(id, "Deleted: ")) << cups_->ErrorLog();
    }
}

TEST_F(CupsBackend, AJobTheMonitorHoldsIsHeldInCupsAndPrintsWhenReleased)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartReceiver();
    AddPort("OFFICE:", "127.0.0.1:lp", "--lpr");
    AddQueue("office", "ovnbr:/OFFICE:");
    std::string doc = WriteDocument("report.ps", 30000, 'h');
    /* The first job of the machine takes job number 000: a folder in the
     * way of its control file is a spool error, which the monitor holds
     * for the user. */
    std::string blocker = root_ + "/drives/c/WINDOWS/Spool/Printers/OVNBR000.ctf";
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    int id = Print({"-d", "office", DocumentPath("report.ps")});
    ASSERT_GT(id, 0);
    std::string held;
    ASSERT_TRUE(WaitFor(
        [&] {
            held = Lpstat({"-l", "-o"});
            return LogSays(id, "Backend returned status 3 (hold job)") ||
                   held.find("held") != std::string::npos;
        },
        30))
        << held << cups_->ErrorLog();
    std::string log = cups_->ErrorLog();
    EXPECT_NE(log.find("Cannot print(Spool Error)"), std::string::npos);
    EXPECT_NE(log.find("lp -i " + std::to_string(id) + " -H resume"), std::string::npos);
    EXPECT_TRUE(SpoolFiles("OVNBR000.ctf").empty()) << "this run's files are gone";
    EXPECT_TRUE(Inbox().empty());
    ASSERT_TRUE(WaitFor([&] { return Lpstat({"-l", "-o"}).find("office-") != std::string::npos; },
                        5));

    /* Released, the job runs again from the start, now with number 001. */
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    ProcessResult r = cups_->Tool("lp", {"-i", std::to_string(id), "-H", "resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WaitFor([&] { return LogSays(id, "Job completed."); }, 60))
        << Lpstat({"-l", "-o"}) << cups_->ErrorLog();
    std::vector<Received> jobs = InboxOf(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].data == doc);
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(CupsBackend, TwoQueuesOnOnePortPrintAtOnceWithoutLosingAJob)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartReceiver();
    AddPort("SHARED:", "127.0.0.1:lp", "--lpr");
    AddQueue("first", "ovnbr:/SHARED:");
    AddQueue("second", "ovnbr:/SHARED:");
    std::vector<std::string> docs;
    std::vector<int> ids;
    for (int i = 0; i < 6; i++) {
        std::string name = "doc" + std::to_string(i);
        docs.push_back(WriteDocument(name, 40000 + 1000 * i, (char)('0' + i)));
        ids.push_back(Print({"-d", i % 2 ? "second" : "first", DocumentPath(name)}));
    }
    for (int id : ids)
        ASSERT_TRUE(WaitFor([&] { return LogSays(id, "Job completed."); }, 90))
            << "job " << id << "\n" << Lpstat({"-l", "-o"});
    std::vector<Received> jobs = InboxOf(docs.size());
    ASSERT_EQ(jobs.size(), docs.size());
    std::vector<std::string> got;
    for (const Received &j : jobs)
        got.push_back(j.data);
    std::sort(got.begin(), got.end());
    std::sort(docs.begin(), docs.end());
    EXPECT_TRUE(got == docs) << "every job arrived once, whole";
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(CupsBackend, DiscoveryListsEveryPort)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    AddPort("OFFICE:", "192.0.2.7:lp", "--lpr");
    AddPort("FRONT DESK", "10.1.2.3", "--raw");
    ProcessResult r = cups_->Tool("lpinfo", {"-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("network ovnbr:/OFFICE:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("network ovnbr:/FRONT%20DESK\n"), std::string::npos) << r.out;

    /* The listed URI names the port: a queue made from it prints there. */
    StartReceiver();
    ProcessResult config = Ovnbr({"port", "config", "FRONT DESK", "--address", "127.0.0.1"});
    ASSERT_EQ(config.status, 0) << config.err;
    AddQueue("desk", "ovnbr:/FRONT%20DESK");
    std::string doc = WriteDocument("d.txt", 1000, 'd');
    int id = Print({"-d", "desk", DocumentPath("d.txt")});
    ASSERT_TRUE(WaitFor([&] { return LogSays(id, "Job completed."); }, 30)) << cups_->ErrorLog();
    std::vector<Received> jobs = InboxOf(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].data == doc);
}

/* The backend run as CUPS runs it, without a scheduler, on a job it can
 * send: a document on standard input goes once whatever the copies (it
 * cannot be read again), and CUPS's cancel (SIGTERM) deletes the job and
 * ends the backend as failed, never as delivered. */
TEST_F(CupsBackend, StandardInputGoesOnceAndATerminatedJobEndsAsFailed)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    StartReceiver();
    AddPort("OFFICE:", "127.0.0.1:lp", "--lpr");
    AddPort("DEAD:", "127.0.0.3:lp", "--lpr"); /* nothing listens there */
    std::string doc = WriteDocument("in.txt", 5000, 's');

    setenv("DEVICE_URI", "ovnbr:/OFFICE:", 1);
    ProcessResult r = RunProcess(
        {ProgramPath(), "--root", root_, "cups", "backend", "7", "bob", "piped", "2", ""}, doc,
        60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(WaitFor([&] { return Inbox().size() == 1 && Inbox()[0].data == doc; }, 10))
        << Inbox().size() << " jobs received";

    setenv("DEVICE_URI", "ovnbr:/DEAD:", 1);
    BackgroundProcess backend({ProgramPath(), "--root", root_, "cups", "backend", "8", "bob",
                               "doomed", "1", "", DocumentPath("in.txt")});
    unsetenv("DEVICE_URI");
    ASSERT_TRUE(WaitForOutput(backend, "INFO: Cannot print(Network Error)", 30))
        << backend.Output();
    /* The backend's process owns its job in the machine's queue. */
    ProcessResult jobs = Ovnbr({"jobs", "--json"});
    size_t at = jobs.out.find("\"pid\": ");
    ASSERT_NE(at, std::string::npos) << jobs.out;
    pid_t pid = (pid_t)std::atol(jobs.out.c_str() + at + 7);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(backend.Wait(30), 1) << "CUPS_BACKEND_FAILED\n" << backend.Output();
    EXPECT_NE(backend.Output().find("INFO: Deleted: "), std::string::npos) << backend.Output();
    EXPECT_EQ(backend.Output().find("Delivered"), std::string::npos) << backend.Output();
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_EQ(Inbox().size(), 1u);
}

/* Discovery as cups-deviced reads it: whatever the pipe holds when the
 * reader looks, and no more once it has seen the backend end.  A reader
 * that is slow to come back (a busy machine) must still get every port:
 * the backend ends only once its lines have been read. */
TEST(CupsBackendDiscovery, ASlowReaderGetsEveryLineBeforeTheBackendEnds)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    std::string dir = MakeTempDir("ovnbr-discovery");
    std::string root = dir + "/machine";
    const char *names[] = {"OFFICE:", "FRONT DESK", "THIRD"};
    for (const char *name : names)
        ASSERT_EQ(RunProcess({ProgramPath(), "--root", root, "port", "add", name, "--address",
                              "10.1.2.3"})
                      .status,
                  0);
    for (int round = 0; round < 20; round++) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(ProgramPath().c_str(), ProgramPath().c_str(), "--root", root.c_str(), "cups",
                  "backend", (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        close(out[1]);
        std::string got;
        bool ended = false, unreadAtTheEnd = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            int unread = 0;
            if (ioctl(out[0], FIONREAD, &unread) == 0 && unread > 0) {
                std::vector<char> block((size_t)unread);
                ssize_t n = read(out[0], block.data(), block.size());
                if (n > 0)
                    got.append(block.data(), (size_t)n);
                /* Busy elsewhere before it looks again. */
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                unreadAtTheEnd = ioctl(out[0], FIONREAD, &unread) == 0 && unread > 0;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(out[0]);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(ended) << "round " << round;
        EXPECT_FALSE(unreadAtTheEnd) << "round " << round << ": lines left in the pipe\n" << got;
        for (const char *name : {"ovnbr:/OFFICE:", "ovnbr:/FRONT%20DESK", "ovnbr:/THIRD"})
            EXPECT_NE(got.find(std::string("network ") + name + " "), std::string::npos)
                << "round " << round << "\n" << got;
    }
    RemoveTree(dir);
}

/* The backend run directly on a job file that is a pipe, with copies: the
 * pipe is read once (into a private file of CUPS's temporary folder, which
 * has no name there and so outlives no run) and every copy arrives; and an
 * empty job ends as nothing to print, not as a job the monitor gave up on. */
TEST_F(CupsBackend, APipeGivesEveryCopyAndAnEmptyJobIsNothingToPrint)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    if (!HasPrivateNetwork())
        GTEST_SKIP() << "needs root: a private network for the loopback printer";
    StartReceiver();
    AddPort("LPR:", "127.0.0.1:lp", "--lpr");
    AddPort("RAW:", "127.0.0.1", "--raw");
    std::string doc = WriteDocument("doc.bin", 70 * 1024 + 5, 'p');
    std::string fifo = dir_ + "/job.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string tmp = dir_ + "/cups-tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const char *oldTmp = std::getenv("TMPDIR");
    std::string keptTmp = oldTmp != nullptr ? oldTmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const char *port : {"LPR:", "RAW:"}) {
        SCOPED_TRACE(port);
        setenv("DEVICE_URI", (std::string("ovnbr:/") + port).c_str(), 1);
        /* The writer runs beside the backend: a pipe holds less than the job. */
        BackgroundProcess writer({"/bin/sh", "-c", "cat '" + DocumentPath("doc.bin") + "' > '" +
                                                       fifo + "'"});
        ProcessResult r = Ovnbr({"cups", "backend", "7", "bob", "t", "3", "", fifo});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Received> jobs = Inbox();
        ASSERT_FALSE(jobs.empty()) << r.err;
        EXPECT_TRUE(jobs.back().data == doc + doc + doc)
            << jobs.back().data.size() << " bytes, expected 3 x " << doc.size();
        EXPECT_EQ(ListDirWithHidden(tmp), std::vector<std::string>{});
    }
    if (oldTmp != nullptr)
        setenv("TMPDIR", keptTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    size_t before = Inbox().size();
    std::string empty = DocumentPath("empty");
    ASSERT_TRUE(WriteWholeFile(empty, ""));
    setenv("DEVICE_URI", "ovnbr:/LPR:", 1);
    ProcessResult r = Ovnbr({"cups", "backend", "8", "bob", "t", "1", "", empty});
    unsetenv("DEVICE_URI");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO: Nothing to print: the job is empty"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("gave up"), std::string::npos) << r.err;
    EXPECT_EQ(Inbox().size(), before);
    EXPECT_TRUE(SpoolFiles().empty());
}

/* The backend run as CUPS runs it, without a scheduler: what it refuses,
 * the message CUPS logs, the exit code that tells CUPS what to do, and
 * nothing left behind. */
TEST(CupsBackendRefusals, ClearMessageFittingExitCodeNothingLeftBehind)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    std::string dir = MakeTempDir("ovnbr-cups-refusal");
    std::string root = dir + "/machine", doc = dir + "/doc.txt";
    ASSERT_TRUE(WriteWholeFile(doc, "hello\n"));
    ASSERT_EQ(RunProcess({ProgramPath(), "--root", root, "port", "add", "OFFICE:", "--address",
                          "127.0.0.1:lp"})
                  .status,
              0);
    struct Case {
        const char *what, *uri;
        std::string root;
        std::vector<std::string> args;
        int status; /* CUPS_BACKEND_* */
        std::string message;
    } cases[] = {
        {"no such port", "ovnbr:/NOPE", root, {"7", "bob", "t", "1", "", doc}, 4,
         "ERROR: there is no ovnbr port named NOPE"},
        {"missing machine root", "ovnbr:/OFFICE:", dir + "/none", {"7", "bob", "t", "1", "", doc},
         4, "ERROR: the ovnbr machine " + dir + "/none does not exist"},
        {"unreadable job file", "ovnbr:/OFFICE:", root,
         {"7", "bob", "t", "1", "", dir + "/missing"}, 1, "ERROR: cannot read the job file"},
        {"URI without a port", "ovnbr:/", root, {"7", "bob", "t", "1", "", doc}, 4,
         "ERROR: bad device URI ovnbr:/"},
        {"URI with a host", "ovnbr://host/OFFICE:", root, {"7", "bob", "t", "1", "", doc}, 4,
         "expected ovnbr:/PORTNAME"},
        {"wrong argument count", "ovnbr:/OFFICE:", root, {"7", "bob"}, 1, "Usage: ovnbr job-id"},
        /* Set but bad: the message names the fault, not a missing URI. */
        {"scheme in capitals", "OVNBR:/OFFICE:", root, {"7", "bob", "t", "1", "", doc}, 4,
         "ERROR: bad device URI OVNBR:/OFFICE:: the scheme is written 'OVNBR'"},
        {"a space in the name", "ovnbr:/A B:", root, {"7", "bob", "t", "1", "", doc}, 4,
         "ERROR: bad device URI ovnbr:/A B:: it holds a space; write it as %20"},
        {"a broken escape", "ovnbr:/LOCAL%zz", root, {"7", "bob", "t", "1", "", doc}, 4,
         "ERROR: bad device URI ovnbr:/LOCAL%zz: '%zz' is not an escape"},
    };
    for (const Case &c : cases) {
        setenv("DEVICE_URI", c.uri, 1);
        std::vector<std::string> argv = {ProgramPath(), "--root", c.root, "cups", "backend"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = RunProcess(argv, "", 30);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    unsetenv("DEVICE_URI");
    struct stat info;
    EXPECT_NE(stat((dir + "/none").c_str(), &info), 0) << "a missing root is not created";
    std::string spool = root + "/drives/c/WINDOWS/Spool/Printers";
    ASSERT_TRUE(IsDirectory(spool));
    EXPECT_EQ(ListDir(spool).size(), 0u);
    EXPECT_NE(stat((root + "/ports").c_str(), &info), 0) << "no lock file for a port that is not";
    /* Without a device URI it cannot tell which port. */
    ProcessResult r = RunProcess(
        {ProgramPath(), "--root", root, "cups", "backend", "7", "bob", "t", "1", "", doc});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: no ovnbr device URI"), std::string::npos) << r.err;
    RemoveTree(dir);
}

/* install writes a script CUPS runs as root (root's, mode 0700) that runs
 * this build on the chosen machine; uninstall removes only that script. */
TEST(CupsBackendInstall, InstallsARootOnlyScriptAndUninstallsOnlyItsOwn)
{
    if (!IsRoot())
        GTEST_SKIP() << "installing the backend needs root";
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    std::string dir = MakeTempDir("ovnbr-cups-install");
    std::string root = dir + "/my machine", backends = dir + "/backend";
    ASSERT_EQ(mkdir(backends.c_str(), 0755), 0);
    ProcessResult r = RunProcess(
        {ProgramPath(), "--root", root, "cups", "install", "--backend-dir", backends});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string script = backends + "/ovnbr";
    struct stat info;
    ASSERT_EQ(stat(script.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(stat((root + "/registry.reg").c_str(), &info), 0) << "the machine is set up";
    ASSERT_EQ(RunProcess({ProgramPath(), "--root", root, "port", "add", "P1", "--address",
                          "10.0.0.1"})
                  .status,
              0);
    /* Run as CUPS runs it for discovery: no arguments. */
    r = RunProcess({script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "network ovnbr:/P1 \"Unknown\" \"ovnbr port P1 (LPD to 10.0.0.1)\" \"\" \"\"\n");

    r = RunProcess({ProgramPath(), "cups", "uninstall", "--backend-dir", backends});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(stat(script.c_str(), &info), 0);
    ASSERT_TRUE(WriteWholeFile(script, "#!/bin/sh\necho someone else's\n"));
    r = RunProcess({ProgramPath(), "cups", "uninstall", "--backend-dir", backends});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not ovnbr's backend; left alone"), std::string::npos) << r.err;
    r = RunProcess({ProgramPath(), "--root", root, "cups", "install", "--backend-dir", backends});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadWholeFile(script), "#!/bin/sh\necho someone else's\n");
    RemoveTree(dir);
}
