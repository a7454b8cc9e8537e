/*
 * MonitorTest: a fresh machine with the monitor installed and attached (its
 * objects are linked into the test program), ready for InitializeMonitorEx.
 */
#ifndef OVNBR_TESTS_SUPPORT_MONITOR_H
#define OVNBR_TESTS_SUPPORT_MONITOR_H

#include <string>

#include "platform/printmon.h"
#include "tests/support/machine.h"

class MonitorTest : public MachineTest {
protected:
    void SetUp() override;

    /* InitializeMonitorEx into table_. */
    bool Initialize();

    /* Registry helpers working below the monitor's key. */
    static bool SetPortsValue(const std::string &name, const std::string &address);
    static bool SetPortDwordValue(const std::string &port, const char *value, unsigned number);
    static bool SetPortStringValue(const std::string &port, const char *value,
                                   const std::string &text);
    static bool KeyExists(const std::string &relative); /* below the monitor's key */
    static bool ValueExists(const std::string &relative, const std::string &value);

    MONITOR table_{};
};

/* Names of the ports in the monitor's list, in list order. */
std::string PortNames();
/* Frees every record of the monitor's port list, as a new process starts
 * without one; the registry is left as it is. */
void ForgetMonitorPorts();

#endif
