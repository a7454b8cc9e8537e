/*
 * The monitor's lock spans the machine: processes sharing a persistent
 * root hand out each job number once, as the threads of one spooler do.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "tests/support/machine.h"

namespace {

/* In a child: take `count` job numbers under MonitorLock, one per line. */
void TakeNumbers(const std::string &root, const std::string &out, int count)
{
    if (!PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT))
        _exit(2);
    DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    FILE *f = std::fopen(out.c_str(), "w");
    if (f == nullptr)
        _exit(3);
    for (int i = 0; i < count; i++) {
        EnterCriticalSection(&MonitorLock);
        DWORD n = NextJobNumber();
        LeaveCriticalSection(&MonitorLock);
        std::fprintf(f, "%u\n", (unsigned)n);
    }
    std::fclose(f);
    _exit(0);
}

/* Runs `children` processes taking `each` numbers; all numbers taken. */
std::vector<unsigned> Race(const std::string &dir, int children, int each)
{
    std::string root = dir + "/machine";
    EXPECT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    EXPECT_TRUE(PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll"));
    DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    MONITOR table{};
    InitializeMonitorEx(nullptr, &table); /* creates Config */
    PlatMachineClose();
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        if (pid == 0)
            TakeNumbers(root, dir + "/numbers" + std::to_string(c), each);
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

} // namespace

TEST(MachineLock, ProcessesSharingARootTakeEveryJobNumberOnce)
{
    std::string dir = MakeTempDir("ovnbr-lock");
    std::vector<unsigned> numbers = Race(dir, 4, 40);
    std::set<unsigned> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers.size(), 160u);
    EXPECT_EQ(distinct.size(), numbers.size()) << "a job number was handed out twice";
    EXPECT_EQ(*distinct.rbegin(), 159u);
    RemoveTree(dir);
}
