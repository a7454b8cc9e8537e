/*
 * MachineTest: every test on a fresh stand-in machine in a temporary root,
 * with an in-memory registry, the virtual clock and no faults.
 */
#ifndef OVNBR_TESTS_SUPPORT_MACHINE_H
#define OVNBR_TESTS_SUPPORT_MACHINE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Host path of a file of the machine, e.g. HostPath("drives/c/x"). */
    std::string HostPath(const std::string &relative) const { return root_ + "/" + relative; }

    std::string root_;
};

/* A new empty temporary directory (removed by RemoveTree). */
std::string MakeTempDir(const char *prefix);
void RemoveTree(const std::string &path);
/* The names in `dir` that do not start with a dot, in directory order
 * (none when it cannot be read). */
std::vector<std::string> ListDir(const std::string &dir);
/* Every name in `dir` but "." and "..": hidden ones (a job still coming
 * in) too. */
std::vector<std::string> ListDirWithHidden(const std::string &dir);
/* Those of ListDir that end in `suffix` and are longer than it. */
std::vector<std::string> FilesEndingIn(const std::string &dir, const char *suffix);
/* Whether `path` names a directory. */
bool IsDirectory(const std::string &path);

#endif
