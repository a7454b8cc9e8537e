/*
 * Test entry.  Run as root, each test process first moves into a network
 * namespace of its own with only a loopback interface: the fixed ports the
 * monitor uses (515, 9100, the reserved range 600-1023) are then free in
 * every test, tests running in parallel never meet, and no test can reach
 * beyond this machine.
 */
#include <gtest/gtest.h>

#include "tests/support/netns.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    EnterPrivateNetwork();
    return RUN_ALL_TESTS();
}
