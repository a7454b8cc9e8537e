/*
 * Runs the registered measurements (see bench.h).
 *
 *   ovnbr_bench            every measurement
 *   ovnbr_bench NAME...    those whose names contain one of the arguments
 *
 * As root the program first moves into a network namespace of its own
 * with only loopback up; otherwise it says so and measures on the host's
 * network, where fixed ports may be taken.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench.h"
#include "tests/support/netns.h"

namespace {

struct Entry {
    const char *name;
    BenchProc proc;
};

std::vector<Entry> &Registry()
{
    static std::vector<Entry> entries;
    return entries;
}

} // namespace

bool RegisterBench(const char *name, BenchProc proc)
{
    Registry().push_back({name, proc});
    return true;
}

int main(int argc, char **argv)
{
    if (!EnterPrivateNetwork())
        fprintf(stderr, "note: not root or no network namespace; measuring on the host's "
                        "network (ports 515, 9100 and 600-1023 must be free)\n");
    int failed = 0, ran = 0;
    for (const Entry &e : Registry()) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc && !wanted; i++)
            wanted = strstr(e.name, argv[i]) != nullptr;
        if (!wanted)
            continue;
        printf("== %s\n", e.name);
        fflush(stdout);
        ran++;
        if (e.proc() != 0) {
            printf("   FAILED\n");
            failed++;
        }
        fflush(stdout);
    }
    if (ran == 0)
        fprintf(stderr, "no measurement matches\n");
    return failed != 0 || ran == 0 ? 1 : 0;
}
