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
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <set>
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

/* An LPD or raw client by hand, for steps our own CLI does not take: a
 * connection to 127.0.0.1:`port` whose reads give up after 20 s. */
int ConnectLocal(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void SendAll(int fd, const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += (size_t)n;
    }
}

/* The next byte from the gateway: its value, -1 at an orderly end, -2 on
 * a reset or time-out. */
int Answer(int fd)
{
    unsigned char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 1 ? c : n == 0 ? -1 : -2;
}

/* A receive-job's control file and the subcommand line of its data file. */
std::string ControlFile(const std::string &title)
{
    std::string text = "Hpc\nPalice\nJ" + title + "\nldfA001pc\nUdfA001pc\nN" + title + "\n";
    return "\x02" + std::to_string(text.size()) + " cfA001pc\n" + text + std::string(1, '\0');
}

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
 * filtered), here as PostScript.  pass-raw names the CUPS queue, found
 * as CUPS finds it: in any case, and the one an LPD name maps to. */
TEST_F(Gateway, APassRawQueueTakesItsJobsRawOthersAreTyped)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ProcessResult r = cups_->Tool("lpadmin", {"-p", "plotter", "-E", "-v", "capture:" + out_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf",
                               "pass-raw PLOTTER\nqueue lp=Plotter\nraw 9100=plotter\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("OFFICE:", "127.0.0.1:office", {"--lpr"});
    AddPort("PLOTTER:", "127.0.0.1:plotter", {"--lpr"});
    AddPort("LP:", "127.0.0.1:lp", {"--lpr"});
    AddPort("RAW:", "127.0.0.1", {"--raw"});
    std::string doc = "%!PS-Adobe-3.0\n" + WriteDocumentLines(dir_ + "/lines", 5, 20 * 1024);
    ASSERT_TRUE(WriteWholeFile(dir_ + "/doc.ps", doc));
    struct Case {
        const char *port, *format;
    } cases[] = {{"OFFICE:", "application/postscript"},
                 {"PLOTTER:", "application/vnd.cups-raw"},
                 {"LP:", "application/vnd.cups-raw"},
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
    /* The command line's network replaces the file's. */
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "allow 10.88.0.0/24\n"));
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
 * stopped CUPS queue holds, and says what holds it; the job's owner and
 * title as CUPS shows them to a remote user, who may not see them. */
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
    } forms[] = {{"-s", "       unknown    " + number + " "}, {"-l", "[job " + number + "]"}};
    for (const Form &f : forms) {
        const char *form = f.option;
        r = RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount --make-rprivate / && mount --bind " + dir_ +
                            "/lpd.conf /etc/lprng/lpd.conf && exec /usr/bin/lpq " + form +
                            " -Poffice@127.0.0.1"},
                       "", 30);
        std::printf("lpq %s:\n%s%s", form, r.out.c_str(), r.err.c_str());
        EXPECT_EQ(r.out.find("held report"), std::string::npos) << form << ": " << r.out << r.err;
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

/* A reload binds what it adds before it lets go of anything: one that
 * cannot listen (a port another program holds) says why and leaves the
 * running settings serving.  One that can takes effect on every port it
 * keeps, the file unchanged or not, and a port it drops takes no more
 * connections. */
TEST_F(Gateway, AReloadKeepsServingAndOnlyWhatItNamesListens)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ASSERT_EQ(cups_->Tool("lpadmin", {"-p", "annex", "-E", "-v", "capture:" + out_}).status, 0);
    const std::string conf = dir_ + "/gateway.conf";
    ASSERT_TRUE(WriteWholeFile(conf, "lpd-port 0\nraw 9100=office\nraw 9102=office\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("RAW:", "127.0.0.1", {"--raw"});
    std::string doc = WriteDocumentLines(dir_ + "/doc", 4, 8 * 1024);
    auto reloads = [&](int count) {
        return WaitUntil(
            [&] {
                std::string out = gateway_->Output();
                int n = 0;
                for (size_t at = out.find("gateway listening"); at != std::string::npos;
                     at = out.find("gateway listening", at + 1))
                    n++;
                return n >= count + 1;
            },
            30, 0.05);
    };
    /* Unchanged, twice: each reload takes effect and the port serves. */
    for (int reload = 1; reload <= 2; reload++) {
        gateway_->Signal(SIGHUP);
        ASSERT_TRUE(reloads(reload)) << gateway_->Output();
    }
    ProcessResult r = Ovnbr({"print", "RAW:", dir_ + "/doc", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(1) == doc);

    /* Another program holds the port a reload adds. */
    std::string error;
    int held = ListenTcp("127.0.0.1", 9103, 4, &error);
    ASSERT_GE(held, 0) << error;
    ASSERT_TRUE(WriteWholeFile(conf, "lpd-port 0\nraw 9100=office\nraw 9103=office\n"));
    gateway_->Signal(SIGHUP);
    EXPECT_TRUE(GatewaySays("kept the settings in use: cannot listen on 127.0.0.1:9103: Address "
                            "already in use"))
        << gateway_->Output();
    close(held);
    r = Ovnbr({"print", "RAW:", dir_ + "/doc", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(2) == doc);

    /* Port 9102 dropped, 9100 now feeds another queue. */
    ASSERT_TRUE(WriteWholeFile(conf, "lpd-port 0\nraw 9100=annex\n"));
    gateway_->Signal(SIGHUP);
    ASSERT_TRUE(reloads(3)) << gateway_->Output();
    r = Ovnbr({"print", "RAW:", dir_ + "/doc", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(3) == doc);
    EXPECT_TRUE(GatewaySays("to queue annex")) << gateway_->Output();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9102);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, (sockaddr *)&to, sizeof to), 0) << "port 9102 still takes connections";
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
}

/* An address the machine gets after the gateway started (an interface
 * brought up later at boot) is listened on from the start and served once
 * it is up; until then the gateway says what it waits for. */
TEST_F(Gateway, AnAddressThatComesUpLaterIsServedOnceItIsUp)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    StartGateway({"--bind", "10.99.0.1", "--allow", "10.99.0.1", "--lpd-port", "0", "--raw",
                  "9100=office"});
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(GatewaySays("waiting for 10.99.0.1")) << gateway_->Output();
    ProcessResult r = RunProcess({"/usr/sbin/ip", "addr", "add", "10.99.0.1/32", "dev", "lo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(GatewaySays("10.99.0.1 is up")) << gateway_->Output();
    AddPort("RAW:", "10.99.0.1", {"--raw"});
    std::string doc = WriteDocumentLines(dir_ + "/doc", 5, 8 * 1024);
    r = Ovnbr({"print", "RAW:", dir_ + "/doc", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(1) == doc);
    RunProcess({"/usr/sbin/ip", "addr", "del", "10.99.0.1/32", "dev", "lo"});
}

/* --check asks CUPS about every queue the settings serve and says what
 * the PC's port dialog takes; anything that would keep a job from
 * printing makes it fail. */
TEST_F(Gateway, CheckSaysPerQueueWhetherItPrintsAndWhatThePcTypes)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ASSERT_EQ(cups_->Tool("lpadmin", {"-p", "paused", "-E", "-v", "capture:" + out_}).status, 0);
    ASSERT_EQ(cups_->Tool("cupsdisable", {"paused"}).status, 0);
    struct Case {
        const char *conf;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"bind 10.1.2.3\nqueue lp=office\nraw 9100=office\npass-raw office\n", 0,
         {"lp -> CUPS queue office: takes jobs; takes the data raw (pass-raw)",
          "on the PC: LPR, address 10.1.2.3 (not an address of this machine yet: served once "
          "it is up), queue lp\n",
          "CUPS queue office: takes jobs; takes the data raw",
          "on the PC: raw, address 10.1.2.3 (not an address of this machine yet"}},
        {"bind 127.0.0.1\nbind 0.0.0.0\nlpd-port 0\nraw 9100=office\n", 0,
         {"on the PC: raw, address 127.0.0.1 (this machine alone; a PC in an emulator with "
          "user-mode networking types 10.0.2.2), port 9100\n",
          "  or: raw, address this machine's address on the PC's network, port 9100\n"}},
        {"lpd-port 5515\nqueue lp=office\nqueue slow=paused\nqueue gone=missing\n", 1,
         {"lp -> CUPS queue office: takes jobs; CUPS types the data and renders PostScript",
          "on the PC: LPR, address 127.0.0.1 (this machine alone; a PC in an emulator with "
          "user-mode networking types 10.0.2.2), queue lp, port 5515\n",
          "slow -> CUPS queue paused: will not print: CUPS queue paused is stopped",
          "gone -> CUPS queue missing: will not print: no CUPS queue named missing"}},
        /* No queue named: every CUPS queue under its own name. */
        {"", 1, {"CUPS queue office: takes jobs", "CUPS queue paused: will not print"}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", c.conf));
        ProcessResult r = Ovnbr({"gateway", "--config", dir_ + "/gateway.conf", "--check"});
        EXPECT_EQ(r.status, c.status) << c.conf << r.out << r.err;
        for (const std::string &text : c.says)
            EXPECT_NE(r.out.find(text), std::string::npos)
                << c.conf << ": " << text << "\n" << r.out;
    }
}

/* IPv6: CUPS's own lpd backend prints through the gateway listening on
 * ::1, loopback being allowed by default; once a reload allows another
 * IPv6 network alone, the same client is closed and logged. */
TEST_F(Gateway, AnIpv6ClientPrintsFromAnAllowedNetworkAlone)
{
    const std::string lpd =
        std::string(OVNBR_BUILD_DIR) + "/cups-tools/usr/lib/cups/backend-available/lpd";
    if (!IsExecutable(lpd))
        GTEST_SKIP() << lpd << " is missing: run 'bash scripts/cups-tools.sh " OVNBR_BUILD_DIR "'";
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "bind ::1\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(GatewaySays("gateway listening: [::1]:515 (LPD)")) << gateway_->Output();
    std::string doc = WriteDocumentLines(dir_ + "/doc", 8, 16 * 1024);
    const std::vector<std::string> client = {"/usr/bin/env", "DEVICE_URI=lpd://[::1]/office",
                                             lpd, "7", "alice", "v6 report", "1", "", dir_ + "/doc"};
    ProcessResult r = RunProcess(client, "", 60);
    ASSERT_EQ(r.status, 0) << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(1) == doc);
    EXPECT_TRUE(GatewaySays("job 'v6 report' of alice from ::1 (")) << gateway_->Output();
    /* CUPS has it as the sender's, under its title. */
    std::string info = ReadWholeFile(out_ + "/job-1.info");
    const std::string owned = "alice\nv6 report\n";
    EXPECT_EQ(info.compare(0, owned.size(), owned), 0) << info;

    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "bind ::1\nallow fd00:77::/64\n"));
    gateway_->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string out = gateway_->Output();
            return out.rfind("gateway listening") > out.find("from ::1");
        },
        30, 0.05))
        << gateway_->Output();
    BackgroundProcess refused(client);
    EXPECT_TRUE(
        GatewaySays("refused a connection from ::1 on port 515: not in the allowed networks"))
        << gateway_->Output();
    refused.Stop();
    EXPECT_EQ(CapturedJobs().size(), 1u);
}

/* What is not a settings file is refused at once, and said to be what it
 * is (a FIFO would hold the start); bytes a message quotes are escaped; an
 * allow line whose address has bits past its prefix is taken as masked,
 * with a warning that says what it means. */
TEST_F(Gateway, ASettingsFileThatIsNotOneIsRefusedAndSaidSo)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no gateway (built without libcups)";
    const std::string fifo = dir_ + "/fifo", folder = dir_ + "/folder", binary = dir_ + "/binary",
                      wide = dir_ + "/wide";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(binary, std::string("lpd-port 0\n\x7f" "ELF\x01\x02\x9b[2J x\n")));
    ASSERT_TRUE(WriteWholeFile(wide, "allow 10.99.0.2/0\nlpd-port 0\n"));
    struct Case {
        std::string path, says;
    } cases[] = {
        {fifo, fifo + ": a FIFO, not a settings file"},
        {folder, folder + ": a folder, not a settings file"},
        {binary, binary + ":2: unknown setting '\\x7fELF\\x01\\x02\\x9b[2J'"},
        {wide, "warning: " + wide + ":1: allow 10.99.0.2/0 has bits set past its prefix: it "
               "means 0.0.0.0/0, every address"},
    };
    for (const Case &c : cases) {
        ProcessResult r = Ovnbr({"gateway", "--config", c.path}, 10);
        EXPECT_EQ(r.status, 2) << c.path << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x01\x02\x7f\x9b"), std::string::npos) << r.err;
    }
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

/* The scheduler held still (SIGSTOP) before the job's last zero byte:
 * libcups alone would wait a minute and then report success with no
 * answer at all.  The sender is refused once the time-out has passed, a
 * new job is refused at its command, saying what happened, and the CUPS
 * job (held until answered, so that a document taken late cannot print)
 * is cancelled once the scheduler answers again. */
TEST_F(Gateway, ASchedulerThatDoesNotAnswerRefusesTheJobAndItsCupsJobIsCancelled)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "cups-timeout 2\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    const std::string tasks = "/proc/" + std::to_string(gateway_->Pid()) + "/task";
    size_t threads = ListDir(tasks).size();
    int fd = ConnectLocal(515);
    ASSERT_GE(fd, 0);
    const std::string data = "%!PS-Adobe-3.0\nshowpage\n";
    SendAll(fd, "\x02office\n" + ControlFile("silent"));
    for (int step = 0; step < 3; step++)
        ASSERT_EQ(Answer(fd), 0) << step << "\n" << gateway_->Output();
    SendAll(fd, "\x03" + std::to_string(data.size()) + " dfA001pc\n");
    ASSERT_EQ(Answer(fd), 0) << gateway_->Output();
    /* The data file's CUPS job is made. */
    ASSERT_NE(cups_->Tool("lpstat", {"-o", "office"}).out.find("office-1"), std::string::npos);
    cups_->Pause();
    SendAll(fd, data + std::string(1, '\0'));
    int answer = Answer(fd);
    close(fd);
    EXPECT_EQ(answer, 2) << "the job's last file is refused\n" << gateway_->Output();
    EXPECT_TRUE(GatewaySays("refused dfA001pc of the job for queue office from 127.0.0.1: ending "
                            "the document on CUPS queue office: CUPS did not answer within 2 s"))
        << gateway_->Output();

    /* New jobs are refused at their command, each once its own time-out
     * has passed: the ones asked at the same time do not wait in turn
     * (four in turn would take 8 s). */
    std::vector<int> asking;
    for (int i = 0; i < 4; i++) {
        asking.push_back(ConnectLocal(515));
        ASSERT_GE(asking.back(), 0);
    }
    auto asked = std::chrono::steady_clock::now();
    for (int one : asking)
        SendAll(one, "\x02office\n");
    for (int one : asking) {
        EXPECT_EQ(Answer(one), 1) << gateway_->Output();
        close(one);
    }
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(took, 6.0) << gateway_->Output();
    EXPECT_TRUE(GatewaySays("refused a job for queue 'office' from 127.0.0.1: asking CUPS about "
                            "queue office: CUPS did not answer within 2 s"))
        << gateway_->Output();

    cups_->Resume();
    EXPECT_TRUE(GatewaySays("cancelled CUPS job 1 of queue office now that the scheduler answers"))
        << gateway_->Output();
    ProcessResult r = cups_->Tool("lpstat", {"-W", "all", "-o"});
    EXPECT_EQ(r.out.find("office-1"), std::string::npos) << r.out;
    /* What cancelled it is gone too: each reload keeps the sinks of the
     * settings before, which must not keep a thread each. */
    EXPECT_TRUE(WaitUntil([&] { return ListDir(tasks).size() <= threads; }, 20))
        << ListDir(tasks).size() << " threads, " << threads << " before";
    /* The queue prints again, and held nothing back. */
    WriteDocumentLines(dir_ + "/doc", 1, 1024);
    AddPort("LPR:", "127.0.0.1:office", {"--lpr"});
    r = Ovnbr({"print", "LPR:", dir_ + "/doc", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
    EXPECT_TRUE(Captured(2) == ReadWholeFile(dir_ + "/doc"));
    EXPECT_EQ(CapturedJobs().size(), 1u) << "the refused job printed";
    std::printf("%s", gateway_->Output().c_str());
}

/* A queue whose filters take text alone: CUPS types binary data at the
 * document's end and refuses it (client-error-document-format-not-
 * supported).  The LPD sender reads a refusal, the raw one a reset, and
 * neither leaves a CUPS job behind (held jobs fill CUPS's MaxJobs, after
 * which every queue refuses jobs). */
TEST_F(Gateway, ADocumentCupsRefusesAtItsEndIsRefusedAndLeavesNoCupsJob)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    const char ppd[] =
        "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
        "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEXT.PPD\"\n"
        "*Manufacturer: \"Test\"\n*Product: \"(Text)\"\n*ModelName: \"Text Only\"\n"
        "*ShortNickName: \"Text Only\"\n*NickName: \"Text Only\"\n*PSVersion: \"(3010.000) 0\"\n"
        "*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n"
        "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n"
        "*TTRasterizer: Type42\n*cupsFilter: \"text/plain 0 -\"\n"
        "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
        "*DefaultPageSize: Letter\n*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
        "*CloseUI: *PageSize\n*DefaultPageRegion: Letter\n"
        "*PageRegion Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
        "*DefaultImageableArea: Letter\n*ImageableArea Letter/US Letter: \"18 36 594 756\"\n"
        "*DefaultPaperDimension: Letter\n*PaperDimension Letter/US Letter: \"612 792\"\n";
    ASSERT_TRUE(WriteWholeFile(dir_ + "/text.ppd", ppd));
    ProcessResult r = cups_->Tool(
        "lpadmin", {"-p", "text", "-E", "-v", "capture:" + out_, "-P", dir_ + "/text.ppd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", "raw 9100=text\n"));
    StartGateway({});
    if (HasFatalFailure())
        return;
    std::string binary;
    for (int i = 0; i < 4096; i++)
        binary += (char)(i * 7 % 256);

    for (int round = 0; round < 3; round++) {
        int fd = ConnectLocal(9100);
        ASSERT_GE(fd, 0);
        SendAll(fd, binary);
        shutdown(fd, SHUT_WR);
        EXPECT_LT(Answer(fd), 0);
        close(fd);
    }
    const std::string refused = "refused a raw job for queue text from 127.0.0.1 after 4096 "
                                "bytes: CUPS queue text did not take the document";
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string log = gateway_->Output();
            int seen = 0;
            for (size_t at = log.find(refused); at != std::string::npos;
                 at = log.find(refused, at + 1))
                seen++;
            return seen == 3;
        },
        30, 0.05))
        << gateway_->Output();

    int fd = ConnectLocal(515);
    ASSERT_GE(fd, 0);
    SendAll(fd, "\x02text\n" + ControlFile("binary"));
    for (int step = 0; step < 3; step++)
        ASSERT_EQ(Answer(fd), 0) << step << "\n" << gateway_->Output();
    SendAll(fd, "\x03" + std::to_string(binary.size()) + " dfA001pc\n");
    ASSERT_EQ(Answer(fd), 0) << gateway_->Output();
    SendAll(fd, binary + std::string(1, '\0'));
    EXPECT_EQ(Answer(fd), 2) << "the refused document was acknowledged\n" << gateway_->Output();
    close(fd);
    EXPECT_TRUE(GatewaySays("refused dfA001pc of the job for queue text from 127.0.0.1: CUPS queue "
                            "text did not take the document"))
        << gateway_->Output();

    r = cups_->Tool("lpstat", {"-o"});
    EXPECT_EQ(r.out, "") << "CUPS holds jobs the gateway refused";
    EXPECT_TRUE(CapturedJobs().empty());
    std::printf("%s", gateway_->Output().c_str());
}

/* A queue that holds its jobs by default (for release at the printer, or
 * to print at another time): the gateway's job, held while it comes in,
 * stays held after it is taken, and prints once released there. */
TEST_F(Gateway, AQueueThatHoldsItsJobsKeepsTheGatewaysJobHeld)
{
    if (!StartScheduler())
        GTEST_SKIP() << reason_;
    /* A period of CUPS's that is not now (its hours: day-time 6-18,
     * second-shift 16-24, third-shift 0-8). */
    std::time_t now = std::time(nullptr);
    int hour = std::localtime(&now)->tm_hour;
    const char *later = hour < 6 || hour >= 18 ? "day-time" : hour < 16 ? "second-shift"
                                                                        : "third-shift";
    StartGateway({});
    if (HasFatalFailure())
        return;
    AddPort("LPR:", "127.0.0.1:office", {"--lpr"});
    int id = 0;
    for (const char *hold : {"indefinite", later}) {
        SCOPED_TRACE(hold);
        ProcessResult r = cups_->Tool(
            "lpadmin", {"-p", "office", "-o", std::string("job-hold-until-default=") + hold});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string doc = WriteDocumentLines(dir_ + "/doc", 8 + id, 2048);
        r = Ovnbr({"print", "LPR:", dir_ + "/doc", "--quiet"});
        ASSERT_EQ(r.status, 0) << r.out << r.err << gateway_->Output();
        id++;
        /* The gateway's own long queue state names each job's state. */
        int fd = ConnectLocal(515);
        ASSERT_GE(fd, 0);
        SendAll(fd, "\x04office\n");
        std::string state;
        char buffer[512];
        for (ssize_t n; state.size() < 8192 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            state.append(buffer, (size_t)n);
        close(fd);
        EXPECT_NE(state.find(": held     [job " + std::to_string(id) + "]"), std::string::npos)
            << state;
        r = cups_->Tool("lp", {"-i", "office-" + std::to_string(id), "-H", "resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Captured(id) == doc);
    }
}
