/*
 * Loading hostile hives: tens of thousands of sibling keys or values (each
 * new one used to scan its siblings), and key paths at and far beyond the
 * registry's depth limit.  HiveParse alone, on texts made in memory.
 */
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "platform/posix/hive_file.h"
#include "platform/text.h"

namespace {

int SameName(const char *a, const char *b) { return lstrcmpiA(a, b); }

/* Seconds to parse `text`; *ok whether it parsed. */
double Parse(const std::string &text, bool *ok)
{
    HiveKey root;
    int line = 0;
    std::string error;
    auto began = std::chrono::steady_clock::now();
    *ok = HiveParse(text, SameName, &root, &line, &error);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

} // namespace

OVNBR_BENCH(HiveHostileShapes)
{
    const int kMany = 80000;
    std::string siblings = "REGEDIT4\r\n";
    for (int i = 0; i < kMany; i++)
        siblings += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Key" + std::to_string(i) + "]\r\n";
    std::string values = "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n";
    for (int i = 0; i < kMany; i++)
        values += "\"Value" + std::to_string(i) + "\"=dword:00000001\r\n";
    std::string atLimit = "REGEDIT4\r\n[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < HIVE_MAX_DEPTH; i++)
        atLimit += "\\k";
    atLimit += "]\r\n";
    std::string deep = "REGEDIT4\r\n[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 300000; i++)
        deep += "\\k";
    deep += "]\r\n";

    struct {
        const char *what;
        const std::string &text;
        bool parses;
    } cases[] = {
        {"80000 sibling keys", siblings, true},
        {"80000 values of one key", values, true},
        {"a path 512 levels deep", atLimit, true},
        {"a path 300000 levels deep", deep, false},
    };
    std::printf("   %-28s %10s %10s %8s\n", "hive", "size", "parse", "result");
    int failed = 0;
    for (const auto &c : cases) {
        bool ok = false;
        double seconds = Parse(c.text, &ok);
        std::printf("   %-28s %8.2f MB %8.3f s %8s\n", c.what, c.text.size() / 1e6, seconds,
                    ok ? "read" : "refused");
        failed |= ok != c.parses;
    }
    return failed;
}
