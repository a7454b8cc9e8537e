/*
 * What the machine-wide monitor lock costs: many small counted LPD jobs
 * through one port and through several at once, on a persistent machine,
 * with the lock spanning the machine and with in-process locking only.
 *
 * The platform clock is virtual here, so the fixed half second that
 * StartDocPort waits before its first OpenPrinterA try does not hide the
 * cost being measured; every network exchange is real (loopback).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "monitor/monitor.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace {

// The monitor name inside this path has to equal the one passed to PlatInstallMonitor below, or
// the ports would be written under a different monitor's key.
const char kPortsKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP Nimbrel Port\\Ports";

/* An LPD server that accepts every job and throws the files away. */
struct Sink {
    // The acceptor is the only thread that adds to workers, one entry per connection. Entries stay
    // until Stop joins them, so the vector needs no lock as long as Stop waits for the acceptor
    // first.
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::atomic<int> jobs{0};

    // Reads one byte per recv so that nothing after the newline is consumed; the file bytes that
    // follow a command must still be in the socket for Serve. The newline is not stored. False
    // means the connection ended or failed before a full line came.
    static bool Line(int c, std::string *line)
    {
        line->clear();
        char ch;
        while (recv(c, &ch, 1, 0) == 1) {
            if (ch == '\n')
                return true;
            *line += ch;
        }
        return false;
    }

    // Runs on a worker thread and owns c. The first line is the job request; after its zero-byte
    // answer each further line announces a file, which is acknowledged once before its bytes and
    // once after them. A line of one byte or less, such as LPD's bare abort command, ends the
    // loop.
    void Serve(int c)
    {
        std::string line;
        char zero = 0;
        std::vector<char> buffer(64 * 1024);
        if (Line(c, &line) && send(c, &zero, 1, MSG_NOSIGNAL) == 1) {
            while (Line(c, &line) && line.size() > 1) {
                // Skips the command byte, and atoll stops at the space before the file name: "\3"
                // followed by "1024 dfA001host" gives 1024, so 1025 bytes are read.
                long long count = std::atoll(line.c_str() + 1) + 1; /* and the zero byte */
                send(c, &zero, 1, MSG_NOSIGNAL);
                while (count > 0) {
                    // Never asks for more than what is left of this file, since the next command
                    // line may already be waiting behind it.
                    ssize_t n = recv(c, buffer.data(),
                                     (size_t)std::min<long long>(count, (long long)buffer.size()), 0);
                    if (n <= 0)
                        break;
                    count -= n;
                }
                send(c, &zero, 1, MSG_NOSIGNAL);
            }
            jobs++;
        }
        close(c);
    }

    bool Start()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets the bind succeed while connections of an earlier run on port 515 are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(515);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0)
            return false;
        acceptor = std::thread([this] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0 || stop.load()) {
                    if (c >= 0)
                        close(c);
                    return;
                }
                // A thread for each connection lets the sink serve several ports at once; serving
                // them in turn would hide the difference between the 1-port and 4-port columns.
                workers.emplace_back(&Sink::Serve, this, c);
            }
        });
        return true;
    }

    void Stop()
    {
        // The order matters: the flag is set before shutdown wakes the blocked accept4, the
        // acceptor is joined before workers is walked, and the descriptor is closed last, when no
        // thread uses it. Joining the workers waits for open connections to end, so printing must
        // be over by then.
        stop = true;
        shutdown(fd, SHUT_RDWR);
        acceptor.join();
        for (std::thread &t : workers)
            t.join();
        close(fd);
    }
};

// A port is a value under the Ports key, named after the port and holding its address, plus a
// subkey of the same name with its settings. Protocol 1 selects LPD with a byte count.
bool AddPort(const std::string &name)
{
    HKEY ports, port;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPortsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &ports, nullptr) != ERROR_SUCCESS)
        return false;
    // The 9 is the length of the address text without its terminating zero and has to change with
    // it.
    RegSetValueExA(ports, name.c_str(), 0, REG_SZ, (const BYTE *)"127.0.0.1", 9);
    bool ok = RegCreateKeyExA(ports, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &port, nullptr) == ERROR_SUCCESS;
    if (ok) {
        DWORD protocol = 1;
        RegSetValueExA(port, "Protocol", 0, REG_DWORD, (const BYTE *)&protocol, 4);
        RegSetValueExA(port, "PrtQName", 0, REG_SZ, (const BYTE *)"lp", 2);
        RegCloseKey(port);
    }
    RegCloseKey(ports);
    return ok;
}

/* Prints `jobs` documents of `size` bytes through `port`, one after another. */
bool PrintJobs(MONITOR *table, const std::string &port, int jobs, size_t size)
{
    // Must give the same name as the PlatSpoolerAddPrinter call in the bench.
    std::string printer = "bench " + port;
    std::vector<BYTE> data(size, 'x');
    HANDLE handle = nullptr;
    std::string name = port;
    if (!table->pfnOpenPort(&name[0], &handle))
        return false;
    bool ok = true;
    // Stops at the first call that fails, so a false result can mean that fewer than `jobs`
    // documents were printed.
    for (int i = 0; i < jobs && ok; i++) {
        DWORD id = PlatSpoolerSubmitJob(printer.c_str(), "bench", "bench");
        PlatSpoolerMarkPrinting(id);
        char doc[] = "bench";
        DOC_INFO_1A info = {doc, nullptr, nullptr};
        DWORD written = 0;
        ok = table->pfnStartDocPort(handle, &printer[0], id, 2, (LPBYTE)&info) &&
             table->pfnWritePort(handle, data.data(), (DWORD)size, &written) &&
             table->pfnEndDocPort(handle);
    }
    table->pfnClosePort(handle);
    return ok;
}

} // namespace

OVNBR_BENCH(MachineLockSmallJobs)
{
    // mkdtemp writes the final name into this array, so it must be writable; the same array later
    // names the tree to delete.
    char rootTemplate[] = "/tmp/ovnbr-lockbench-XXXXXX";
    if (mkdtemp(rootTemplate) == nullptr || !PlatMachineOpen(rootTemplate, PLAT_MACHINE_PERSISTENT) ||
        !PlatInstallMonitor("Ovrane TCP/IP Nimbrel Port", "OVNBRmon.dll"))
        return 1;
    const int kPorts = 4, kJobs = 48;
    const size_t kSize = 1024;
    for (int p = 0; p < kPorts; p++)
        if (!AddPort("BENCH" + std::to_string(p) + ":"))
            return 1;
    Sink sink;
    if (!sink.Start()) {
        std::printf("   cannot listen on 127.0.0.1:515 (run as root)\n");
        return 1;
    }
    // Only the platform clock becomes virtual; the rates below come from steady_clock and so
    // measure real time.
    PlatClockSetVirtual(TRUE);
    DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    MONITOR table{};
    InitializeMonitorEx(nullptr, &table);
    for (int p = 0; p < kPorts; p++) {
        std::string port = "BENCH" + std::to_string(p) + ":";
        PlatSpoolerAddPrinter(("bench " + port).c_str(), port.c_str());
    }
    std::printf("   %d counted jobs of %zu bytes each, persistent hive (fsync per change)\n",
                kJobs, kSize);
    std::printf("   %-28s %10s %10s\n", "", "1 port", "4 ports");
    int failed = 0;
    // The lock mode changes only between runs, when every printing thread has been joined.
    for (BOOL machineLock : {TRUE, FALSE}) {
        PlatMachineSetGlobalLock(machineLock);
        double rate[2];
        for (int run = 0; run < 2; run++) {
            int ports = run == 0 ? 1 : kPorts;
            auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            std::atomic<int> bad{0};
            for (int p = 0; p < ports; p++)
                threads.emplace_back([&, p] {
                    // The total stays at 48 jobs in both runs: 48 on one port, or 12 on each of
                    // four. The rate divides kJobs by the time, so kJobs must remain a multiple of
                    // kPorts. A thread adds at most one to bad, however many of its jobs were
                    // left.
                    if (!PrintJobs(&table, "BENCH" + std::to_string(p) + ":", kJobs / ports, kSize))
                        bad++;
                });
            for (std::thread &t : threads)
                t.join();
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rate[run] = kJobs / seconds;
            failed += bad.load();
        }
        std::printf("   %-28s %7.1f/s %7.1f/s\n",
                    machineLock ? "machine-wide lock" : "in-process lock only", rate[0], rate[1]);
    }
    sink.Stop();
    PlatMachineClose();
    std::string command = std::string("rm -rf ") + rootTemplate;
    if (std::system(command.c_str()) != 0)
        return 1;
    return failed == 0 ? 0 : 1;
}
