/*
 * Processes killed with SIGKILL, and processes writing at once, on one
 * persistent machine root:
 *
 *   HiveWriterKilledAnywhere     the hive loads with the old or the new
 *                                contents, never a mixture or nothing, and
 *                                the writer's temporary file is gone once
 *                                the hive was opened again
 *   WritersAtOnceLoseNothing     job numbers and ports written by several
 *                                processes at once: each number once, no
 *                                port lost
 *   PrintKilledAnywhere          after the next start of the monitor no
 *                                temporary job file is left, and the
 *                                receiver holds nothing or whole jobs
 *
 * The hive writer reports each rewrite as it begins and ends, and the kills
 * land at those reports; the prints' kills are spread over the time a print
 * takes, measured first.  Every loop is bounded in count and time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

extern char **environ;

namespace {

const char kTestKey[] = "SOFTWARE\\CrashTest";

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The value a hive writer stores in generation `n`: the number, then a
 * body that only that generation has. */
std::string Generation(unsigned n)
{
    std::string body = std::to_string(n) + ":";
    while (body.size() < 30000)
        body += "generation " + std::to_string(n) + ";";
    return body;
}

bool SetString(const char *keyPath, const char *name, const std::string &text)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)text.c_str(),
                                 (DWORD)text.size() + 1);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool GetString(const char *keyPath, const char *name, std::string *text)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (status == ERROR_SUCCESS)
        status = RegQueryValueExA(key, name, nullptr, nullptr, (LPBYTE)buffer.data(), &size);
    RegCloseKey(key);
    *text = buffer.data();
    return status == ERROR_SUCCESS;
}

/* In a child: rewrite the hive with generation after generation, writing
 * 'b' to `report` before each rewrite and 'e' once it has returned, so the
 * parent knows where the writer is without guessing from the clock. */
[[noreturn]] void WriteGenerations(const std::string &root, unsigned first, int report)
{
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT))
        _exit(2);
    for (unsigned n = first; n < first + 100000; n++) {
        if (write(report, "b", 1) != 1)
            _exit(4);
        if (!SetString(kTestKey, "Generation", Generation(n)))
            _exit(3);
        if (write(report, "e", 1) != 1)
            _exit(4);
    }
    _exit(0);
}

/* Reads the writer's next report byte within `seconds`; 0 on time-out or
 * end of file. */
char NextReport(int fd, double seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(seconds * 1000)) != 1)
        return 0;
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

/* Starts `argv` with its output thrown away, reading standard input from
 * `input` (-1: from /dev/null); its pid. */
pid_t Spawn(const std::vector<std::string> &argv, int input = -1)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/* Writes all of `bytes` to the non-blocking `fd` within `seconds`. */
bool Feed(int fd, const std::string &bytes, double seconds)
{
    double until = Now() + seconds;
    size_t done = 0;
    while (done < bytes.size() && Now() < until) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += (size_t)n;
        else
            usleep(2000);
    }
    return done == bytes.size();
}

/* The size of the largest file in a folder of `dir` whose name starts
 * with `prefix`; -1 when there is no such folder. */
long long LargestIncoming(const std::string &dir, const std::string &prefix)
{
    long long largest = -1;
    for (const std::string &folder : ListDirWithHidden(dir)) {
        if (folder.rfind(prefix, 0) != 0)
            continue;
        largest = std::max(largest, 0LL);
        for (const std::string &file : ListDirWithHidden(dir + "/" + folder)) {
            struct stat st;
            if (stat((dir + "/" + folder + "/" + file).c_str(), &st) == 0)
                largest = std::max(largest, (long long)st.st_size);
        }
    }
    return largest;
}

/* Waits up to `seconds` for `pid`; its exit status, or -1 (then killed). */
int Reap(pid_t pid, double seconds)
{
    double until = Now() + seconds;
    int status = 0;
    while (Now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void Kill(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

TEST(Crash, HiveWriterKilledAnywhereLeavesTheOldOrTheNewContents)
{
    std::string dir = MakeTempDir("ovnbr-crash-hive");
    std::string root = dir + "/machine";
    /* Contents the writer never touches, which every load must keep. */
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(SetString("SOFTWARE\\Keep", ("v" + std::to_string(i)).c_str(),
                              std::string(200, (char)('a' + i % 26))));
    ASSERT_TRUE(SetString(kTestKey, "Generation", Generation(0)));
    PlatMachineClose();

    /* Each round lets the writer finish 0, 1 or 2 rewrites and then kills it
     * in one of three places: as the next rewrite begins, some way into it
     * (a share of the last rewrite's length, as the writer reported it), or
     * just after it returned.  What the writer wrote before it died tells
     * which generations it finished and which one it was in. */
    enum { kAtStart, kInside, kAfter };
    unsigned last = 0;
    int loaded = 0, advanced = 0, cut = 0, leftTemp = 0;
    double writeSeconds = 0;
    const int kRounds = 30;
    for (int round = 0; round < kRounds; round++) {
        const int where = round % 3, wholeBefore = (round / 3) % 3;
        int report[2];
        ASSERT_EQ(0, pipe(report));
        pid_t writer = fork();
        if (writer == 0) {
            close(report[0]);
            WriteGenerations(root, last + 1, report[1]);
        }
        close(report[1]);
        int begun = 0, finished = 0;
        double begunAt = 0;
        auto next = [&](char want) {
            char c = NextReport(report[0], 60);
            if (c == 'b') {
                begun++;
                begunAt = Now();
            } else if (c == 'e') {
                finished++;
                writeSeconds = Now() - begunAt;
            }
            return c == want;
        };
        bool ok = true;
        for (int w = 0; ok && w < wholeBefore; w++)
            ok = next('b') && next('e');
        ok = ok && next('b');
        if (ok && where == kInside)
            usleep((useconds_t)(writeSeconds * 1e6 * ((round / 9) % 4 + 1) / 5));
        if (ok && where == kAfter)
            ok = next('e');
        Kill(writer);
        /* Whatever the writer reported before it died is still in the pipe. */
        for (char c; read(report[0], &c, 1) == 1;) {
            begun += c == 'b';
            finished += c == 'e';
        }
        close(report[0]);
        ASSERT_TRUE(ok) << "round " << round << ": the writer reported no progress in 60 s";
        auto temporaries = [&] {
            std::vector<std::string> found;
            for (const std::string &name : ListDirWithHidden(root))
                if (name.compare(0, 17, "registry.reg.new-") == 0)
                    found.push_back(name);
            return found;
        };
        leftTemp += !temporaries().empty();
        cut += begun > finished;

        ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT))
            << "round " << round << ": " << PlatLastDiagnostic();
        EXPECT_EQ(std::vector<std::string>(), temporaries())
            << "round " << round << ": the killed writer's temporary file outlived the next open";
        std::string text;
        ASSERT_TRUE(GetString(kTestKey, "Generation", &text)) << "round " << round;
        unsigned n = (unsigned)std::stoul(text);
        EXPECT_EQ(Generation(n), text) << "round " << round << ": one whole generation";
        /* Every finished rewrite is kept; the one cut may or may not be. */
        EXPECT_GE(n, last + finished) << "round " << round << ": a finished rewrite was lost";
        EXPECT_LE(n, last + begun) << "round " << round << ": a generation never written";
        std::string kept;
        EXPECT_TRUE(GetString("SOFTWARE\\Keep", "v49", &kept)) << "round " << round;
        EXPECT_EQ(std::string(200, (char)('a' + 49 % 26)), kept) << "round " << round;
        PlatMachineClose();
        loaded++;
        advanced += n > last;
        last = n;
    }
    RecordProperty("rounds", loaded);
    printf("[ crash ] %d kills of a hive writer: every hive loaded; %d had new contents, "
           "%d cut a rewrite, %d left the writer's temporary file (removed by the next open)\n",
           loaded, advanced, cut, leftTemp);
    EXPECT_EQ(kRounds, loaded);
    EXPECT_GT(cut, 0) << "no kill landed inside a rewrite";
    RemoveTree(dir);
}

TEST(Crash, WritersAtOnceLoseNoUpdateAndTakeEveryJobNumberOnce)
{
    std::string dir = MakeTempDir("ovnbr-crash-writers");
    std::string root = dir + "/machine";
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    ASSERT_TRUE(PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll"));
    ASSERT_TRUE(DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr));
    MONITOR table{};
    ASSERT_TRUE(InitializeMonitorEx(nullptr, &table));
    PlatMachineClose();

    /* Each child takes job numbers and adds ports of its own, alternately:
     * both rewrite the one hive. */
    const int kChildren = 4, kEach = 25;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT))
                _exit(2);
            DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
            FILE *out = std::fopen((dir + "/numbers" + std::to_string(c)).c_str(), "w");
            for (int i = 0; i < kEach; i++) {
                EnterCriticalSection(&MonitorLock);
                DWORD n = NextJobNumber();
                LeaveCriticalSection(&MonitorLock);
                std::fprintf(out, "%u\n", (unsigned)n);
                std::string port = std::string(MONITORS_KEY_PATH) + "\\" + MONITOR_KEY_NAME +
                                   "\\" + PORTS_SUBKEY;
                std::string name = "C" + std::to_string(c) + "_" + std::to_string(i) + ":";
                if (!SetString(port.c_str(), name.c_str(), "10.0.0." + std::to_string(i)))
                    _exit(3);
            }
            std::fclose(out);
            _exit(0);
        }
        children.push_back(pid);
    }
    /* Meanwhile the program adds ports the way a user does. */
    std::vector<pid_t> programs;
    for (int p = 0; p < 2; p++)
        programs.push_back(Spawn({ProgramPath(), "--root", root, "port", "add",
                                  "PROG" + std::to_string(p) + ":", "--address",
                                  "10.1.0." + std::to_string(p)}));
    for (pid_t pid : children)
        EXPECT_EQ(0, Reap(pid, 60));
    for (pid_t pid : programs)
        EXPECT_EQ(0, Reap(pid, 60));

    std::multiset<unsigned> numbers;
    for (int c = 0; c < kChildren; c++) {
        std::ifstream in(dir + "/numbers" + std::to_string(c));
        unsigned n;
        while (in >> n)
            numbers.insert(n);
    }
    std::set<unsigned> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ((size_t)(kChildren * kEach), numbers.size());
    EXPECT_EQ(numbers.size(), distinct.size()) << "a job number was handed out twice";
    if (!distinct.empty()) {
        EXPECT_EQ(0u, *distinct.begin());
        EXPECT_EQ((unsigned)(kChildren * kEach - 1), *distinct.rbegin()) << "no number skipped";
    }

    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    std::string ports = std::string(MONITORS_KEY_PATH) + "\\" + MONITOR_KEY_NAME + "\\" +
                        PORTS_SUBKEY;
    int missing = 0;
    std::string text;
    for (int c = 0; c < kChildren; c++)
        for (int i = 0; i < kEach; i++)
            missing += !GetString(ports.c_str(),
                                  ("C" + std::to_string(c) + "_" + std::to_string(i) + ":").c_str(),
                                  &text);
    for (int p = 0; p < 2; p++)
        missing += !GetString(ports.c_str(), ("PROG" + std::to_string(p) + ":").c_str(), &text);
    EXPECT_EQ(0, missing) << "ports lost to a concurrent rewrite";
    std::string seq;
    DWORD seqNum = 0, size = sizeof seqNum;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            (std::string(MONITORS_KEY_PATH) + "\\" + MONITOR_KEY_NAME + "\\" +
                             CONFIG_SUBKEY).c_str(),
                            0, KEY_READ, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "SeqNum", nullptr, nullptr, (LPBYTE)&seqNum,
                                              &size));
    RegCloseKey(key);
    EXPECT_EQ((DWORD)(kChildren * kEach - 1), seqNum);
    PlatMachineClose();
    RemoveTree(dir);
}

TEST(Crash, PrintKilledAnywhereLeavesNoTemporaryFileAndOnlyWholeJobs)
{
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "needs root: reserved source ports and a private network";
    std::string dir = MakeTempDir("ovnbr-crash-print");
    std::string root = dir + "/machine", inbox = dir + "/inbox";
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--raw-port", "0"});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();

    std::string document;
    for (int line = 0; document.size() < 3000000; line++)
        document += "line " + std::to_string(line) + " of the document\n";
    std::string path = dir + "/document";
    std::ofstream(path, std::ios::binary) << document;
    std::string spool = root + "/drives/c/WINDOWS/Spool/Printers";

    struct Port {
        const char *name, *protocol;
    } ports[] = {{"COUNTED:", "--lpr"}, {"STREAMED:", "--lpr-stream"}};
    int kills = 0, leftovers = 0;
    for (const Port &p : ports) {
        ProcessResult added = RunProcess(
            {ProgramPath(), "--root", root, "port", "add", p.name, "--address", "127.0.0.1:lp",
             p.protocol});
        ASSERT_EQ(0, added.status) << added.err;
        /* A whole print first: it arrives, and tells how long one takes. */
        double started = Now();
        ProcessResult whole = RunProcess({ProgramPath(), "--root", root, "print", p.name, path});
        double took = Now() - started;
        ASSERT_EQ(0, whole.status) << whole.err;
        const int kRounds = 12;
        for (int round = 0; round < kRounds; round++) {
            pid_t print = Spawn({ProgramPath(), "--root", root, "print", p.name, path});
            ASSERT_GT(print, 0);
            usleep((useconds_t)(took * 1e6 * (round + 0.5) / kRounds));
            Kill(print);
            kills++;
            /* The next start of the monitor on this root. */
            ProcessResult list = RunProcess({ProgramPath(), "--root", root, "port", "list"});
            EXPECT_EQ(0, list.status) << list.err;
            for (const std::string &name : ListDirWithHidden(spool)) {
                ADD_FAILURE() << p.name << " round " << round << ": " << name << " left behind";
                leftovers++;
            }
        }
    }

    /* A streamed data file ends with its connection, so a print killed
     * while the connection is open in the middle of it must not look to the
     * receiver like one that ended there. */
    int feed[2];
    ASSERT_EQ(0, pipe(feed));
    fcntl(feed[1], F_SETFL, O_NONBLOCK);
    fcntl(feed[1], F_SETFD, FD_CLOEXEC);
    pid_t stalled = Spawn({ProgramPath(), "--root", root, "print", "STREAMED:", "-"}, feed[0]);
    close(feed[0]);
    ASSERT_GT(stalled, 0);
    const size_t kHalf = document.size() / 2;
    EXPECT_TRUE(Feed(feed[1], document.substr(0, kHalf), 20));
    double until = Now() + 20;
    while (LargestIncoming(inbox, ".incoming") < (long long)kHalf / 2 && Now() < until)
        usleep(10000);
    EXPECT_GE(LargestIncoming(inbox, ".incoming"), (long long)kHalf / 2)
        << "the stalled print's data never reached the receiver";
    Kill(stalled);
    kills++;
    close(feed[1]);
    until = Now() + 20;
    while (LargestIncoming(inbox, ".incoming") >= 0 && Now() < until)
        usleep(10000);
    EXPECT_EQ(-1, LargestIncoming(inbox, ".incoming")) << "the receiver never saw the end";
    receiver.Stop();

    int jobs = 0;
    for (const std::string &job : ListDirWithHidden(inbox)) {
        if (job[0] == '.')
            continue; /* a job still coming in when the receiver stopped */
        for (const std::string &file : ListDirWithHidden(inbox + "/" + job)) {
            if (file.rfind("df", 0) == 0) {
                EXPECT_TRUE(ReadWholeFile(inbox + "/" + job + "/" + file) == document)
                    << "job " << job << " holds " << file << " in part";
                jobs++;
            }
        }
    }
    printf("[ crash ] %d prints killed, %d jobs stored whole (2 of them unkilled), "
           "%d temporary files left\n", kills, jobs, leftovers);
    EXPECT_GE(jobs, 2);
    RemoveTree(dir);
}
