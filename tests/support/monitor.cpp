#include "tests/support/monitor.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

std::string MonitorPath(const std::string &relative)
{
    std::string path = std::string(MONITORS_KEY_PATH) + "\\" + MONITOR_KEY_NAME;
    return relative.empty() ? path : path + "\\" + relative;
}

bool SetValue(const std::string &keyPath, const std::string &name, DWORD type, const void *data,
              DWORD size)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, MonitorPath(keyPath).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(key, name.c_str(), 0, type, (const BYTE *)data, size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

} // namespace

void MonitorTest::SetUp()
{
    MachineTest::SetUp();
    ASSERT_TRUE(PlatInstallMonitor(MONITOR_KEY_NAME, "OVNBRmon.dll"));
    ASSERT_TRUE(DllEntryPoint(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr));
}

bool MonitorTest::Initialize() { return InitializeMonitorEx(nullptr, &table_) != FALSE; }

bool MonitorTest::SetPortsValue(const std::string &name, const std::string &address)
{
    return SetValue(PORTS_SUBKEY, name, REG_SZ, address.data(), (DWORD)address.size());
}

bool MonitorTest::SetPortDwordValue(const std::string &port, const char *value, unsigned number)
{
    DWORD n = number;
    return SetValue(std::string(PORTS_SUBKEY) + "\\" + port, value, REG_DWORD, &n, sizeof n);
}

bool MonitorTest::SetPortStringValue(const std::string &port, const char *value,
                                     const std::string &text)
{
    return SetValue(std::string(PORTS_SUBKEY) + "\\" + port, value, REG_SZ, text.data(),
                    (DWORD)text.size());
}

bool MonitorTest::KeyExists(const std::string &relative)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MonitorPath(relative).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool MonitorTest::ValueExists(const std::string &relative, const std::string &value)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MonitorPath(relative).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    LONG status = RegQueryValueExA(key, value.c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

void ForgetMonitorPorts()
{
    while (PortList != nullptr) {
        PortRecord *record = PortList;
        PortList = record->next;
        if (record->printerName != nullptr)
            GlobalFree(record->printerName);
        GlobalFree(record);
    }
}

std::string PortNames()
{
    std::string names;
    for (PortRecord *r = PortList; r != nullptr; r = r->next)
        names += std::string(names.empty() ? "" : ",") + r->name;
    return names;
}
