/*
 * Test entry.  Run as root, each test process first moves into a network
 * namespace of its own with only a loopback interface: the fixed ports the
 * monitor uses (515, 9100, the reserved range 600-1023) are then free in
 * every test, tests running in parallel never meet, and no test can reach
 * beyond this machine.
 *
 * ctest runs one test a process; a developer often runs a few suites, or
 * all of them, in one.  So that a test meets there what it would meet in
 * a process of its own, every test starts with the process-wide settings
 * of a new process: the platform's (clock, faults, names, Winsock,
 * spooler, windows), no port records in the monitor, neither its spooler
 * library nor the monitor's own module loaded, the environment, working
 * folder and umask the program started with, and a network namespace of
 * its own again (the connections an earlier test closed leave its reserved
 * source ports in TIME_WAIT, and the monitor would walk past them, a
 * second each).
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/fault.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/support/monitor.h"
#include "tests/support/netns.h"
#include "ui/rules.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

extern char **environ;

namespace {

std::map<std::string, std::string> Environment()
{
    std::map<std::string, std::string> variables;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        const char *equals = std::strchr(*entry, '=');
        if (equals != nullptr)
            variables[std::string(*entry, (size_t)(equals - *entry))] = equals + 1;
    }
    return variables;
}

/* The monitor as the spooler loads it (OVNBRmon.dll, whose records and
 * lock are its own) is unloaded, however often a test loaded it, so that
 * the next load starts it afresh. */
void UnloadMonitorModule()
{
    for (int i = 0; i < 1000; i++) {
        HMODULE module = GetModuleHandleA("OVNBRmon.dll");
        if (module == nullptr || !FreeLibrary(module))
            break;
    }
}

class FreshProcessState : public ::testing::EmptyTestEventListener {
public:
    FreshProcessState() : environment_(Environment())
    {
        char here[4096];
        if (getcwd(here, sizeof here) != nullptr)
            folder_ = here;
        mask_ = umask(022);
        umask(mask_);
    }

    void OnTestStart(const ::testing::TestInfo &) override
    {
        if (HasPrivateNetwork() && !EnterPrivateNetwork())
            ADD_FAILURE() << "cannot enter a network namespace of the test's own";
        PlatDialogEndAll(IDCANCEL, 2000);
        PlatDialogReset();
        PlatMachineClose(); /* also every window */
        PlatFaultClear(nullptr);
        PlatClockCancelAll();
        PlatClockSetVirtual(FALSE);
        PlatSetCodePage(1252);
        PlatMachineResetSettings();
        PlatWinsockReset();
        PlatSpoolerReset();
        ForgetMonitorPorts();
        ReleaseSpoolerLibrary();
        UnloadMonitorModule();
        RestoreEnvironment();
        if (!folder_.empty() && chdir(folder_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << folder_;
        umask(mask_);
    }

private:
    void RestoreEnvironment() const
    {
        for (const auto &variable : Environment())
            if (environment_.count(variable.first) == 0)
                unsetenv(variable.first.c_str());
        for (const auto &variable : environment_)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }

    std::map<std::string, std::string> environment_;
    std::string folder_;
    mode_t mask_ = 022;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    EnterPrivateNetwork();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return RUN_ALL_TESTS();
}
