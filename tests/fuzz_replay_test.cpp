/*
 * The fuzz targets over their corpus (tests/fuzz/corpus/<target>/): the
 * seeds, and every input a fuzzing run found to break a property, kept as
 * a regression case.  A broken property aborts the test with the input's
 * name (tests/fuzz/fuzz.h).
 */

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"
#include "tests/support/machine.h"

namespace {

std::vector<std::string> CorpusFiles(const std::string &target)
{
    std::string dir = std::string(OVNBR_SOURCE_DIR) + "/tests/fuzz/corpus/" + target;
    std::vector<std::string> files;
    for (const std::string &name : ListDir(dir))
        files.push_back(dir + "/" + name);
    std::sort(files.begin(), files.end());
    return files;
}

void Replay(const std::string &target, int (*entry)(const uint8_t *, size_t))
{
    std::vector<std::string> files = CorpusFiles(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    for (const std::string &path : files) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FuzzInputName() = path.c_str();
        EXPECT_EQ(0, entry((const uint8_t *)bytes.data(), bytes.size())) << path;
    }
    FuzzInputName() = "";
}

} // namespace

TEST(FuzzCorpus, Rules) { Replay("rules", FuzzRules); }
TEST(FuzzCorpus, Hive) { Replay("hive", FuzzHive); }
TEST(FuzzCorpus, Receive) { Replay("receive", FuzzReceive); }
TEST(FuzzCorpus, ControlFile) { Replay("control_file", FuzzControlFile); }
TEST(FuzzCorpus, Server) { Replay("server", FuzzServer); }

/* A brief fuzzing run in the suite, without libFuzzer: the server's seeds
 * mutated by a fixed-seed generator (bytes changed, put in, taken out,
 * pieces of two seeds joined; the flags and faults redrawn), so that each
 * run of the suite tries the same few thousand inputs. */
TEST(FuzzBrief, ServerOverMutatedSeeds)
{
    std::vector<std::string> seeds;
    for (const std::string &path : CorpusFiles("server")) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(seeds.empty());
    unsigned long long state = 0x9e3779b97f4a7c15ull;
    auto next = [&](size_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return below == 0 ? 0 : (size_t)((state >> 33) % below);
    };
    for (int run = 0; run < 4000; run++) {
        std::string input = seeds[next(seeds.size())];
        for (size_t edits = 1 + next(4); edits > 0 && input.size() > 2; edits--) {
            size_t at = 2 + next(input.size() - 2);
            switch (next(5)) {
            case 0: input[at] = (char)next(256); break;
            case 1: input.insert(at, 1, "\0\n\r \x01\x02\x03"[next(7)]); break;
            case 2: input.erase(at, 1 + next(8)); break;
            case 3: {
                const std::string &other = seeds[next(seeds.size())];
                input = input.substr(0, at) + other.substr(std::min(other.size(), at));
                break;
            }
            default: input[next(2)] = (char)next(256); break;
            }
        }
        std::string name = "brief run " + std::to_string(run);
        FuzzInputName() = name.c_str();
        EXPECT_EQ(0, FuzzServer((const uint8_t *)input.data(), input.size())) << name;
    }
    FuzzInputName() = "";
}
