/*
 * `ovnbr gateway` with real parts: our own CLI prints through counted,
 * streamed and raw ports to the gateway, which submits to a queue of a
 * private CUPS scheduler; the queue's device keeps each job's bytes.
 * Refusals (a queue rejecting jobs or stopped, an unknown queue, the scheduler
 * stopped, a client outside the allowed networks) leave the job with the
 * sender, which delivers it once CUPS takes it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"

#include "tests/cups_scheduler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/process.h"

namespace {

/* A device that keeps each job: its bytes in job-ID, and the user, title
 * and document format CUPS gave the backend in job-ID.info. */
const char kCaptureBackend[] =
    "#!/bin/sh\n"
    "[ $# -eq 0 ] && exit 0\n"
    "out=${DEVICE_URI#capture:}\n"
    "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$out/.job-$1\" || exit 1\n"
    "printf '%s\\n%s\\n%s\\n' \"$2\" \"$3\" \"$CONTENT_TYPE\" > \"$out/job-$1.info\"\n"
    "mv \"$out/.job-$1\" \"$out/job-$1\"\n";

/* An LPD relay on ADDRESS:515 to the gateway on 127.0.0.1:515, one
 * connection at a time, that can hold a sender still: its first connection
 * stops forwarding the sender's bytes after `holdAfter` of them, so that a
 * job is certainly half sent.  When the gateway's side ends, so does the
 * sender's. */
class HoldingRelay {
public:
    HoldingRelay(const std::string &address, unsigned long long holdAfter) : holdAfter_(holdAfter)
    {
        std::string error;
        listen_ = ListenTcp(address, 515, 8, &error);
        EXPECT_GE(listen_, 0) << error;
        if (pipe(stop_) != 0)
            ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { Run(); });
    }
    ~HoldingRelay()
    {
        if (write(stop_[1], "x", 1) != 1)
            ADD_FAILURE() << "cannot stop the relay";
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]})
            close(fd);
    }
    std::atomic<bool> holding{false};

private:
    void Run()
    {
        for (bool first = true;; first = false) {
            struct pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int gateway = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(515);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (gateway >= 0 && connect(gateway, (sockaddr *)&to, sizeof to) == 0)
                Forward(client, gateway, first ? holdAfter_ : 0);
            if (gateway >= 0)
                close(gateway);
            close(client);
        }
    }
    /* Until either side ends or the relay stops. */
    void Forward(int client, int gateway, unsigned long long holdAfter)
    {
        unsigned long long sent = 0;
        char buffer[16384];
        for (;;) {
            bool hold = holdAfter > 0 && sent >= holdAfter;
            holding.store(hold);
            struct pollfd fds[3] = {{gateway, POLLIN, 0}, {stop_[0], POLLIN, 0},
                                    {client, (short)(hold ? 0 : POLLIN), 0}};
            if (poll(fds, 3, -1) < 0 || fds[1].revents != 0)
                break;
            if (fds[0].revents != 0) {
                ssize_t n = recv(gateway, buffer, sizeof buffer, 0);
                if (n <= 0 || send(client, buffer, (size_t)n, MSG_NOSIGNAL) != n)
                    break;
            }
            if (fds[2].revents != 0) {
                ssize_t n = recv(client, buffer, hold ? 0 : sizeof buffer, 0);
                if (n <= 0 || send(gateway, buffer, (size_t)n, MSG_NOSIGNAL) != n)
                    break;
                sent += (unsigned long long)n;
            }
        }
        holding.store(false);
    }

    unsigned long long holdAfter_;
    int listen_ = -1, stop_[2] = {-1, -1};
    std::thread thread_;
};

/* A network namespace of the test's own, joined to the test's by a veth
 * pair: the test's side has 10.77.0.1/24 and 10.88.0.1/24, the other side
 * 10.77.0.2/24 and 10.88.0.2/24, so that a client there reaches each of the
 * test's addresses from its own address on that network. */
class ClientNamespace {
public:
    ClientNamespace() : name_("ovnbr-gw-" + std::to_string(getpid())) {}
    ~ClientNamespace()
    {
        if (made_)
            RunProcess({kIp, "netns", "del", name_});
    }
    /* "" when made, else why not. */
    std::string Make()
    {
        if (!IsExecutable(kIp))
            return std::string(kIp) + " is missing (Debian package iproute2)";
        ProcessResult r = RunProcess({kIp, "netns", "add", name_});
        if (r.status != 0)
            return "cannot make a network namespace: " + r.err;
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", "ovnbr-gw0", "type", "veth", "peer", "name", "ovnbr-gw1", "netns", name_},
            {"addr", "add", "10.77.0.1/24", "dev", "ovnbr-gw0"},
            {"addr", "add", "10.88.0.1/24", "dev", "ovnbr-gw0"},
            {"link", "set", "ovnbr-gw0", "up"},
            {"-n", name_, "addr", "add", "10.77.0.2/24", "dev", "ovnbr-gw1"},
            {"-n", name_, "addr", "add", "10.88.0.2/24", "dev", "ovnbr-gw1"},
            {"-n", name_, "link", "set", "ovnbr-gw1", "up"},
            {"-n", name_, "link", "set", "lo", "up"},
        };
        for (const std::vector<std::string> &step : steps) {
            std::vector<std::string> argv = {kIp};
            argv.insert(argv.end(), step.begin(), step.end());
            r = RunProcess(argv);
            if (r.status != 0)
                return "ip " + step[0] + " " + step[1] + ": " + r.err;
        }
        return "";
    }
    /* `argv` run inside the namespace. */
    std::vector<std::string> Inside(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all = {kIp, "netns", "exec", name_};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

private:
    static constexpr const char *kIp = "/usr/sbin/ip";
    std::string name_;
    bool made_ = false;
};

class Gateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-gateway");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/machine";
        out_ = dir_ + "/device";
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", ""));
    }
    void TearDown() override
    {
        gateway_.reset();
        cups_.reset();
        RemoveTree(dir_);
    }

    ProcessResult Ovnbr(std::vector<std::string> args, double seconds = 60)
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root_});
        return RunProcess(args, "", seconds);
    }

    /* The scheduler with queue "office" on the capture device; false (and
     * a reason for GTEST_SKIP) where it cannot run. */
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
        std::string backend = cups_->BackendDir() + "/capture";
        if (!WriteWholeFile(backend, kCaptureBackend) || chmod(backend.c_str(), 0700) != 0) {
            reason_ = "cannot install the capture backend";
            ADD_FAILURE() << reason_;
            return false;
        }
        ProcessResult r = cups_->Tool("lpadmin", {"-p", "office", "-E", "-v", "capture:" + out_});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    }

    void StartGateway(std::vector<std::string> args)
    {
        args.insert(args.begin(), {ProgramPath(), "gateway", "--config", dir_ + "/gateway.conf"});
        gateway_.reset(new BackgroundProcess(args));
        ASSERT_TRUE(WaitForOutput(*gateway_, "gateway listening", 10)) << gateway_->Output();
    }

    void AddPort(const std::string &name, const std::string &address,
                 const std::vector<std::string> &protocol)
    {
        std::vector<std::string> args = {"port", "add", name, "--address", address};
        args.insert(args.end(), protocol.begin(), protocol.end());
        ProcessResult r = Ovnbr(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* The captured jobs' bytes, each job once. */
    std::multiset<std::string> CapturedJobs()
    {
        std::multiset<std::string> jobs;
        for (const std::string &name : ListDir(out_))
            if (name.rfind("job-", 0) == 0 && name.find('.') == std::string::npos)
                jobs.insert(ReadWholeFile(out_ + "/" + name));
        return jobs;
    }

    std::unique_ptr<BackgroundProcess> PrintInBackground(const std::string &port,
                                                         const std::string &file)
    {
        return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(
            {ProgramPath(), "--root", root_, "print", port, file, "--quiet"}));
    }

    /* The bytes the device kept for CUPS job `id`, once it has them. */
    std::string Captured(int id, double seconds = 30)
    {
        std::string path = out_ + "/job-" + std::to_string(id);
        WaitUntil([&] { return IsRegularFile(path); }, seconds, 0.05);
        return ReadWholeFile(path);
    }

    bool GatewaySays(const std::string &text, double seconds = 30)
    {
        return WaitForOutput(*gateway_, text, seconds);
    }

    static bool IsRegularFile(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::string dir_, root_, out_, reason_;
    std::unique_ptr<CupsScheduler> cups_;
    std::unique_ptr<BackgroundProcess> gateway_;
};

} // namespace

TEST_F(Gateway, CountedStreamedAndRawJobsArriveByteIdenticalAtTheQueue)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    /* The LPD queue "lp" means "office" (the configuration's map); the
     * streamed port names the CUPS queue itself. */
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "queue lp=office\nraw 9100=office\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("LPR:", "127.0.0.1:lp", {"--lpr"});
    AddPort("STREAM:", "127.0.0.1:office", {"--lpr-stream"});
    AddPort("RAW:", "127.0.0.1", {"--raw"});
    std::string doc = WriteDocumentLines(dir_ + "/doc.ps", 1, 300 * 1024 + 17);
    struct Case {
        const char *port;
        const char *title;
    } cases[] = {{"LPR:", "Quarterly r\xe9sum\xe9"}, {"STREAM:", "streamed report"}, {"RAW:", ""}};
    int id = 0;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"print", c.port, dir_ + "/doc.ps", "--quiet"};
        if (c.title[0] != '\0')
            args.insert(args.end(), {"--title", c.title});
        ProcessResult r = Ovnbr(args);
        ASSERT_EQ(r.status, 0) << c.port << ": " << r.out << r.err << gateway_->Output();
        std::string got = Captured(++id);
        EXPECT_TRUE(got == doc) << c.port << ": " << got.size() << " bytes, expected "
                                << doc.size() << "\n" << gateway_->Output();
        std::string info = ReadWholeFile(out_ + "/job-" + std::to_string(id) + ".info");
        /* The PC's Windows-1252 title reaches CUPS as UTF-8. */
        std::string title = c.port == std::string("LPR:") ? "Quarterly r\xc3\xa9sum\xc3\xa9" : c.title;
        if (!title.empty()) {
            EXPECT_NE(info.find("\n" + title + "\n"), std::string::npos) << c.port << ": " << info;
        }
    }
    std::string log = gateway_->Output();
    std::printf("%s", log.c_str());
    EXPECT_NE(log.find("job 'Quarterly r"), std::string::npos);
    std::string bytes = "(" + std::to_string(doc.size()) + " bytes)";
    EXPECT_NE(log.find("from 127.0.0.1 " + bytes + " to queue lp"), std::string::npos) << log;
    EXPECT_NE(log.find("raw job from 127.0.0.1 " + bytes + " to queue office"),
              std::string::npos) << log;
}

TEST_F(Gateway, RefusalsLeaveTheJobWithTheSenderUntilCupsTakesIt)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartGateway({"--raw", "9100=office"});
    if (HasFatalFailure())
        return;
    AddPort("LPR:", "127.0.0.1:office", {"--lpr"});
    AddPort("RAW:", "127.0.0.1", {"--raw"});
    AddPort("NOSUCH:", "127.0.0.1:nosuch", {"--lpr"});
    std::string doc = WriteDocumentLines(dir_ + "/doc.ps", 2, 64 * 1024);

    /* A queue rejecting jobs: the counted job is refused at its command
     * and kept by the sender, which delivers it once the queue accepts.
     * A raw sender has no acknowledgement and counts its job as sent once
     * its bytes are in the network, so no raw job is taken to be refused:
     * the first, which finds the queue rejecting, is held unread and
     * closes the raw port; the next sender's connect is refused, and it
     * keeps the job until the port opens again. */
    ProcessResult r = cups_->Tool("cupsreject", {"office"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string small = WriteDocumentLines(dir_ + "/small.ps", 3, 4 * 1024);
    std::unique_ptr<BackgroundProcess> raw = PrintInBackground("RAW:", dir_ + "/small.ps");
    ASSERT_TRUE(GatewaySays("holding a raw job for queue office from 127.0.0.1 unread: CUPS "
                            "queue office is not accepting jobs"))
        << gateway_->Output();
    ASSERT_TRUE(GatewaySays("closed raw port 9100")) << gateway_->Output();
    /* Held: the sender has handed its bytes to the network and waits for
     * the end of the connection. */
    EXPECT_EQ(raw->Wait(0.2), -1) << raw->Output();
    std::unique_ptr<BackgroundProcess> kept = PrintInBackground("RAW:", dir_ + "/small.ps");
    std::unique_ptr<BackgroundProcess> lpd = PrintInBackground("LPR:", dir_ + "/doc.ps");
    ASSERT_TRUE(GatewaySays("refused a job for queue 'office' from 127.0.0.1")) << gateway_->Output();
    EXPECT_TRUE(GatewaySays("is not accepting jobs")) << gateway_->Output();
    EXPECT_EQ(kept->Wait(0.2), -1) << "the raw job was reported delivered";
    EXPECT_TRUE(ListDir(out_).empty());
    r = cups_->Tool("cupsaccept", {"office"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lpd->Wait(60), 0) << lpd->Output();
    EXPECT_EQ(raw->Wait(60), 0) << raw->Output() << gateway_->Output();
    EXPECT_EQ(kept->Wait(60), 0) << kept->Output() << gateway_->Output();
    EXPECT_TRUE(GatewaySays("opened raw port 9100 again")) << gateway_->Output();
    EXPECT_TRUE(WaitUntil([&] { return CapturedJobs().size() == 3; }, 30)) << gateway_->Output();
    EXPECT_EQ(CapturedJobs(), (std::multiset<std::string>{doc, small, small}));

    /* A stopped queue would take the job and let it wait: refused the
     * same way, with the command that starts it again; the raw job is
     * held before CUPS has a job for it. */
    r = cups_->Tool("cupsdisable", {"office"});
    ASSERT_EQ(r.status, 0) << r.err;
    raw = PrintInBackground("RAW:", dir_ + "/small.ps");
    ASSERT_TRUE(GatewaySays("holding a raw job for queue office from 127.0.0.1 unread: CUPS "
                            "queue office is stopped"))
        << gateway_->Output();
    lpd = PrintInBackground("LPR:", dir_ + "/doc.ps");
    ASSERT_TRUE(GatewaySays("refused a job for queue 'office' from 127.0.0.1: CUPS queue office "
                            "is stopped"))
        << gateway_->Output();
    EXPECT_TRUE(GatewaySays("(cupsenable office)")) << gateway_->Output();
    EXPECT_EQ(lpd->Wait(0.2), -1) << "the job was reported delivered";
    r = cups_->Tool("lpstat", {"-o", "office"});
    EXPECT_EQ(r.out, "") << "CUPS holds a job of the stopped queue";
    r = cups_->Tool("cupsenable", {"office"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lpd->Wait(60), 0) << lpd->Output();
    EXPECT_EQ(raw->Wait(60), 0) << raw->Output();
    EXPECT_TRUE(WaitUntil([&] { return CapturedJobs().size() == 5; }, 30)) << gateway_->Output();
    EXPECT_EQ(CapturedJobs(), (std::multiset<std::string>{doc, doc, small, small, small}));
    EXPECT_EQ(ListDir(out_).size(), 10u) << "the jobs and their .info files only";

    /* An unknown queue: refused with the RFC's refusal byte, and logged. */
    std::unique_ptr<BackgroundProcess> unknown = PrintInBackground("NOSUCH:", dir_ + "/doc.ps");
    EXPECT_TRUE(GatewaySays("refused a job for queue 'nosuch' from 127.0.0.1: no CUPS queue "
                            "named nosuch"))
        << gateway_->Output();
    unknown->Stop();

    /* The scheduler gone: refused, not acknowledged; delivered once it is
     * back. */
    cups_->Stop();
    std::unique_ptr<BackgroundProcess> down = PrintInBackground("LPR:", dir_ + "/doc.ps");
    EXPECT_TRUE(GatewaySays("does not answer")) << gateway_->Output();
    EXPECT_EQ(down->Wait(0.2), -1) << "the job was reported delivered";
    std::string error;
    ASSERT_TRUE(cups_->Restart(&error)) << error;
    EXPECT_EQ(down->Wait(60), 0) << down->Output() << gateway_->Output();
    EXPECT_TRUE(Captured(6) == doc);
    std::printf("%s", gateway_->Output().c_str());
}

TEST_F(Gateway, AClientOutsideTheAllowedNetworksIsClosedAndLogged)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartGateway({"--allow", "192.168.1.0/24"});
    if (HasFatalFailure())
        return;
    AddPort("LPR:", "127.0.0.1:office", {"--lpr"});
    WriteDocumentLines(dir_ + "/doc.ps", 3, 1024);
    std::unique_ptr<BackgroundProcess> print = PrintInBackground("LPR:", dir_ + "/doc.ps");
    EXPECT_TRUE(GatewaySays("refused a connection from 127.0.0.1 on port 515: not in the allowed "
                            "networks"))
        << gateway_->Output();
    print->Stop();
    EXPECT_TRUE(ListDir(out_).empty());
}

/* The gateway killed while it takes a job, and started again: every job a
 * sender was told is delivered is in CUPS once, whole; the job it was
 * taking, and one sent while it was down, stay with their senders, which
 * deliver them to the new gateway. */
TEST_F(Gateway, AKilledGatewayLosesNoAcknowledgedJob)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("LPR:", "127.0.0.1:office", {"--lpr"});
    AddPort("HELD:", "127.0.0.2:office", {"--lpr"});
    std::vector<std::string> docs;
    for (int n = 1; n <= 4; n++)
        docs.push_back(WriteDocumentLines(dir_ + "/doc" + std::to_string(n), n, 64 * 1024 + n));
    std::string big = WriteDocumentLines(dir_ + "/big", 9, 8 << 20);

    /* Two jobs delivered; then the big one held half sent, through the
     * relay, while a third is delivered beside it. */
    for (int n = 1; n <= 2; n++) {
        ProcessResult r = Ovnbr({"print", "LPR:", dir_ + "/doc" + std::to_string(n), "--quiet"});
        ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    }
    HoldingRelay relay("127.0.0.2", 1 << 20);
    std::unique_ptr<BackgroundProcess> held = PrintInBackground("HELD:", dir_ + "/big");
    ASSERT_TRUE(WaitUntil([&] { return relay.holding.load(); }, 60)) << held->Output();
    /* Its CUPS job is made (the gateway streams into it). */
    ASSERT_TRUE(WaitUntil([&] { return !cups_->Tool("lpstat", {"-o", "office"}).out.empty(); },
                          30, 0.1));
    std::unique_ptr<BackgroundProcess> beside = PrintInBackground("LPR:", dir_ + "/doc3");
    EXPECT_EQ(beside->Wait(60), 0) << beside->Output() << gateway_->Output();

    gateway_->Crash();
    std::unique_ptr<BackgroundProcess> down = PrintInBackground("LPR:", dir_ + "/doc4");
    EXPECT_EQ(held->Wait(0.2), -1) << "the half-sent job was reported delivered";
    EXPECT_EQ(down->Wait(0.2), -1) << "a job sent to no gateway was reported delivered";
    ASSERT_TRUE(WaitUntil([&] { return CapturedJobs().size() >= 3; }, 60, 0.1));
    std::multiset<std::string> before = CapturedJobs();
    EXPECT_EQ(before, std::multiset<std::string>(docs.begin(), docs.begin() + 3));

    StartGateway({});
    if (HasFatalFailure())
        return;
    EXPECT_EQ(held->Wait(120), 0) << held->Output() << gateway_->Output();
    EXPECT_EQ(down->Wait(120), 0) << down->Output() << gateway_->Output();
    std::multiset<std::string> expected(docs.begin(), docs.end());
    expected.insert(big);
    /* Both sent jobs printed; nothing of the half job did. */
    EXPECT_TRUE(WaitUntil([&] { return CapturedJobs().size() >= expected.size(); }, 60, 0.1))
        << cups_->Tool("lpstat", {"-W", "all", "-o"}).out;
    std::multiset<std::string> after = CapturedJobs();
    EXPECT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected) << "the device holds other jobs than the senders delivered";
    std::printf("%s", gateway_->Output().c_str());
}

/* A queue passed raw takes the job as application/vnd.cups-raw, which
 * no filter touches; another queue's job goes in to be typed (and so
 * filtered), here as PostScript. */
TEST_F(Gateway, APassRawQueueTakesItsJobsRawOthersAreTyped)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ProcessResult r = cups_->Tool("lpadmin", {"-p", "plotter", "-E", "-v", "capture:" + out_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "pass-raw plotter\nraw 9100=plotter\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("OFFICE:", "127.0.0.1:office", {"--lpr"});
    AddPort("PLOTTER:", "127.0.0.1:plotter", {"--lpr"});
    AddPort("RAW:", "127.0.0.1", {"--raw"});
    std::string doc = "%!PS-Adobe-3.0\n" + WriteDocumentLines(dir_ + "/lines", 5, 20 * 1024);
    ASSERT_TRUE(WriteWholeFile(dir_ + "/doc.ps", doc));
    struct Case {
        const char *port, *format;
    } cases[] = {{"OFFICE:", "application/postscript"},
                 {"PLOTTER:", "application/vnd.cups-raw"},
                 {"RAW:", "application/vnd.cups-raw"}};
    int id = 0;
    for (const Case &c : cases) {
        r = Ovnbr({"print", c.port, dir_ + "/doc.ps", "--quiet"});
        ASSERT_EQ(r.status, 0) << c.port << ": " << r.out << r.err << gateway_->Output();
        EXPECT_TRUE(Captured(++id) == doc) << c.port;
        std::string info = ReadWholeFile(out_ + "/job-" + std::to_string(id) + ".info");
        EXPECT_NE(info.find("\n" + std::string(c.format) + "\n"), std::string::npos)
            << c.port << ": " << info;
    }
}

/* Clients on another network than the gateway's loopback: one from an
 * allowed network prints; one from another network is closed at once and
 * logged with its address, and nothing of its job reaches CUPS. */
TEST_F(Gateway, OnlyClientsOfTheAllowedNetworksPrint)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ClientNamespace client;
    std::string why = client.Make();
    if (!why.empty())
        GTEST_SKIP() << why;
    StartGateway({"--bind", "10.77.0.1", "--bind", "10.88.0.1", "--allow", "10.77.0.0/24"});
    if (HasFatalFailure())
        return;
    AddPort("NEAR:", "10.77.0.1:office", {"--lpr"});
    AddPort("FAR:", "10.88.0.1:office", {"--lpr"});
    std::string doc = WriteDocumentLines(dir_ + "/doc", 6, 32 * 1024);
    ProcessResult r = RunProcess(
        client.Inside({ProgramPath(), "--root", root_, "print", "NEAR:", dir_ + "/doc", "--quiet"}),
        "", 90);
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(1) == doc);
    EXPECT_TRUE(GatewaySays("job 'doc' of root from 10.77.0.2 (")) << gateway_->Output();

    BackgroundProcess far(
        client.Inside({ProgramPath(), "--root", root_, "print", "FAR:", dir_ + "/doc", "--quiet"}));
    EXPECT_TRUE(GatewaySays("refused a connection from 10.88.0.2 on port 515: not in the allowed "
                            "networks"))
        << gateway_->Output();
    far.Stop();
    EXPECT_EQ(cups_->Tool("lpstat", {"-W", "all", "-o"}).out.find("office-2"), std::string::npos)
        << "CUPS has a job of the refused client";
    EXPECT_EQ(CapturedJobs().size(), 1u);
}

/* LPRng's lpq asks the gateway for a queue's jobs: it lists a job the
 * stopped CUPS queue holds, and says what holds it. */
TEST_F(Gateway, LprngLpqListsAJobTheCupsQueueHolds)
{
    if (!IsExecutable("/usr/bin/lpq"))
        GTEST_SKIP() << "/usr/bin/lpq is missing (Debian package lprng)";
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ProcessResult r = cups_->Tool("cupsdisable", {"office"});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteDocumentLines(dir_ + "/doc", 7, 4096);
    r = cups_->Tool("lp", {"-d", "office", "-t", "held report", dir_ + "/doc"});
    ASSERT_EQ(r.status, 0) << r.err;
    int id = JobIdOf(r.out);
    ASSERT_GT(id, 0) << r.out;
    StartGateway({});
    if (HasFatalFailure())
        return;
    /* lpq as root reads only the system's lpd.conf: one of the test's
     * own (an empty printcap) over it, in a mount namespace of lpq's. */
    ASSERT_TRUE(WriteWholeFile(dir_ + "/printcap", ""));
    ASSERT_TRUE(WriteWholeFile(dir_ + "/lpd.conf", "printcap_path=" + dir_ + "/printcap\n"
                                                   "unix_socket_path=off\n"));
    std::string number = std::to_string(id);
    struct Form {
        const char *option;
        std::string job; /* how the form shows the job's number */
    } forms[] = {{"-s", "       root       " + number + " "}, {"-l", "[job " + number + "]"}};
    for (const Form &f : forms) {
        const char *form = f.option;
        r = RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount --make-rprivate / && mount --bind " + dir_ +
                            "/lpd.conf /etc/lprng/lpd.conf && exec /usr/bin/lpq " + form +
                            " -Poffice@127.0.0.1"},
                       "", 30);
        std::printf("lpq %s:\n%s%s", form, r.out.c_str(), r.err.c_str());
        EXPECT_NE(r.out.find("held report"), std::string::npos) << form << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(f.job), std::string::npos) << form << ": " << r.out;
        EXPECT_NE(r.out.find("is stopped"), std::string::npos) << form << ": " << r.out;
    }
    EXPECT_TRUE(ListDir(out_).empty());
}

/* SIGHUP reads the settings again: new ports serve, and settings that do
 * not read leave the ones in use. */
TEST_F(Gateway, SighupReadsTheSettingsAgain)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "lpd-port 0\nraw 9100=office\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("RAW:", "127.0.0.1", {"--raw", "--raw-port", "9101"});
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "lpd-port 0\nraw 9101=office\n"));
    gateway_->Signal(SIGHUP);
    ASSERT_TRUE(GatewaySays("127.0.0.1:9101 (raw to office)")) << gateway_->Output();
    std::string doc = WriteDocumentLines(dir_ + "/doc.ps", 4, 10 * 1024);
    ProcessResult r = Ovnbr({"print", "RAW:", dir_ + "/doc.ps", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(1) == doc);
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "raw 9101\n"));
    gateway_->Signal(SIGHUP);
    EXPECT_TRUE(GatewaySays("kept the settings in use: " + dir_ + "/gateway.conf:1: raw takes "
                            "PORT=QUEUE"))
        << gateway_->Output();
    r = Ovnbr({"print", "RAW:", dir_ + "/doc.ps", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
}

/* The real way: a PostScript document from our CLI through a counted port
 * to the gateway, into a driverless queue on an IPP Everywhere printer
 * (ippeveprinter); CUPS's filters render it, and the PDF the printer keeps
 * holds the document's text. */
TEST_F(Gateway, APostScriptJobIsRenderedForAnIppEverywherePrinter)
{
    for (const char *program : {"/usr/sbin/ippeveprinter", "/usr/bin/pdftotext",
                                "/usr/lib/cups/filter/gstopdf", "/usr/sbin/avahi-daemon",
                                "/usr/bin/dbus-daemon", "/usr/bin/unshare"})
        if (!IsExecutable(program))
            GTEST_SKIP() << program << " is missing (Debian packages cups-ipp-utils, "
                                       "cups-filters, ghostscript, poppler-utils, avahi-daemon, dbus)";
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    std::string eve = dir_ + "/eve";
    ASSERT_EQ(mkdir(eve.c_str(), 0700), 0);
    BackgroundProcess printer({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                               std::string(OVNBR_SOURCE_DIR) + "/tests/support/ippeve-printer.sh",
                               eve, "8631"});
    ASSERT_TRUE(WaitForOutput(printer, "printer started", 20)) << printer.Output();
    ASSERT_TRUE(WaitListening(8631, 20)) << printer.Output();
    ProcessResult r = cups_->Tool("lpadmin", {"-p", "eve", "-E", "-v",
                                              "ipp://localhost:8631/ipp/print", "-m", "everywhere"},
                                  60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("EVE:", "127.0.0.1:eve", {"--lpr"});
    ASSERT_TRUE(WriteWholeFile(dir_ + "/page.ps",
                               "%!PS-Adobe-3.0\n/Helvetica findfont 20 scalefont setfont\n"
                               "72 700 moveto (Printed through the ovnbr gateway) show\n"
                               "showpage\n"));
    r = Ovnbr({"print", "EVE:", dir_ + "/page.ps", "--title", "gateway page", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    /* The printer writes its file as the job comes: read until the text
     * is there (or the time is up). */
    std::string pdf, text;
    WaitUntil(
        [&] {
            for (const std::string &name : ListDir(eve + "/spool"))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) {
                    pdf = eve + "/spool/" + name;
                    text = RunProcess({"/usr/bin/pdftotext", pdf, "-"}).out;
                }
            return text.find("Printed through the ovnbr gateway") != std::string::npos;
        },
        60, 0.2);
    ASSERT_FALSE(pdf.empty()) << cups_->Tool("lpstat", {"-l", "-o", "-W", "all"}).out
                              << printer.Output();
    std::printf("%s: %s", pdf.c_str(), text.c_str());
    EXPECT_NE(text.find("Printed through the ovnbr gateway"), std::string::npos) << text;
    printer.Stop();
}
