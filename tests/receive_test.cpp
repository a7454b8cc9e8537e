/*
 * The loopback printer of `ovnbr receive` under hostile senders, in
 * process on the private network: connection threads go when their
 * connection does, connections beyond the cap are refused with a refusal,
 * a newcomer takes the slot of a silent connection (of its own client when
 * that client holds its share), a sender below the
 * minimum rate is cut while a slow steady one is served, a trickling
 * sender is cut off at the connection's deadline, accept rests
 * when it runs out of descriptors, an over-long line is refused and
 * nothing stored, a job is kept only with its data, and the inbox is made
 * only once the listeners are bound.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/receive.h"
#include "server/folder_sink.h"
#include "server/lpd_server.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

const int kPort = 5515;

int Connect(int port = kPort, const char *address = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void Send(int fd, const std::string &bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

/* The next byte from the server: its value, -1 at an orderly end, -2 on a
 * reset or time-out. */
int Answer(int fd)
{
    unsigned char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 1 ? c : n == 0 ? -1 : -2;
}

/* One file of a receive-job: its subcommand, contents and zero byte. */
std::string File(char sub, const std::string &name, const std::string &bytes)
{
    return std::string(1, sub) + std::to_string(bytes.size()) + " " + name + "\n" + bytes +
           std::string(1, '\0');
}

const std::string kControl = "Hws1\nPalice\nJReport\nldfA001ws1\nUdfA001ws1\nNReport\n";

/* Sends a receive-job for queue lp with `files` and closes: the answers,
 * one a byte, until the receiver's end. */
std::string SendJob(const std::string &files, int port = kPort, const char *address = "127.0.0.1")
{
    int fd = Connect(port, address);
    if (fd < 0)
        return "(no connection)";
    Send(fd, "\x02lp\n" + files);
    shutdown(fd, SHUT_WR);
    std::string answers;
    for (int answer; answers.size() < 64 && (answer = Answer(fd)) >= 0;)
        answers += (char)answer;
    close(fd);
    return answers;
}

/* The answers of a receiver that took each of `steps` steps (the command,
 * then each file's subcommand and contents). */
std::string Taken(size_t steps) { return std::string(steps, '\0'); }

class ReceiveServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasPrivateNetwork())
            GTEST_SKIP() << "needs root: a private network namespace for its listener";
        dir_ = MakeTempDir("ovnbr-receive");
        ASSERT_FALSE(dir_.empty());
        inbox_ = dir_ + "/inbox";
        options_.dir = inbox_;
        options_.lpdPort = kPort;
        options_.rawPort = 0;
        options_.log = nullptr;
    }
    void TearDown() override {
        receiver_.Stop();
        RemoveTree(dir_);
    }
    void Start() {
        std::string error;
        ASSERT_TRUE(receiver_.Start(options_, &error)) << error;
    }

    std::string dir_, inbox_;
    ReceiveOptions options_;
    Receiver receiver_;
};

} // namespace

TEST_F(ReceiveServer, EachConnectionsThreadIsJoinedWhenItEnds)
{
    Start();
    for (int i = 0; i < 40; i++) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        Send(fd, "\x09not a command\n");
        EXPECT_EQ(-1, Answer(fd));
        close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5))
        << receiver_.Threads() << " threads of finished connections are still kept";
    EXPECT_EQ(0, receiver_.ActiveConnections());
}

TEST_F(ReceiveServer, ConnectionsBeyondTheCapGetARefusalAndTheNextJobIsServed)
{
    options_.maxConnections = 3;
    Start();
    std::vector<int> idle;
    for (int i = 0; i < 3; i++) {
        idle.push_back(Connect());
        /* Part of a command: a connection that has sent something keeps
         * its slot. */
        Send(idle.back(), "\x02l");
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return receiver_.ActiveConnections() == 3 && receiver_.SilentConnections() == 0; },
        20));

    int over = Connect();
    ASSERT_GE(over, 0);
    Send(over, "\x02lp\n");
    EXPECT_EQ(1, Answer(over)) << "a sender over the cap reads a refusal";
    EXPECT_EQ(-1, Answer(over)) << "and then the end, not a reset";
    close(over);
    EXPECT_EQ(1, receiver_.RefusedConnections());

    close(idle[0]);
    ASSERT_TRUE(WaitUntil([&] { return receiver_.ActiveConnections() == 2; }, 5));
    int fd = Connect();
    Send(fd, "\x02lp\n");
    ASSERT_EQ(0, Answer(fd));
    Send(fd, File('\x02', "cfA001ws1", kControl));
    ASSERT_EQ(0, Answer(fd));
    Send(fd, File('\x03', "dfA001ws1", "hello"));
    ASSERT_EQ(0, Answer(fd));
    close(fd);
    EXPECT_TRUE(receiver_.WaitJobs(1, 5));
    for (size_t i = 1; i < idle.size(); i++)
        close(idle[i]);
}

/* When every slot is held by a connection that has sent nothing, a
 * newcomer takes the slot of the oldest of them and its job is served. */
TEST_F(ReceiveServer, ANewcomerTakesTheSlotOfTheOldestSilentConnection)
{
    options_.maxConnections = 3;
    Start();
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) {
        silent.push_back(Connect());
        ASSERT_TRUE(WaitUntil([&] { return receiver_.ActiveConnections() == i + 1; }, 5));
    }
    int fd = Connect();
    Send(fd, "\x02lp\n");
    ASSERT_EQ(0, Answer(fd)) << "the newcomer is served, not refused";
    Send(fd, File('\x03', "dfA001ws1", "hello"));
    ASSERT_EQ(0, Answer(fd));
    close(fd);
    EXPECT_TRUE(receiver_.WaitJobs(1, 5));
    EXPECT_EQ(0, receiver_.RefusedConnections());
    EXPECT_EQ(1, receiver_.EvictedConnections());
    EXPECT_EQ(-1, Answer(silent[0])) << "the oldest silent connection was ended";
    Send(silent[2], "\x02lp\n");
    EXPECT_EQ(0, Answer(silent[2])) << "a younger one is still served";
    for (int s : silent)
        close(s);
}

/* The server's limit per client (the gateway's share of 8 of its 64): a
 * client at its share has its own oldest silent connection cut for a
 * newcomer, and reads a refusal once all of its share have spoken. */
TEST_F(ReceiveServer, AClientAtItsShareLosesItsOldestSilentConnectionThenReadsARefusal)
{
    FolderSinks sinks(inbox_, nullptr);
    ServerOptions options;
    options.log = nullptr;
    options.listeners.resize(1);
    options.listeners[0].port = kPort;
    options.maxPerClient = 2;
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int first = Connect(), second = Connect();
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 2; }, 5));
    int third = Connect();
    Send(third, "\x02l");
    ASSERT_TRUE(WaitUntil([&] { return server.Evicted() == 1; }, 5))
        << "the newcomer took no silent connection's place";
    EXPECT_EQ(-1, Answer(first)) << "the oldest silent connection was ended";
    Send(second, "\x02l");
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 2 && server.Silent() == 0; }, 5));
    int fourth = Connect();
    Send(fourth, "\x02lp\n");
    EXPECT_EQ(1, Answer(fourth)) << "over its share with none silent: a refusal";
    EXPECT_EQ(-1, Answer(fourth)) << "and then the end, not a reset";
    EXPECT_EQ(1, server.Refused());
    for (int fd : {first, second, third, fourth})
        close(fd);
    server.Stop();
}

/* A sender below the minimum rate is cut once the time for its first bytes
 * (extended by what it sent) is up, however often it sends a byte; one
 * above it keeps its connection for longer than that time and its job is
 * stored.  The limits are small here, and far apart: the slow sender's
 * rate is ten times the minimum. */
TEST_F(ReceiveServer, ASenderBelowTheMinimumRateIsCutAndASlowSteadyJobArrives)
{
    options_.limits.firstBytesSeconds = 2;
    options_.limits.minBytesPerSecond = 20;
    Start();
    struct Case {
        const char *what;
        int burst;        /* bytes sent at once first */
        int bytesPerTick; /* then every 100 ms */
        bool arrives;
    } cases[] = {
        {"one byte every 100 ms (10 B/s)", 0, 1, false},
        {"20 bytes every 100 ms (200 B/s)", 0, 20, true},
        /* 4000 bytes would buy 200 s at the minimum rate; a burst buys no
         * more than the time for the first bytes, so the trickle after it
         * is cut within about 4 s, long before its 100 ticks are sent. */
        {"a burst of 4000 bytes, then one byte every 100 ms", 4000, 1, false},
    };
    int stored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = Connect();
        Send(fd, "\x02lp\n");
        ASSERT_EQ(0, Answer(fd));
        /* 5 s at the steady rates: longer than the first time */
        const int size = c.burst > 0 ? c.burst + 100 : 1000;
        Send(fd, "\x03" + std::to_string(size) + " dfA001ws1\n");
        ASSERT_EQ(0, Answer(fd));
        if (c.burst > 0)
            Send(fd, std::string(c.burst, 'b'));
        auto began = std::chrono::steady_clock::now();
        bool cut = false;
        int sent = c.burst;
        while (sent < size && !cut) {
            std::string piece(std::min(c.bytesPerTick, size - sent), 'x');
            cut = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != (ssize_t)piece.size();
            sent += (int)piece.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cut = cut || receiver_.ActiveConnections() == 0;
        }
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (c.arrives) {
            EXPECT_FALSE(cut) << "cut after " << took << " s";
            Send(fd, std::string(1, '\0'));
            EXPECT_EQ(0, Answer(fd));
            stored++;
        } else {
            EXPECT_TRUE(cut) << "still served after " << took << " s and " << sent << " bytes";
        }
        close(fd);
        ASSERT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5));
        EXPECT_EQ(stored, (int)receiver_.Jobs().size());
    }
}

TEST_F(ReceiveServer, ATricklingSenderIsCutOffAtTheConnectionsDeadline)
{
    options_.limits.readTimeoutSeconds = 0.5;
    options_.limits.connectionSeconds = 0.6;
    Start();
    int fd = Connect();
    Send(fd, "\x02lp\n");
    ASSERT_EQ(0, Answer(fd));
    Send(fd, "\x03" "100 dfA001ws1\n");
    ASSERT_EQ(0, Answer(fd));
    /* A byte every 100 ms: no single read waits long, the whole does. */
    auto began = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 30 && !cut; i++) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
            cut = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut = cut || receiver_.ActiveConnections() == 0;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(cut) << "the connection outlived its deadline";
    EXPECT_LT(took, 2.5);
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5));
    EXPECT_TRUE(ListDirWithHidden(inbox_).empty()) << "a cut-off job leaves no folder";
    EXPECT_TRUE(receiver_.Jobs().empty());
}

TEST_F(ReceiveServer, AcceptRestsWhileOutOfDescriptorsAndServesOnceThereAreSome)
{
    Start();
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    /* Every descriptor below the limit taken, then a connection waiting. */
    int highest = dup(0);
    close(highest);
    struct rlimit tight = before;
    tight.rlim_cur = (rlim_t)highest + 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(client, (sockaddr *)&sa, sizeof sa));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int failures = receiver_.AcceptFailures();
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 12) << "accept was retried at once, spinning";

    timeval tv = {5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Send(client, "\x02lp\n");
    EXPECT_EQ(0, Answer(client)) << "the waiting connection is served once descriptors are free";
    Send(client, File('\x03', "dfA001ws1", "hello"));
    EXPECT_EQ(0, Answer(client));
    close(client);
    EXPECT_TRUE(receiver_.WaitJobs(1, 5));
}

TEST_F(ReceiveServer, AnOverLongLineIsRefusedAndNothingIsStored)
{
    Start();
    struct Case {
        const char *why;
        std::string before; /* accepted steps before the long line */
        int accepted;
    } cases[] = {
        {"an over-long command line", "", 0},
        {"an over-long subcommand after a whole control file",
         "\x02lp\n" + File('\x02', "cfA001ws1", kControl), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        int fd = Connect();
        Send(fd, c.before);
        for (int i = 0; i < c.accepted; i++)
            ASSERT_EQ(0, Answer(fd));
        /* Longer than the server reads at once: bytes are still unread when
         * it refuses, and closing on them would reset the connection. */
        Send(fd, (c.accepted ? "\x03" : "\x02") + std::string(300000, '7') + " dfA001ws1\n");
        EXPECT_EQ(1, Answer(fd)) << "the sender reads a refusal";
        EXPECT_EQ(-1, Answer(fd)) << "and then the end, not a reset";
        close(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5));
    EXPECT_TRUE(receiver_.Jobs().empty());
    EXPECT_TRUE(ListDirWithHidden(inbox_).empty());
}

TEST_F(ReceiveServer, AJobIsKeptOnlyWithItsData)
{
    Start();
    struct Case {
        const char *why;
        std::string files;
        bool kept;
    } cases[] = {
        {"a control file alone", File('\x02', "cfA001ws1", kControl), false},
        {"a streamed data file that brought nothing",
         File('\x02', "cfA001ws1", kControl) + "\x03" "125899906843000 dfA001ws1\n", false},
        {"control and data file", File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "x"),
         true},
        {"a counted data file ended by the close instead of its zero byte",
         File('\x02', "cfA001ws1", kControl) + "\x03" "1 dfA001ws1\nx", true},
    };
    int kept = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        int fd = Connect();
        Send(fd, "\x02lp\n" + c.files);
        shutdown(fd, SHUT_WR);
        while (Answer(fd) >= 0) {
        }
        close(fd);
        ASSERT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5));
        kept += c.kept;
        EXPECT_EQ(kept, (int)receiver_.Jobs().size());
        EXPECT_EQ(kept, (int)ListDirWithHidden(inbox_).size()) << "no folder besides the kept jobs";
    }
}

TEST_F(ReceiveServer, TheInboxIsMadeOnlyOnceTheListenersAreBound)
{
    Receiver first;
    std::string error;
    ReceiveOptions other = options_;
    other.dir = dir_ + "/first";
    ASSERT_TRUE(first.Start(other, &error)) << error;
    Receiver second;
    EXPECT_FALSE(second.Start(options_, &error)) << "the port is taken";
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(0, stat(inbox_.c_str(), &st)) << "a receiver that cannot listen made its inbox";
}

/* The receiver's own disk fills up (a tmpfs of 256 KiB in a mount
 * namespace of its own): a counted data file is refused with "no space
 * left" and the folder, not blamed on the sender, and a raw job is kept
 * cut, logged with the size of the file it kept. */
TEST(ReceiveDiskFull, SaysNoSpaceLeftAndLogsWhatWasKept)
{
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "needs root: a mount namespace for a small disk, a private network";
    std::string dir = MakeTempDir("ovnbr-receive-full");
    ASSERT_FALSE(dir.empty());
    const int lpdPort = 5516, rawPort = 5517;
    /* The file's size is printed from inside the namespace, where the
     * small disk is. */
    BackgroundProcess receiver(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o size=256k tmpfs \"$0\" && \"$1\" receive --dir \"$0/inbox\" "
         "--lpd-port " + std::to_string(lpdPort) + " --raw-port " + std::to_string(rawPort) +
             " --jobs 1 && stat -c 'kept %s bytes' \"$0\"/inbox/0001/raw",
         dir, ProgramPath()});
    ASSERT_TRUE(WaitListening(rawPort, 10)) << receiver.Output();
    const std::string big(1 << 20, 'z');
    auto sendAll = [&](int fd) {
        std::thread sender([fd, &big] {
            for (size_t at = 0; at < big.size();) {
                ssize_t n = send(fd, big.data() + at, big.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += (size_t)n;
            }
        });
        return sender;
    };

    int fd = Connect(lpdPort);
    ASSERT_GE(fd, 0);
    Send(fd, "\x02lp\n");
    ASSERT_EQ(0, Answer(fd));
    Send(fd, File('\x02', "cfA001ws1", kControl));
    ASSERT_EQ(0, Answer(fd)) << "the subcommand is taken";
    ASSERT_EQ(0, Answer(fd)) << "and the control file";
    Send(fd, "\x03" + std::to_string(big.size()) + " dfA001ws1\n");
    ASSERT_EQ(0, Answer(fd));
    std::thread sender = sendAll(fd);
    EXPECT_EQ(2, Answer(fd)) << "the data file is refused\n" << receiver.Output();
    /* The refused file leaves the small disk before the receiver ends the
     * connection: the raw job below must find that room, so its sender
     * waits for the end rather than racing the clean-up. */
    shutdown(fd, SHUT_WR);
    sender.join();
    bool ended = false;
    for (int reads = 0; reads < 12 && !ended; reads++) { /* 5 s a read at most */
        char scratch[256];
        ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    ASSERT_TRUE(ended) << "the receiver ends the refused connection\n" << receiver.Output();
    close(fd);

    fd = Connect(rawPort);
    ASSERT_GE(fd, 0);
    sender = sendAll(fd);
    sender.join();
    close(fd);
    ASSERT_EQ(0, receiver.Wait(30)) << receiver.Output();
    std::string log = receiver.Output();
    RemoveTree(dir);

    EXPECT_NE(log.find("refused dfA001ws1 of the job for queue lp: no space left in " + dir +
                       "/inbox"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("the sender announced"), std::string::npos) << log;
    size_t cut = log.find("a raw job was cut after ");
    ASSERT_NE(cut, std::string::npos) << log;
    EXPECT_NE(log.find(": no space left in " + dir + "/inbox", cut), std::string::npos) << log;
    unsigned long long logged = std::strtoull(log.c_str() + cut + 24, nullptr, 10);
    size_t keptAt = log.find("\nkept ");
    ASSERT_NE(keptAt, std::string::npos) << log;
    unsigned long long kept = std::strtoull(log.c_str() + keptAt + 6, nullptr, 10);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    EXPECT_EQ(logged, kept) << log;
    EXPECT_NE(log.find("raw (" + std::to_string(kept) + " bytes)"), std::string::npos) << log;
}

/* In an inbox others may write to, a job collects in a folder made fresh
 * for it: folders or links planted at names the receiver could have
 * chosen take nothing, and the job's files are the receiver's alone. */
TEST_F(ReceiveServer, AJobCollectsInAFreshFolderOfItsOwnAndIsPrivate)
{
    std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(inbox_.c_str(), 01777), 0);
    ASSERT_EQ(chmod(inbox_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    /* The names an earlier version took: its pid and a count from 1. */
    for (int n = 1; n <= 16; n++)
        ASSERT_EQ(symlink(elsewhere.c_str(), (inbox_ + "/.incoming-" + std::to_string(getpid()) +
                                              "-" + std::to_string(n))
                                                 .c_str()),
                  0);
    Start();
    int fd = Connect();
    Send(fd, "\x02lp\n" + File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "x"));
    shutdown(fd, SHUT_WR);
    while (Answer(fd) >= 0) {
    }
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return receiver_.Jobs().size() == 1; }, 5));
    EXPECT_TRUE(ListDirWithHidden(elsewhere).empty()) << "written through a planted link";
    struct stat st;
    ASSERT_EQ(lstat((inbox_ + "/0001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *name : {"cfA001ws1", "dfA001ws1"}) {
        ASSERT_EQ(stat((inbox_ + "/0001/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

/* Numbers go on past every entry of the inbox named as one, gaps and all,
 * at the start and while it runs, and again after a restart: nothing
 * there (a folder of jobs, someone's empty folder, a link leading nowhere
 * or to a folder of the inbox) is taken over, and no job is lost to it. */
TEST_F(ReceiveServer, NumbersGoOnPastEveryEntryAndNoJobIsLost)
{
    ASSERT_EQ(mkdir(inbox_.c_str(), 0755), 0);
    for (const char *old : {"/0001", "/0003"}) {
        ASSERT_EQ(mkdir((inbox_ + old).c_str(), 0700), 0);
        ASSERT_TRUE(WriteWholeFile(inbox_ + old + "/dfA001ws1", old));
    }
    ASSERT_EQ(symlink("/nonexistent", (inbox_ + "/0004").c_str()), 0);
    const std::string job = File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "x");
    struct Step {
        const char *plant; /* made before the job, while the receiver runs */
        const char *folder;
    } steps[] = {{"", "0005"}, {"0006 link 0001", "0007"}, {"0008 folder", "0009"},
                 {"0010 link nowhere", "0011"}};
    Start();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.folder);
        std::string plant = step.plant;
        std::string path = inbox_ + "/" + plant.substr(0, 4);
        int made = 0;
        if (plant.find("link 0001") != std::string::npos)
            made = symlink((inbox_ + "/0001").c_str(), path.c_str());
        else if (plant.find("folder") != std::string::npos)
            made = mkdir(path.c_str(), 0700);
        else if (plant.find("nowhere") != std::string::npos)
            made = symlink("/nonexistent", path.c_str());
        ASSERT_EQ(made, 0) << path;
        size_t before = receiver_.Jobs().size();
        EXPECT_EQ(SendJob(job), Taken(5));
        ASSERT_TRUE(WaitUntil([&] { return receiver_.Jobs().size() == before + 1; }, 5));
        EXPECT_EQ(receiver_.Jobs().back().folder, inbox_ + "/" + step.folder);
        EXPECT_EQ(ReadWholeFile(inbox_ + "/" + step.folder + "/dfA001ws1"), "x");
    }
    /* What was there is as it was. */
    EXPECT_EQ(ReadWholeFile(inbox_ + "/0001/dfA001ws1"), "/0001");
    EXPECT_EQ(ReadWholeFile(inbox_ + "/0003/dfA001ws1"), "/0003");
    EXPECT_TRUE(ListDirWithHidden(inbox_ + "/0008").empty());
    EXPECT_EQ(ListDirWithHidden(inbox_ + "/0001").size(), 1u);

    /* Started again on the same inbox: the next job goes after them all. */
    receiver_.Stop();
    Receiver again;
    std::string error;
    ASSERT_TRUE(again.Start(options_, &error)) << error;
    EXPECT_EQ(SendJob(job), Taken(5));
    ASSERT_TRUE(again.WaitJobs(1, 5));
    EXPECT_EQ(again.Jobs().at(0).folder, inbox_ + "/0012");
}

/* Two files of one job under one name, or a data file named as the
 * control file: each is stored, the later one under a name of its own,
 * and the log says so. */
TEST_F(ReceiveServer, FilesOfOneJobUnderOneNameAreEachStored)
{
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    options_.log = log;
    Start();
    EXPECT_EQ(SendJob(File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "one") +
                      File('\x03', "dfA001ws1", "two") + File('\x03', "cfA001ws1", "three")),
              Taken(9));
    ASSERT_TRUE(receiver_.WaitJobs(1, 5));
    receiver_.Stop();
    std::string folder = inbox_ + "/0001/";
    EXPECT_EQ(ReadWholeFile(folder + "cfA001ws1"), kControl);
    EXPECT_EQ(ReadWholeFile(folder + "dfA001ws1"), "one");
    EXPECT_EQ(ReadWholeFile(folder + "dfA001ws1.2"), "two");
    EXPECT_EQ(ReadWholeFile(folder + "cfA001ws1.2"), "three");
    EXPECT_EQ(ListDirWithHidden(folder).size(), 4u);
    std::string text(4096, '\0');
    rewind(log);
    text.resize(fread(&text[0], 1, text.size(), log));
    fclose(log);
    EXPECT_NE(text.find("dfA001ws1 (3 bytes), dfA001ws1.2 (3 bytes), cfA001ws1.2 (5 bytes) in " +
                        inbox_ + "/0001 (stored 'dfA001ws1' as dfA001ws1.2, 'cfA001ws1' as "
                        "cfA001ws1.2)"),
              std::string::npos)
        << text;
}

/* A count of 0 announces an empty file here, not one that runs to the
 * close: what follows is the job's next file.  A name beginning with '.'
 * (hidden, or the folder itself and its parent) is refused. */
TEST_F(ReceiveServer, ACountOfZeroIsAnEmptyFileAndAHiddenNameIsRefused)
{
    Start();
    EXPECT_EQ(SendJob(File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "") +
                      File('\x03', "dfB001ws1", "x")),
              Taken(7));
    ASSERT_TRUE(receiver_.WaitJobs(1, 5));
    ReceivedJob job = receiver_.Jobs().at(0);
    std::vector<std::pair<std::string, unsigned long long>> files = {
        {"cfA001ws1", kControl.size()}, {"dfA001ws1", 0}, {"dfB001ws1", 1}};
    EXPECT_EQ(job.files, files);

    for (const char *name : {".cfA001ws1", "..", "."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SendJob(File('\x02', name, kControl)), Taken(1) + "\x01");
    }
    ASSERT_TRUE(WaitUntil([&] { return receiver_.Threads() == 0; }, 5));
    EXPECT_EQ(receiver_.Jobs().size(), 1u);
    EXPECT_EQ(ListDirWithHidden(inbox_), std::vector<std::string>{"0001"});

    /* A PC's name in its code page, or with a quote, is a job all the
     * same, stored under the safe form of its names. */
    EXPECT_EQ(SendJob(File('\x02', "cfA002JOHN'S", kControl) + File('\x03', "dfA002B\xdcRO", "x")),
              Taken(5));
    ASSERT_TRUE(receiver_.WaitJobs(2, 5));
    EXPECT_EQ(ReadWholeFile(inbox_ + "/0002/dfA002B%DCRO"), "x");
}

/* receive is a stand-in printer: whoever reaches the address it listens
 * on prints, not only this computer's loopback. */
TEST_F(ReceiveServer, ASenderFromAnotherAddressThanLoopbackPrints)
{
    ProcessResult r = RunProcess({"/usr/sbin/ip", "addr", "add", "10.66.0.1/32", "dev", "lo"});
    ASSERT_EQ(r.status, 0) << r.err;
    options_.bind = "10.66.0.1";
    Start();
    EXPECT_EQ(SendJob(File('\x02', "cfA001ws1", kControl) + File('\x03', "dfA001ws1", "x"), kPort,
                      "10.66.0.1"),
              Taken(5));
    EXPECT_TRUE(receiver_.WaitJobs(1, 5));
}

/* The sink alone, with names the server lets through from PCs named in
 * their code page: each byte that is not plain is stored as %XX, a name
 * cannot leave the job's folder or hide in it, and the log tells. */
TEST(FolderSink, NamesThatAreNotPlainAreStoredInASafeForm)
{
    std::string dir = MakeTempDir("ovnbr-folder-sink");
    ASSERT_FALSE(dir.empty());
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    FolderSinks sinks(dir + "/inbox", log);
    std::string why;
    ASSERT_TRUE(sinks.Prepare(&why)) << why;
    struct Case {
        std::string sent, stored;
    } cases[] = {
        {"cfA001JOHN'S", "cfA001JOHN%27S"},
        {"dfA001B\xdcRO", "dfA001B%DCRO"},
        {"../escape", "%2E.%2Fescape"},
        {".hidden", "%2Ehidden"},
        {"dfA001a b%", "dfA001a%20b%25"},
    };
    std::unique_ptr<JobSink> job = sinks.Open();
    JobAttributes attributes;
    attributes.kind = "lpd";
    attributes.queue = "lp";
    ASSERT_TRUE(job->Begin(attributes, &why)) << why;
    for (const Case &c : cases) {
        ASSERT_TRUE(job->File(c.sent, false, &why)) << why;
        ASSERT_TRUE(job->Write(c.sent.data(), c.sent.size(), &why)) << why;
    }
    ASSERT_TRUE(job->End(&why)) << why;
    std::vector<std::string> stored = ListDirWithHidden(dir + "/inbox/0001");
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(ReadWholeFile(dir + "/inbox/0001/" + c.stored), c.sent) << c.stored;
        expected.push_back(c.stored);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(ListDirWithHidden(dir + "/inbox"), std::vector<std::string>{"0001"});
    EXPECT_EQ(ListDirWithHidden(dir), std::vector<std::string>{"inbox"});
    std::string text(4096, '\0');
    rewind(log);
    text.resize(fread(&text[0], 1, text.size(), log));
    fclose(log);
    EXPECT_NE(text.find("(stored 'cfA001JOHN'S' as cfA001JOHN%27S, 'dfA001B?RO' as dfA001B%DCRO"),
              std::string::npos)
        << text;
    RemoveTree(dir);
}
