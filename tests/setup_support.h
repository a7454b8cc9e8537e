/*
 * SetupTest: a started monitor whose ports the spooler lists (with LPT1:,
 * COM1: and FILE:), with helpers that read the setup dialog as a user sees
 * it and the port's settings as the store holds them.
 */
#ifndef OVNBR_TESTS_SETUP_SUPPORT_H
#define OVNBR_TESTS_SETUP_SUPPORT_H

#include <string>

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/dialog.h"
#include "platform/spooler.h"
#include "tests/dialog_support.h"
#include "tests/support/monitor.h"
#include "ui/resource.h"
#include "ui/setup.h"

class SetupTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        ASSERT_TRUE(Initialize());
        ASSERT_TRUE(PlatSpoolerAddMonitor(&table_));
        PlatDialogReset();
    }
    void TearDown() override
    {
        PlatDialogEndAll(0, PLAT_DIALOG_WAIT_MS);
        MonitorTest::TearDown();
    }

    static std::string Text(HWND dialog, int id) { return ControlState(dialog, id).text; }
    static bool Enabled(HWND dialog, int id) { return ControlState(dialog, id).enabled != 0; }
    static bool Checked(HWND dialog, int id)
    {
        return ControlState(dialog, id).checked == BST_CHECKED;
    }

    /* The store's view of a port: "<none>" or 0xFFFFFFFF when missing. */
    static std::string StoredAddress(const char *port)
    {
        char text[CONFIG_TEXT_SIZE];
        return GetMonitorString(PORTS_SUBKEY, port, text) == 0 ? text : "<none>";
    }
    static std::string StoredQueue(const char *port)
    {
        char text[CONFIG_TEXT_SIZE];
        return GetPortString(port, "PrtQName", text) == 0 ? text : "<none>";
    }
    static DWORD StoredDword(const char *port, const char *value)
    {
        DWORD number = 0;
        return GetPortDword(port, value, &number) == 0 ? number : 0xFFFFFFFFu;
    }

    /* The message boxes shown so far, as texts. */
    static int Boxes() { return PlatMessageBoxCount(); }
    static std::string BoxText(int index)
    {
        PLAT_MESSAGE_BOX box{};
        return PlatMessageBoxGet(index, &box) ? box.text : "<none>";
    }
};

#endif
