/*
 * What a monitor's installer does on Windows: the monitor's key under the
 * spooler's Monitors key, with the module it loads from.
 */
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"

// Builds the key's path, creates or opens that key and writes its one value, turning a failure at
// any step into FALSE plus a last error.
#define MONITORS_PATH "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors"

BOOL PlatInstallMonitor(LPCSTR monitorName, LPCSTR driverModule)
{
    CHAR path[512];
    // The prefix and its separator take 48 characters, so a name over 463 fails here rather than
    // being cut short.
    if (monitorName == NULL || driverModule == NULL ||
        FAILED(StringCchPrintfA(path, sizeof path, "%s\\%s", MONITORS_PATH, monitorName))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key;
    // An existing key is opened, so installing again replaces Driver.
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, NULL, &key, NULL);
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return FALSE;
    }
    status = RegSetValueExA(key, "Driver", 0, REG_SZ, (const BYTE *)driverModule,
                            (DWORD)lstrlenA(driverModule));
    // Closed before the check so that both outcomes release the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return FALSE;
    }
    return TRUE;
}
