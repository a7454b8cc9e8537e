/*
 * The monitor's lock spans the machine: processes sharing a persistent
 * root hand out each job number once, as the threads of one spooler do.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/fault.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "tests/support/machine.h"
#include "transport/tcp.h"

namespace {

typedef unsigned (*Take)(void);

unsigned TakeJobNumber(void)
{
    EnterCriticalSection(&MonitorLock);
    DWORD n = NextJobNumber();
    LeaveCriticalSection(&MonitorLock);
    return (unsigned)n;
}

unsigned TakeStart(void)
{
    PortRecord record;
    std::memset(&record, 0, sizeof record);
    TakeSourcePort(&record);
    return (unsigned)record.sourcePort;
}

/* In a child: `count` takes, one number per line. */
void TakeNumbers(const std::string &root, const std::string &out, int count, Take take,
                 void (*prepare)(void))
{
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT))
        _exit(2);
    DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    FILE *f = std::fopen(out.c_str(), "w");
    if (f == nullptr)
        _exit(3);
    if (prepare != nullptr)
        prepare();
    for (int i = 0; i < count; i++)
        std::fprintf(f, "%u\n", take());
    std::fclose(f);
    _exit(0);
}

/* The machine of the race, with its monitor installed and Config made. */
std::string MakeMachine(const std::string &dir)
{
    std::string root = dir + "/machine";
    EXPECT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    EXPECT_TRUE(PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll"));
    DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    MONITOR table{};
    InitializeMonitorEx(nullptr, &table); /* creates Config */
    return root;
}

/* Runs `children` processes on the machine in `dir` taking `each`
 * numbers; all numbers taken. */
std::vector<unsigned> Race(const std::string &dir, int children, int each, Take take,
                           void (*prepare)(void) = nullptr)
{
    std::string root = dir + "/machine";
    PlatMachineClose();
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        if (pid == 0)
            TakeNumbers(root, dir + "/numbers" + std::to_string(c), each, take, prepare);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<unsigned> numbers;
    for (int c = 0; c < children; c++) {
        std::ifstream in(dir + "/numbers" + std::to_string(c));
        unsigned n;
        while (in >> n)
            numbers.push_back(n);
    }
    return numbers;
}

/* The source-port race made certain: each take, as it stores PortNum,
 * meets the other processes' takes at a barrier, unless it holds the
 * machine's lock (which must keep them out until it is done).  So takes
 * without the lock all read PortNum before any of them stores it. */
const int kRacers = 4;
std::string gLockPath;
struct Barrier {
    std::atomic<int> arrived;
    std::atomic<int> metNoOne; /* waits that ran out */
};
Barrier *gBarrier = nullptr; /* shared by the racers */
int gRound = 0;

bool MachineLockHeld()
{
    int fd = open(gLockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    /* Shared: the racers' own looks do not stand in each other's way. */
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

DWORD MeetAtTheStore(LPCSTR call)
{
    if (std::strcmp(call, "RegSetValueExA") != 0 || MachineLockHeld())
        return 0;
    gRound++;
    gBarrier->arrived.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gBarrier->arrived.load() < kRacers * gRound) {
        if (std::chrono::steady_clock::now() >= deadline) {
            gBarrier->metNoOne.fetch_add(1);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0; /* every call passes */
}

void RaceAtTheStore() { PlatFaultSetAny(MeetAtTheStore, 0, 0); }

} // namespace

TEST(MachineLock, ProcessesSharingARootTakeEveryJobNumberOnce)
{
    std::string dir = MakeTempDir("ovnbr-lock");
    MakeMachine(dir);
    std::vector<unsigned> numbers = Race(dir, 4, 40, TakeJobNumber);
    std::set<unsigned> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers.size(), 160u);
    EXPECT_EQ(distinct.size(), numbers.size()) << "a job number was handed out twice";
    EXPECT_EQ(*distinct.rbegin(), 159u);
    RemoveTree(dir);
}

/* Connections started together in several processes take successive
 * source ports: no two the same start, and PortNum moved on by as many. */
TEST(MachineLock, ProcessesSharingARootTakeEverySourcePortStartOnce)
{
    const int kEach = 5;
    std::string dir = MakeTempDir("ovnbr-lock");
    std::string root = MakeMachine(dir);
    EnterCriticalSection(&MonitorLock);
    ASSERT_EQ(0, SetMonitorDword(CONFIG_SUBKEY, "PortNum", 1000));
    LeaveCriticalSection(&MonitorLock);
    gLockPath = root + "/machine.lock";
    void *shared = mmap(nullptr, sizeof(Barrier), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gBarrier = new (shared) Barrier();
    gBarrier->arrived.store(0);
    gBarrier->metNoOne.store(0);

    std::vector<unsigned> starts = Race(dir, kRacers, kEach, TakeStart, RaceAtTheStore);
    std::set<unsigned> distinct(starts.begin(), starts.end());
    EXPECT_EQ(starts.size(), (size_t)(kRacers * kEach));
    EXPECT_EQ(distinct.size(), starts.size()) << "two connections got the same start";
    EXPECT_EQ(*distinct.rbegin(), 1000u);
    EXPECT_EQ(*distinct.begin(), 1000u - kRacers * kEach + 1);
    EXPECT_EQ(gBarrier->metNoOne.load(), 0) << "a racer holding the lock was not seen holding it";

    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT));
    DWORD portNum = 0;
    EXPECT_EQ(0, GetMonitorDword(CONFIG_SUBKEY, "PortNum", &portNum));
    EXPECT_EQ(portNum, 1000u - kRacers * kEach) << "moved on by the number taken";
    PlatMachineClose();
    munmap(shared, sizeof(Barrier));
    RemoveTree(dir);
}
