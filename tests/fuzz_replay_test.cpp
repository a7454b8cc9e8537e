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
