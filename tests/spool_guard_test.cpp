/*
 * A job's temporary files against other processes' start-up sweeps: every
 * ovnbr command loads the monitor, which deletes the spool directory's
 * OVNBR<nnn>.dtf and .ctf files.  A counted job closes its data file when
 * the document ends and sends it, again and again while the server refuses;
 * the files must stay its own until it deletes them itself, and a crashed
 * process's files must still be swept.
 *
 * Real processes on one machine root, against a refusing server of the
 * test's own and `ovnbr receive`; the prints run on the virtual clock, so
 * their retry waits pass at once.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

const char kServer[] = "127.0.0.2";

/* An LPD server on kServer:515 that reads the receive-job command and
 * answers it with a refusal (a non-zero byte), as a server with its queue
 * disabled does.  Told to hold, it keeps the first job's command
 * unanswered until released, then takes the job and its control file and
 * drops the connection before the data file. */
class RefusingServer {
public:
    explicit RefusingServer(bool hold = false) : hold_(hold) {}
    bool Start()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(515);
        inet_pton(AF_INET, kServer, &a.sin_addr);
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 16) != 0)
            return false;
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    /* Stops refusing: the port is free for the real receiver. */
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    ~RefusingServer() { Stop(); }
    int Refused() const { return refused_.load(); }
    bool Holding() const { return holding_.load(); }
    void Release() { released_ = true; }
    /* The control file the held job sent, once it did. */
    std::string Control() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return control_;
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string line = ReadLine(c);
            if (hold_ && !line.empty()) {
                hold_ = false;
                TakeControlFile(c);
            } else {
                const char refusal = 1;
                if (!line.empty() && write(c, &refusal, 1) == 1)
                    refused_++;
            }
            close(c);
        }
    }
    /* One line up to its '\n' (kept), or "" on a bounded timeout. */
    static std::string ReadLine(int c)
    {
        std::string line;
        pollfd q{c, POLLIN, 0};
        char ch = 0;
        while (line.size() < 1024 && poll(&q, 1, 2000) > 0 && read(c, &ch, 1) == 1) {
            line += ch;
            if (ch == '\n')
                return line;
        }
        return "";
    }
    void TakeControlFile(int c)
    {
        holding_ = true;
        for (int i = 0; i < 1000 && !released_ && !stop_; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const char ok = 0;
        std::string command;
        if (write(c, &ok, 1) != 1 || (command = ReadLine(c)).size() < 2 || command[0] != 2 ||
            write(c, &ok, 1) != 1)
            return;
        size_t size = strtoul(command.c_str() + 1, nullptr, 10);
        std::string bytes;
        char buffer[4096];
        pollfd q{c, POLLIN, 0};
        while (bytes.size() < size + 1 && poll(&q, 1, 2000) > 0) {
            ssize_t got = read(c, buffer, std::min(sizeof buffer, size + 1 - bytes.size()));
            if (got <= 0)
                break;
            bytes.append(buffer, (size_t)got);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        control_ = bytes.substr(0, size);
    }
    bool hold_;
    std::atomic<bool> holding_{false}, released_{false};
    mutable std::mutex mutex_;
    std::string control_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
};

class SpoolGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot() || !HasPrivateNetwork())
            GTEST_SKIP() << "needs root: reserved source ports, a private network";
        dir_ = MakeTempDir("ovnbr-guard");
        root_ = dir_ + "/machine";
        inbox_ = dir_ + "/inbox";
        spool_ = root_ + "/drives/c/WINDOWS/Spool/Printers";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            RemoveTree(dir_);
    }

    void AddPort(const std::string &name, const char *protocol = "--lpr")
    {
        ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "port", "add", name,
                                      "--address", std::string(kServer) + ":lp", protocol});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string Document(int n, size_t size)
    {
        return WriteDocumentLines(dir_ + "/doc" + std::to_string(n), n, size);
    }
    BackgroundProcess *Print(const std::string &port, int n)
    {
        return new BackgroundProcess({ProgramPath(), "--root", root_, "--virtual-clock", "print",
                                      port, dir_ + "/doc" + std::to_string(n),
                                      "--give-up-after", "100000"});
    }
    /* `ovnbr port list`: loads the monitor, and so sweeps the spool folder. */
    void Sweep()
    {
        ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "port", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    /* The print's exit status; fails at once when the job was held for a
     * spool error (its data file gone), rather than waiting for the give-up. */
    int Finish(BackgroundProcess &print)
    {
        int status = -1;
        bool ended = WaitUntil(
            [&] {
                status = print.Wait(0.05);
                return status >= 0 ||
                       print.Output().find("Spool Error") != std::string::npos;
            },
            60);
        EXPECT_TRUE(ended) << print.Output();
        return status;
    }

    std::string dir_, root_, inbox_, spool_;
};

} // namespace

/* The print waits to retry against a refusing server, its files closed,
 * while another command sweeps; then the server takes the job. */
TEST_F(SpoolGuard, ACountedJobWaitingToRetryKeepsItsFilesThroughAnotherProcessSweep)
{
    AddPort("P:");
    const std::string document = Document(0, 200000);
    RefusingServer refuser;
    ASSERT_TRUE(refuser.Start());
    std::unique_ptr<BackgroundProcess> print(Print("P:", 0));
    ASSERT_TRUE(WaitUntil([&] { return refuser.Refused() >= 2; }, 30)) << print->Output();
    ASSERT_EQ(FilesEndingIn(spool_, ".dtf").size(), 1u) << print->Output();

    Sweep();
    EXPECT_EQ(FilesEndingIn(spool_, ".dtf").size(), 1u) << "the other command's sweep deleted it";
    EXPECT_EQ(FilesEndingIn(spool_, ".ctf").size(), 1u) << "the other command's sweep deleted it";

    refuser.Stop();
    BackgroundProcess receiver(
        {ProgramPath(), "receive", "--dir", inbox_, "--bind", kServer, "--jobs", "1"});
    ASSERT_EQ(Finish(*print), 0) << print->Output();
    ASSERT_EQ(receiver.Wait(30), 0) << receiver.Output();
    std::multiset<std::string> data, control;
    ReceivedFiles(inbox_, &data, &control);
    EXPECT_EQ(data.size(), 1u);
    EXPECT_EQ(data.count(document), 1u) << "the job arrived whole";
    EXPECT_TRUE(ListDir(spool_).empty()) << "no temporary file is left";
}

/* The sweep runs while the job's own attempt waits for the server to
 * take it: the control file is written and closed, and read again once the
 * server answers.  Counted and streamed LPD alike. */
TEST_F(SpoolGuard, TheControlFileStaysWhileTheServerTakesItsTimeToAnswer)
{
    struct Row {
        const char *port, *protocol;
    } rows[] = {{"COUNTED:", "--lpr"}, {"STREAMED:", "--lpr-stream"}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.protocol);
        AddPort(row.port, row.protocol);
        const std::string document = Document(n, 20000);
        RefusingServer holder(true);
        ASSERT_TRUE(holder.Start());
        std::unique_ptr<BackgroundProcess> print(Print(row.port, n));
        ASSERT_TRUE(WaitUntil([&] { return holder.Holding(); }, 30)) << print->Output();
        ASSERT_EQ(FilesEndingIn(spool_, ".ctf").size(), 1u) << print->Output();

        Sweep();
        EXPECT_EQ(FilesEndingIn(spool_, ".ctf").size(), 1u) << "the other command's sweep deleted it";
        holder.Release();
        ASSERT_TRUE(WaitUntil([&] { return !holder.Control().empty(); }, 10))
            << "the control file never came: " << print->Output();
        EXPECT_EQ(holder.Control().rfind("H", 0), 0u) << holder.Control();

        /* The held connection was dropped before the data file: the job
         * goes again, to the real receiver. */
        holder.Stop();
        std::string inbox = inbox_ + std::to_string(n);
        BackgroundProcess receiver(
            {ProgramPath(), "receive", "--dir", inbox, "--bind", kServer, "--jobs", "1"});
        ASSERT_EQ(Finish(*print), 0) << print->Output();
        ASSERT_EQ(receiver.Wait(30), 0) << receiver.Output();
        std::string arrived = ReceivedData(inbox);
        EXPECT_TRUE(arrived == document) << "arrived " << arrived.size() << " bytes";
        EXPECT_TRUE(ListDir(spool_).empty()) << "no temporary file is left";
        n++;
    }
}

/* A print killed while it waits leaves its files behind, no longer held:
 * the next command's sweep takes them. */
TEST_F(SpoolGuard, ACrashedPrintsFilesAreSweptByTheNextCommand)
{
    AddPort("P:");
    Document(0, 50000);
    RefusingServer refuser;
    ASSERT_TRUE(refuser.Start());
    std::unique_ptr<BackgroundProcess> print(Print("P:", 0));
    ASSERT_TRUE(WaitUntil([&] { return refuser.Refused() >= 1; }, 30)) << print->Output();
    print->Crash();
    ASSERT_EQ(FilesEndingIn(spool_, ".dtf").size(), 1u);
    ASSERT_EQ(FilesEndingIn(spool_, ".ctf").size(), 1u);

    Sweep();
    EXPECT_TRUE(ListDir(spool_).empty()) << "the crashed print's files were left";
}

/* Counted prints on several ports, started one after another while the
 * earlier ones wait to retry: each start sweeps while the others hold
 * closed files.  Every job arrives once and byte-identical, under a job
 * number of its own. */
TEST_F(SpoolGuard, StaggeredPrintsFromSeparateProcessesAllArriveWhole)
{
    const int kPrints = 6;
    std::vector<std::string> documents;
    for (int i = 0; i < kPrints; i++) {
        AddPort("P" + std::to_string(i) + ":");
        documents.push_back(Document(i, 30000 + 7919 * (size_t)i));
    }
    RefusingServer refuser;
    ASSERT_TRUE(refuser.Start());
    std::vector<std::unique_ptr<BackgroundProcess>> prints;
    for (int i = 0; i < kPrints; i++) {
        prints.emplace_back(Print("P" + std::to_string(i) + ":", i));
        /* This one has swept and made its data file before the next one
         * starts. */
        ASSERT_TRUE(WaitUntil([&] { return FilesEndingIn(spool_, ".dtf").size() == (size_t)i + 1; }, 10))
            << prints.back()->Output();
    }
    refuser.Stop();
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox_, "--bind", kServer,
                                "--jobs", std::to_string(kPrints)});
    for (int i = 0; i < kPrints; i++)
        EXPECT_EQ(Finish(*prints[(size_t)i]), 0) << "print " << i << ": " << prints[(size_t)i]->Output();
    ASSERT_EQ(receiver.Wait(30), 0) << receiver.Output();

    std::multiset<std::string> data, control;
    ReceivedFiles(inbox_, &data, &control);
    EXPECT_EQ(data.size(), (size_t)kPrints);
    for (int i = 0; i < kPrints; i++)
        EXPECT_EQ(data.count(documents[(size_t)i]), 1u) << "document " << i;
    /* cfA<nnn><host>: the job number is the three digits after "cfA". */
    std::set<std::string> numbers;
    for (const std::string &name : control)
        numbers.insert(name.substr(3, 3));
    EXPECT_EQ(numbers.size(), (size_t)kPrints) << "a job number came twice";
    EXPECT_TRUE(ListDir(spool_).empty()) << "no temporary file is left";
}
