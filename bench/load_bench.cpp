/*
 * Many ports printing at once, as separate `ovnbr print` processes on one
 * machine root, to `ovnbr receive` loopback printers:
 *
 *   LoadPorts32         32 ports (a third of them per protocol) printing
 *                       jobs one after another at once, one receiver per
 *                       protocol; checks that every job arrived once and
 *                       byte-identical and that no LPD job number came twice;
 *                       jobs per minute and where the time goes
 *   LoadPortNumConvoy   8 prints on 8 ports at once on a fresh root after a
 *                       burst left the highest reserved ports in TIME_WAIT,
 *                       and 16 prints on 8 ports at once: how long each took
 *
 * Each case runs in a network namespace of its own (made fresh, so no
 * TIME_WAIT of an earlier case is left) and in a temporary root.  The
 * program is OVNBR_BUILD_DIR/ovnbr, or $OVNBR_PROGRAM, so that an older
 * build can be measured by the same bench.  OVNBR_LOAD_JOBS sets the jobs
 * per port of LoadPorts32 (4).
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/programs.h"
#include "tests/support/netns.h"

namespace {

/* The Config value PortNum in the root's hive; -1 when missing. */
long PortNum(const std::string &root)
{
    std::ifstream hive(root + "/registry.reg");
    std::string line;
    while (std::getline(hive, line))
        if (line.rfind("\"PortNum\"=dword:", 0) == 0)
            return std::strtol(line.c_str() + 16, nullptr, 16);
    return -1;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

/* A document nobody else prints: its name in its first line, then bytes of
 * every value from a generator seeded by the name. */
std::string Document(const std::string &name, size_t size)
{
    std::string text = "ovnbr load job " + name + "\n";
    unsigned state = 2166136261u;
    for (char c : name)
        state = (state ^ (unsigned char)c) * 16777619u;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += (char)(state >> 16);
    }
    return text;
}

struct Arrived {
    int lpdNumber = -1; /* from the control file's name; -1 for raw */
    std::string data;
};

/* The jobs stored under a receiver's folder. */
std::vector<Arrived> Collect(const std::string &dir)
{
    std::vector<Arrived> jobs;
    DIR *top = opendir(dir.c_str());
    if (top == nullptr)
        return jobs;
    while (struct dirent *e = readdir(top)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string folder = dir + "/" + e->d_name;
        Arrived job;
        DIR *inner = opendir(folder.c_str());
        if (inner == nullptr)
            continue;
        while (struct dirent *f = readdir(inner)) {
            std::string name = f->d_name;
            if (name.rfind("cf", 0) == 0 && name.size() >= 6)
                job.lpdNumber = std::atoi(name.substr(3, 3).c_str());
            else if (name.rfind("df", 0) == 0 || name == "raw")
                job.data = Slurp(folder + "/" + name);
        }
        closedir(inner);
        jobs.push_back(job);
    }
    closedir(top);
    return jobs;
}

size_t CountJobs(const std::string &dir) { return Collect(dir).size(); }

struct Receiver {
    std::string dir;
    pid_t pid = -1;
    bool Start(const std::string &base, const char *name, const char *bind, bool lpd)
    {
        dir = base + "/" + name;
        pid = Spawn({"receive", "--dir", dir, "--bind", bind, "--lpd-port", lpd ? "515" : "0",
                     "--raw-port", lpd ? "0" : "9100"},
                    base + "/" + name + ".log", true);
        return WaitListening(bind, lpd ? 515 : 9100);
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

/* Leaves the reserved ports from `highest` down, `count` of them, in
 * TIME_WAIT on this side, as a burst of jobs that just ended would. */
bool Burst(int highest, int count)
{
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(6515);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, (struct sockaddr *)&at, sizeof at) != 0 || listen(server, 64) != 0) {
        close(server);
        return false;
    }
    bool ok = true;
    for (int port = highest; port > highest - count && ok; port--) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)port);
        ok = bind(c, (struct sockaddr *)&local, sizeof local) == 0 &&
             connect(c, (struct sockaddr *)&at, sizeof at) == 0;
        int a = ok ? accept(server, nullptr, nullptr) : -1;
        close(c); /* this side closes first: it keeps the TIME_WAIT */
        if (a >= 0) {
            char byte;
            while (recv(a, &byte, 1, 0) > 0) {
            }
            close(a);
        }
    }
    close(server);
    return ok;
}

/* A root with `ports` ports NAME01: ... and the program's answer. */
bool MakeRoot(const std::string &root, const std::string &log,
              const std::vector<std::vector<std::string>> &ports)
{
    if (RunProgram({"--root", root, "install"}, log, true).status != 0)
        return false;
    for (const std::vector<std::string> &add : ports) {
        std::vector<std::string> args = {"--root", root, "port", "add"};
        args.insert(args.end(), add.begin(), add.end());
        if (RunProgram(args, log, true).status != 0)
            return false;
    }
    return true;
}

std::string PortName(int i)
{
    char name[16];
    snprintf(name, sizeof name, "P%02d:", i);
    return name;
}

/* `prints` processes on `ports` ports (print i on port i % ports), all
 * started at once; a small counted job each.  Prints each one's time. */
int Convoy(const char *what, int ports, int prints, bool burst)
{
    if (!EnterPrivateNetwork()) {
        printf("   needs root (a network namespace of its own)\n");
        return 1;
    }
    std::string base = TempDir("convoy");
    std::string root = base + "/root", log = base + "/ovnbr.log";
    std::vector<std::vector<std::string>> adds;
    for (int i = 0; i < ports; i++)
        adds.push_back({PortName(i), "--address", "127.0.0.1:lp"});
    Receiver lpd;
    if (!MakeRoot(root, log, adds) || !lpd.Start(base, "lpd", "127.0.0.1", true)) {
        printf("   cannot set up (see %s)\n", log.c_str());
        return 1;
    }
    if (burst && !Burst(1023, 20)) {
        printf("   cannot make the burst\n");
        return 1;
    }
    std::vector<std::string> files;
    for (int i = 0; i < prints; i++) {
        files.push_back(base + "/doc" + std::to_string(i));
        std::ofstream(files.back(), std::ios::binary) << Document(what + std::to_string(i), 4096);
    }
    std::vector<pid_t> pids;
    double start = Now();
    for (int i = 0; i < prints; i++)
        pids.push_back(Spawn({"--root", root, "print", PortName(i % ports), files[i], "--give-up-after", "120"}, log, true));
    /* In the order they end: each print's own time. */
    std::vector<double> walls;
    int failed = 0;
    std::set<pid_t> running(pids.begin(), pids.end());
    while (!running.empty()) {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0 && errno != EINTR)
            break;
        if (running.erase(pid) == 0)
            continue;
        walls.push_back(Now() - start);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    double total = Now() - start;
    std::vector<double> sorted = walls;
    std::sort(sorted.begin(), sorted.end());
    printf("   %s: %d prints on %d ports%s, all started at once: %.1f s in all, %d failed\n",
           what, prints, ports, burst ? " after a burst (1023-1004 in TIME_WAIT)" : "", total,
           failed);
    printf("   finished after (s):");
    for (double w : sorted)
        printf(" %.1f", w);
    printf("\n   PortNum afterwards %ld (from 1023: %ld ports taken for %d connections)\n",
           PortNum(root), 1023 - PortNum(root), prints);
    bool allThere = false;
    for (int i = 0; i < 100 && !allThere; i++) {
        allThere = CountJobs(lpd.dir) >= (size_t)prints;
        if (!allThere)
            usleep(100000);
    }
    lpd.Stop();
    size_t arrived = CountJobs(lpd.dir);
    printf("   jobs arrived: %zu of %d\n", arrived, prints);
    if (failed == 0 && arrived == (size_t)prints)
        RemoveTree(base);
    else
        printf("   kept %s\n", base.c_str());
    return failed == 0 && arrived == (size_t)prints ? 0 : 1;
}

} // namespace

OVNBR_BENCH(LoadPortNumConvoy)
{
    int a = Convoy("burst8", 8, 8, true);
    int b = Convoy("sixteen", 8, 16, false);
    return a | b;
}

OVNBR_BENCH(LoadPorts32)
{
    const int kPorts = 32;
    const char *jobsText = getenv("OVNBR_LOAD_JOBS");
    const int jobsPerPort = jobsText != nullptr && atoi(jobsText) > 0 ? atoi(jobsText) : 4;
    if (!EnterPrivateNetwork()) {
        printf("   needs root (a network namespace of its own)\n");
        return 1;
    }
    std::string base = TempDir("load");
    std::string root = base + "/root", log = base + "/ovnbr.log";
    /* One receiver per protocol, each on a loopback address of its own. */
    const char *const addresses[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    const char *const protocols[3] = {"--lpr", "--lpr-stream", "--raw"};
    std::vector<std::vector<std::string>> adds;
    for (int i = 0; i < kPorts; i++) {
        int p = i % 3;
        if (p == 2)
            adds.push_back({PortName(i), "--address", addresses[p], "--raw"});
        else
            adds.push_back({PortName(i), "--address", std::string(addresses[p]) + ":lp",
                            protocols[p]});
    }
    Receiver receivers[3];
    if (!MakeRoot(root, log, adds)) {
        printf("   cannot set up the root (see %s)\n", log.c_str());
        return 1;
    }
    const char *const names[3] = {"counted", "streamed", "raw"};
    for (int p = 0; p < 3; p++)
        if (!receivers[p].Start(base, names[p], addresses[p], p != 2)) {
            printf("   receiver %s did not start\n", names[p]);
            return 1;
        }

    const size_t kSize = 64 * 1024;
    std::map<std::string, std::string> expected; /* content -> job */
    std::vector<std::vector<std::string>> files(kPorts);
    for (int i = 0; i < kPorts; i++)
        for (int j = 0; j < jobsPerPort; j++) {
            std::string name = PortName(i) + std::to_string(j);
            std::string path = base + "/doc-" + std::to_string(i) + "-" + std::to_string(j);
            std::string text = Document(name, kSize + (size_t)((i * 7 + j * 131) % 4096));
            std::ofstream(path, std::ios::binary) << text;
            expected[text] = name;
            files[i].push_back(path);
        }

    /* One job alone first: what a print costs when nothing competes. */
    std::string alone = base + "/alone";
    std::ofstream(alone, std::ios::binary) << Document("alone", kSize);
    double t0 = Now();
    Finished single = WaitFor(Spawn({"--root", root, "print", PortName(0), alone}, log, true), t0);
    expected[Document("alone", kSize)] = "alone";
    long portNumBefore = PortNum(root);

    std::mutex mutex;
    std::vector<double> walls, cpus;
    int failed = 0;
    double start = Now();
    std::vector<std::thread> drivers;
    for (int i = 0; i < kPorts; i++)
        drivers.emplace_back([&, i] {
            for (const std::string &file : files[i]) {
                double t = Now();
                Finished f = WaitFor(Spawn({"--root", root, "print", PortName(i), file, "--give-up-after", "120"}, log, true), t);
                std::lock_guard<std::mutex> hold(mutex);
                walls.push_back(f.wall);
                cpus.push_back(f.cpu);
                failed += f.status != 0;
            }
        });
    for (std::thread &d : drivers)
        d.join();
    double total = Now() - start;
    long portNumAfter = PortNum(root);
    int jobs = kPorts * jobsPerPort;

    /* The receivers store a job once its last byte is in: wait for them. */
    size_t want[3] = {0, 0, 0};
    for (int i = 0; i < kPorts; i++)
        want[i % 3] += (size_t)jobsPerPort;
    want[0] += 1; /* the job alone */
    for (int p = 0; p < 3; p++)
        for (int k = 0; k < 100 && CountJobs(receivers[p].dir) < want[p]; k++)
            usleep(100000);
    for (Receiver &r : receivers)
        r.Stop();

    int problems = 0;
    std::set<std::string> seen;
    std::map<int, int> numbers;
    for (int p = 0; p < 3; p++) {
        std::vector<Arrived> arrived = Collect(receivers[p].dir);
        if (arrived.size() != want[p]) {
            printf("   %s receiver: %zu jobs, expected %zu\n", names[p], arrived.size(), want[p]);
            problems++;
        }
        for (const Arrived &a : arrived) {
            auto found = expected.find(a.data);
            if (found == expected.end()) {
                printf("   %s receiver: a job of %zu bytes that was never printed\n", names[p],
                       a.data.size());
                problems++;
            } else if (!seen.insert(found->second).second) {
                printf("   job %s arrived twice\n", found->second.c_str());
                problems++;
            }
            if (p != 2 && ++numbers[a.lpdNumber] == 2) {
                printf("   LPD job number %03d used twice\n", a.lpdNumber);
                problems++;
            }
        }
    }
    if (seen.size() != expected.size()) {
        printf("   %zu of %zu jobs arrived\n", seen.size(), expected.size());
        problems++;
    }

    long taken = portNumBefore - portNumAfter;
    printf("   %d ports, %d jobs each (a third per protocol), %zu bytes a job: %.1f s, %.0f jobs "
           "per minute; %d prints failed\n",
           kPorts, jobsPerPort, kSize, total, 60.0 * jobs / total, failed);
    printf("   one job alone first: %.2f s wall, %.3f s cpu\n", single.wall, single.cpu);
    printf("   under load, per print process: wall median %.2f s, 90 %% %.2f s, max %.2f s; "
           "cpu median %.3f s\n",
           Percentile(walls, 0.5), Percentile(walls, 0.9), Percentile(walls, 1.0),
           Percentile(cpus, 0.5));
    printf("   source ports: PortNum %ld -> %ld, %ld ports taken for %d connections (%ld passed "
           "over, 1 s pause each)\n",
           portNumBefore, portNumAfter, taken, jobs, taken - jobs);
    printf("   checked: %zu jobs byte-identical, %zu distinct LPD job numbers, %d problems\n",
           seen.size(), numbers.size(), problems);
    if (problems == 0 && failed == 0)
        RemoveTree(base);
    else
        printf("   kept %s\n", base.c_str());
    return problems == 0 && failed == 0 ? 0 : 1;
}
