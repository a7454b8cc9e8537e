/*
 * The configuration store: the monitor's registry values, one registry
 * transaction per call, and the LPD job numbers.
 *
 *   HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Ovrane TCP/IP Nimbrel Port
 *       Config   PortNum (DWORD), SeqNum (DWORD), SpoolDir (SZ)
 *       Ports    <port name> (SZ: the address)
 *       Ports\<port name>   PrtQName (SZ), Protocol (DWORD), SvrPort (DWORD)
 *
 * Every operation returns 0 or -1 and sets no last-error code; after a -1,
 * GetStoreError gives the registry's code for it.  None takes a lock:
 * callers hold MonitorLock around each call, or around a group of calls
 * that must not interleave with another thread's (and around the
 * GetStoreError that follows a failure).
 */
#ifndef OVNBR_CONFIG_CONFIG_H
#define OVNBR_CONFIG_CONFIG_H

#include "platform/types.h"

#define MONITORS_KEY_PATH "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors"
#define MONITOR_KEY_NAME "Ovrane TCP/IP Nimbrel Port" /* string resource 300 too */
#define CONFIG_SUBKEY "Config"
#define PORTS_SUBKEY "Ports"

#define CONFIG_TEXT_SIZE 256 /* texts are read into 256 bytes; longer ones are unreadable */
#define CONFIG_KEY_PATH_SIZE 256

int GetMonitorDword(LPCSTR subkey, LPCSTR valueName, DWORD *value);
int GetMonitorString(LPCSTR subkey, LPCSTR valueName, LPSTR text /* 256 bytes */);
int SetMonitorDword(LPCSTR subkey, LPCSTR valueName, DWORD value);
int SetMonitorString(LPCSTR subkey, LPCSTR valueName, LPCSTR text);
int DeleteMonitorValue(LPCSTR subkey, LPCSTR valueName);

int GetPortDword(LPCSTR portName, LPCSTR valueName, DWORD *value);
int GetPortString(LPCSTR portName, LPCSTR valueName, LPSTR text /* 256 bytes */);
int SetPortDword(LPCSTR portName, LPCSTR valueName, DWORD value);
int SetPortString(LPCSTR portName, LPCSTR valueName, LPCSTR text);
int DeletePortValue(LPCSTR portName, LPCSTR valueName);
int CreatePortKey(LPCSTR portName); /* 0 only when newly created; ERROR_ALREADY_EXISTS */
int DeletePortKey(LPCSTR portName);

/* The registry's error code of the last operation that returned -1 (a path
 * that does not fit is ERROR_INVALID_NAME). */
DWORD GetStoreError(void);
/* Whether the last operation that returned -1 found no such value or key:
 * the one failure of a read that a default may stand in for.  Any other
 * (the store refused, or could not be read just now) must not be taken
 * for a missing value, or a default would replace the stored setting. */
BOOL StoreValueMissing(void);

/* The next LPD job number, 0..999; the caller holds MonitorLock. */
DWORD NextJobNumber(void);
/* "%03d" into `text`, which holds at least 4 bytes (`size`). */
void FormatJobNumber(DWORD number, LPSTR text, DWORD size);

#endif
