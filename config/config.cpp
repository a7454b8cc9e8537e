/*
 * The configuration store: typed get, set and delete of the monitor's
 * registry values, one registry transaction per call; LPD job numbers.
 *
 * Texts are stored as REG_SZ without their zero and read back into 256
 * bytes with or without one; a text that does not fit is unreadable.
 */
#include "config/config.h"

#include "platform/registry.h"
#include "platform/text.h"

/* What the last failed operation was refused with (see GetStoreError). */
static DWORD StoreError = ERROR_SUCCESS;

/* 0 for ERROR_SUCCESS; otherwise -1, keeping `status` for GetStoreError. */
static int Outcome(LONG status)
{
    if (status == ERROR_SUCCESS)
        return 0;
    StoreError = (DWORD)status;
    return -1;
}

DWORD GetStoreError(void)
{
    return StoreError;
}

BOOL StoreValueMissing(void)
{
    return StoreError == ERROR_FILE_NOT_FOUND;
}

/* Builds MONITORS\<monitor>\<subkey> (and \<port>) into `path`; FALSE when
 * it does not fit, so that an over-long port name never names another key. */
static BOOL BuildKeyPath(LPSTR path, LPCSTR subkey, LPCSTR portName)
{
    HRESULT hr;
    if (portName == NULL)
        hr = StringCchPrintfA(path, CONFIG_KEY_PATH_SIZE, "%s\\%s\\%s", MONITORS_KEY_PATH,
                              MONITOR_KEY_NAME, subkey);
    else
        hr = StringCchPrintfA(path, CONFIG_KEY_PATH_SIZE, "%s\\%s\\%s\\%s", MONITORS_KEY_PATH,
                              MONITOR_KEY_NAME, PORTS_SUBKEY, portName);
    return SUCCEEDED(hr);
}

static int OpenKey(LPCSTR subkey, LPCSTR portName, HKEY *key)
{
    CHAR path[CONFIG_KEY_PATH_SIZE];
    if (!BuildKeyPath(path, subkey, portName))
        return Outcome(ERROR_INVALID_NAME);
    return Outcome(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key));
}

static int ReadDword(LPCSTR subkey, LPCSTR portName, LPCSTR valueName, DWORD *value)
{
    HKEY key;
    if (OpenKey(subkey, portName, &key) != 0)
        return -1;
    DWORD data = 0;
    DWORD type = 0;
    DWORD size = sizeof data;
    LONG status = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)&data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Outcome(status);
    /* The stored type is not checked; fewer than 4 bytes read as the low
     * bytes of a zero-filled number. */
    *value = data;
    return 0;
}

static int ReadString(LPCSTR subkey, LPCSTR portName, LPCSTR valueName, LPSTR text)
{
    text[0] = '\0';
    HKEY key;
    if (OpenKey(subkey, portName, &key) != 0)
        return -1;
    CHAR data[CONFIG_TEXT_SIZE];
    DWORD type = 0;
    DWORD size = CONFIG_TEXT_SIZE;
    LONG status = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Outcome(status);
    /* 256 bytes read whole only when they end in the zero: 255 characters. */
    if (size == CONFIG_TEXT_SIZE && data[CONFIG_TEXT_SIZE - 1] != '\0')
        return Outcome(ERROR_MORE_DATA);
    StringCchCopyNA(text, CONFIG_TEXT_SIZE, data, size);
    return 0;
}

static int WriteValue(LPCSTR subkey, LPCSTR portName, LPCSTR valueName, DWORD type,
                      const BYTE *data, DWORD size)
{
    HKEY key;
    if (OpenKey(subkey, portName, &key) != 0)
        return -1;
    LONG status = RegSetValueExA(key, valueName, 0, type, data, size);
    RegCloseKey(key);
    return Outcome(status);
}

int GetMonitorDword(LPCSTR subkey, LPCSTR valueName, DWORD *value)
{
    return ReadDword(subkey, NULL, valueName, value);
}

int GetMonitorString(LPCSTR subkey, LPCSTR valueName, LPSTR text)
{
    return ReadString(subkey, NULL, valueName, text);
}

int SetMonitorDword(LPCSTR subkey, LPCSTR valueName, DWORD value)
{
    return WriteValue(subkey, NULL, valueName, REG_DWORD, (const BYTE *)&value, sizeof value);
}

int SetMonitorString(LPCSTR subkey, LPCSTR valueName, LPCSTR text)
{
    return WriteValue(subkey, NULL, valueName, REG_SZ, (const BYTE *)text,
                      (DWORD)lstrlenA(text));
}

int DeleteMonitorValue(LPCSTR subkey, LPCSTR valueName)
{
    HKEY key;
    if (OpenKey(subkey, NULL, &key) != 0)
        return -1;
    LONG status = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    return Outcome(status);
}

int GetPortDword(LPCSTR portName, LPCSTR valueName, DWORD *value)
{
    return ReadDword(PORTS_SUBKEY, portName, valueName, value);
}

int GetPortString(LPCSTR portName, LPCSTR valueName, LPSTR text)
{
    return ReadString(PORTS_SUBKEY, portName, valueName, text);
}

int SetPortDword(LPCSTR portName, LPCSTR valueName, DWORD value)
{
    return WriteValue(PORTS_SUBKEY, portName, valueName, REG_DWORD, (const BYTE *)&value,
                      sizeof value);
}

int SetPortString(LPCSTR portName, LPCSTR valueName, LPCSTR text)
{
    return WriteValue(PORTS_SUBKEY, portName, valueName, REG_SZ, (const BYTE *)text,
                      (DWORD)lstrlenA(text));
}

int DeletePortValue(LPCSTR portName, LPCSTR valueName)
{
    HKEY key;
    if (OpenKey(PORTS_SUBKEY, portName, &key) != 0)
        return -1;
    LONG status = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    return Outcome(status);
}

/* 0 only when the port's subkey was newly created. */
int CreatePortKey(LPCSTR portName)
{
    CHAR path[CONFIG_KEY_PATH_SIZE];
    /* The port's own path must fit too, or later reads would miss it. */
    if (!BuildKeyPath(path, PORTS_SUBKEY, portName))
        return Outcome(ERROR_INVALID_NAME);
    HKEY ports;
    if (OpenKey(PORTS_SUBKEY, NULL, &ports) != 0)
        return -1;
    HKEY key;
    DWORD disposition = 0;
    LONG status = RegCreateKeyExA(ports, portName, 0, NULL, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, NULL, &key, &disposition);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    RegCloseKey(ports);
    if (status == ERROR_SUCCESS && disposition != REG_CREATED_NEW_KEY)
        status = ERROR_ALREADY_EXISTS;
    return Outcome(status);
}

int DeletePortKey(LPCSTR portName)
{
    CHAR path[CONFIG_KEY_PATH_SIZE];
    if (!BuildKeyPath(path, PORTS_SUBKEY, portName))
        return Outcome(ERROR_INVALID_NAME);
    HKEY ports;
    if (OpenKey(PORTS_SUBKEY, NULL, &ports) != 0)
        return -1;
    LONG status = RegDeleteKeyA(ports, portName);
    RegCloseKey(ports);
    return Outcome(status);
}

/* The next job number: SeqNum + 1, wrapping to 0 at 1000; 0 when unreadable. */
DWORD NextJobNumber(void)
{
    DWORD number = 0;
    if (GetMonitorDword(CONFIG_SUBKEY, "SeqNum", &number) != 0)
        number = 0;
    else if (++number >= 1000)
        number = 0;
    SetMonitorDword(CONFIG_SUBKEY, "SeqNum", number);
    return number;
}

void FormatJobNumber(DWORD number, LPSTR text, DWORD size)
{
    StringCchPrintfA(text, size, "%03lu", (unsigned long)number);
}
