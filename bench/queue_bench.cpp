/*
 * What a job's bookkeeping costs in the spooler stand-in: the calls the
 * monitor makes about once a second while it waits (GetJobA), the status
 * texts it sets (GetJobA + SetJobA), and a job made and taken away (as
 * every print does), in a process's own queue and in the machine's shared
 * queue (queue file under a lock), with and without jobs of other live
 * processes in it.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/machine.h"
#include "platform/spooler.h"

namespace {

const char kPrinter[] = "bench printer";

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Microseconds per call of `step`, over `count` calls (best of three). */
template <typename F> double PerCall(int count, F step)
{
    double best = 1e30;
    for (int run = 0; run < 3; run++) {
        double start = Now();
        for (int i = 0; i < count; i++)
            if (!step())
                return -1;
        double each = (Now() - start) * 1e6 / count;
        if (each < best)
            best = each;
    }
    return best;
}

bool ReadStatus(HANDLE printer, DWORD id)
{
    BYTE block[1024];
    DWORD needed = 0;
    GetJobA(printer, id, 2, nullptr, 0, &needed);
    return needed > 0 && needed <= sizeof block &&
           GetJobA(printer, id, 2, block, needed, &needed);
}

bool SetText(HANDLE printer, DWORD id, const char *text)
{
    BYTE block[1024];
    DWORD needed = 0;
    GetJobA(printer, id, 2, nullptr, 0, &needed);
    if (needed == 0 || needed > sizeof block || !GetJobA(printer, id, 2, block, needed, &needed))
        return false;
    ((JOB_INFO_2A *)block)->pStatus = (LPSTR)text;
    return SetJobA(printer, id, 2, block, 0);
}

/* Children that each submit one job on `root` and then wait to be killed,
 * so that the queue holds jobs of other live processes. */
std::vector<pid_t> StartOwners(const char *root, int count)
{
    std::vector<pid_t> children;
    for (int i = 0; i < count; i++) {
        int ready[2];
        if (pipe(ready) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            PlatMachineOpen(root, PLAT_MACHINE_PERSISTENT);
            DWORD id = PlatSpoolerSubmitJob(kPrinter, "other process", "bench");
            char c = id != 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        char c = 0;
        if (pid > 0 && read(ready[0], &c, 1) == 1 && c == 1)
            children.push_back(pid);
        close(ready[0]);
        close(ready[1]);
    }
    return children;
}

void StopOwners(const std::vector<pid_t> &children)
{
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace

OVNBR_BENCH(QueueJobBookkeeping)
{
    char rootTemplate[] = "/tmp/ovnbr-queuebench-XXXXXX";
    if (mkdtemp(rootTemplate) == nullptr)
        return 1;
    const int kCalls = 20000, kJobs = 2000;
    std::printf("   microseconds per call, best of 3 runs of %d calls (%d for create+remove)\n",
                kCalls, kJobs);
    std::printf("   %-34s %10s %12s %12s\n", "", "GetJobA", "text set", "create+remove");
    struct Setting {
        const char *name;
        bool persistent;
        int others;
    } settings[] = {
        {"one process's queue (in memory)", false, 0},
        {"machine queue, this job only", true, 0},
        {"machine queue, 10 other processes", true, 10},
    };
    int failed = 0;
    for (const Setting &s : settings) {
        if (!PlatMachineOpen(rootTemplate, s.persistent ? PLAT_MACHINE_PERSISTENT : 0))
            return 1;
        PlatSpoolerAddPrinter(kPrinter, "BENCH:");
        std::vector<pid_t> others = s.persistent ? StartOwners(rootTemplate, s.others)
                                                 : std::vector<pid_t>();
        DWORD id = PlatSpoolerSubmitJob(kPrinter, "bench", "bench");
        PlatSpoolerMarkPrinting(id);
        HANDLE printer = nullptr;
        if (id == 0 || !OpenPrinterA((LPSTR)kPrinter, &printer, nullptr)) {
            StopOwners(others);
            return 1;
        }
        double get = PerCall(kCalls, [&] { return ReadStatus(printer, id); });
        int flip = 0;
        double text = PerCall(kCalls, [&] {
            return SetText(printer, id, (flip++ & 1) ? "Sending..." : "Cannot print(Network Error)");
        });
        double cycle = PerCall(kJobs, [&] {
            DWORD job = PlatSpoolerSubmitJob(kPrinter, "short", "bench");
            return job != 0 && PlatSpoolerRemoveJob(job);
        });
        std::printf("   %-34s %10.2f %12.2f %12.2f\n", s.name, get, text, cycle);
        if ((int)others.size() != s.others || get < 0 || text < 0 || cycle < 0)
            failed++;
        ClosePrinter(printer);
        PlatSpoolerRemoveJob(id);
        StopOwners(others);
        PlatMachineClose();
    }
    std::string command = std::string("rm -rf ") + rootTemplate;
    if (std::system(command.c_str()) != 0)
        return 1;
    return failed == 0 ? 0 : 1;
}
