#include "tests/support/machine.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

static std::vector<std::string> Names(const std::string &dir, bool hidden)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (hidden ? std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0
                       : e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> ListDir(const std::string &dir) { return Names(dir, false); }

std::vector<std::string> ListDirWithHidden(const std::string &dir) { return Names(dir, true); }

std::vector<std::string> FilesEndingIn(const std::string &dir, const char *suffix)
{
    size_t n = std::strlen(suffix);
    std::vector<std::string> found;
    for (const std::string &name : ListDir(dir))
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
            found.push_back(name);
    return found;
}

bool IsDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
