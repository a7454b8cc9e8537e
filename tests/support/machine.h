/*
 * MachineTest: every test on a fresh stand-in machine in a temporary root,
 * with an in-memory registry, the virtual clock and no faults.
 */
#ifndef OVNBR_TESTS_SUPPORT_MACHINE_H
#define OVNBR_TESTS_SUPPORT_MACHINE_H

#include <gtest/gtest.h>

#include <string>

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

#endif
