#include "tests/support/machine.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/machine.h"
#include "platform/text.h"

std::string MakeTempDir(const char *prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return std::string(buf.data());
}

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path);
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void MachineTest::SetUp()
{
    PlatFaultClear(nullptr);
    PlatClockCancelAll();
    PlatClockSetVirtual(TRUE);
    PlatSetCodePage(1252);
    root_ = MakeTempDir("ovnbr-test");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(PlatMachineOpen(root_.c_str(), 0)) << PlatLastDiagnostic();
}

void MachineTest::TearDown()
{
    PlatMachineClose();
    PlatClockCancelAll();
    PlatFaultClear(nullptr);
    RemoveTree(root_);
}
