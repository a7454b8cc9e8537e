/*
 * A machine with many ports, through the `ovnbr` program as users run it:
 *
 *   ManyPorts   for 10,000 and 100,000 ports (OVNBR_MANY_PORTS=N,N,... for
 *               others): `registry import` of files with that many ports
 *               into a fresh root (40,000 ports a file at most: an import
 *               file is kept under 16 MiB), `port list`, `port add` of one
 *               more port, and a one-page `print` to that port (raw, to an
 *               `ovnbr receive` on 127.0.0.1:9100); wall and processor time
 *               of each, and the time per port, which stays level when the
 *               work grows in proportion to the ports.  The last line sets
 *               the list's time per port at the most ports against the
 *               fewest.
 *
 * The program is OVNBR_BUILD_DIR/ovnbr, or $OVNBR_PROGRAM, so that an older
 * build can be measured by the same bench.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/programs.h"

namespace {

size_t CountLines(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        n++;
    return n;
}

/* A REGEDIT4 file of the monitor's key with ports P`first`: to
 * P`first + count - 1`:, a third of them per protocol, as `registry export`
 * writes one. */
std::string ExportFile(int first, int count)
{
    const std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\"
                            "Monitors\\Ovrane TCP/IP Nimbrel Port";
    std::ostringstream out;
    out << "REGEDIT4\r\n\r\n" << key << "\\Ports]\r\n";
    for (int i = first; i < first + count; i++)
        out << "\"P" << i << ":\"=\"10." << (i >> 16) % 256 << "." << (i >> 8) % 256 << "."
            << i % 256 << "\"\r\n";
    out << "\r\n";
    for (int i = first; i < first + count; i++) {
        int protocol = 1 + i % 3;
        out << key << "\\Ports\\P" << i << ":]\r\n\"PrtQName\"=\"lp\"\r\n"
            << "\"Protocol\"=dword:0000000" << protocol << "\r\n";
        if (protocol == 3)
            out << "\"SvrPort\"=dword:0000238c\r\n";
        out << "\r\n";
    }
    return out.str();
}

void Show(const char *what, int ports, const Finished &t)
{
    printf("   %-8s %6d ports  %8.2f s wall  %8.2f s cpu  %7.1f us cpu per port%s\n", what,
           ports, t.wall, t.cpu, t.cpu * 1e6 / ports, t.status == 0 ? "" : "  FAILED");
    fflush(stdout);
}

/* Processor time per port of `port list`, by the count of ports. */
struct ListCost {
    int ports;
    double perPort;
};

int MeasureOne(int count, std::vector<ListCost> *listCosts)
{
    std::string dir = TempDir("manyports");
    if (dir.empty())
        return 1;
    std::string root = dir + "/root", file = dir + "/ports.reg", out = dir + "/out";
    const int kPerFile = 40000;
    int failed = 0;
    Finished import;
    import.status = 0;
    for (int first = 0; first < count && import.status == 0; first += kPerFile) {
        {
            std::ofstream reg(file, std::ios::binary);
            reg << ExportFile(first, std::min(kPerFile, count - first));
        }
        Finished part = RunProgram({"--root", root, "registry", "import", file}, out, false);
        import.status = part.status;
        import.wall += part.wall;
        import.cpu += part.cpu;
    }
    Show("import", count, import);
    failed += import.status != 0;

    Finished list = RunProgram({"--root", root, "port", "list"}, out, false);
    if (list.status == 0)
        listCosts->push_back({count, list.cpu / count});
    size_t lines = CountLines(out);
    Show("list", count, list);
    if (list.status != 0 || lines != (size_t)count + 1) {
        printf("   port list gave %zu lines, not %d\n", lines, count + 1);
        failed++;
    }

    Finished add = RunProgram({"--root", root, "port", "add", "EXTRA:", "--address", "127.0.0.1",
                               "--raw", "--raw-port", "9100"},
                              out, false);
    Show("add", count, add);
    failed += add.status != 0;

    std::string page = dir + "/page.txt";
    {
        std::ofstream text(page);
        for (int i = 0; i < 60; i++)
            text << "line " << i << " of a one-page job\n";
    }
    pid_t receiver = Spawn({"receive", "--dir", dir + "/inbox", "--lpd-port", "0", "--raw-port",
                            "9100", "--jobs", "1"},
                           dir + "/receive.log", false);
    if (!WaitListening("127.0.0.1", 9100)) {
        printf("   the receiver did not start\n");
        failed++;
    } else {
        Finished print = RunProgram({"--root", root, "print", "EXTRA:", page}, out, false);
        Show("print", count, print);
        failed += print.status != 0;
    }
    kill(receiver, SIGTERM);
    waitpid(receiver, nullptr, 0);
    RemoveTree(dir);
    return failed;
}

} // namespace

OVNBR_BENCH(ManyPorts)
{
    std::vector<int> counts = {10000, 100000};
    if (const char *chosen = getenv("OVNBR_MANY_PORTS")) {
        counts.clear();
        std::stringstream list(chosen);
        std::string item;
        while (std::getline(list, item, ','))
            if (atoi(item.c_str()) > 0)
                counts.push_back(atoi(item.c_str()));
    }
    printf("   program %s\n", Program().c_str());
    int failed = 0;
    std::vector<ListCost> listCosts;
    for (int count : counts)
        failed += MeasureOne(count, &listCosts);
    if (listCosts.size() >= 2) {
        const ListCost *fewest = &listCosts[0], *most = &listCosts[0];
        for (const ListCost &c : listCosts) {
            fewest = c.ports < fewest->ports ? &c : fewest;
            most = c.ports > most->ports ? &c : most;
        }
        printf("   list: %.1f us cpu per port at %d ports, %.1f us at %d: %.2f times\n",
               most->perPort * 1e6, most->ports, fewest->perPort * 1e6, fewest->ports,
               most->perPort / fewest->perPort);
    }
    return failed == 0 ? 0 : 1;
}
