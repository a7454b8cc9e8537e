/*
 * The stand-in machine: one root directory holds the registry hive and the
 * files of the emulated Windows machine.
 *
 *   ROOT/registry.reg    the hive, REGEDIT4 text (persistent machines)
 *   ROOT/spooler.queue   the spooler's printers and queued jobs (persistent
 *                        machines; shared by every process on the root)
 *   ROOT/machine.lock    held by the monitor's critical sections
 *   ROOT/drives/c/...    drive C: (the Windows directory is C:\WINDOWS)
 *
 * A user who may only read a persistent root opens it too: the registry
 * and the queue are then read, and changes to them fail.
 *
 * A test opens a fresh temporary root with an in-memory registry; the
 * program opens its root with a persistent hive.
 */
#ifndef OVNBR_PLATFORM_MACHINE_H
#define OVNBR_PLATFORM_MACHINE_H

#include "platform/types.h"

#define PLAT_MACHINE_PERSISTENT 0x1u /* keep the registry in ROOT/registry.reg */

/* Open (creating what is missing) the machine in `root`.  Any machine open
 * before is closed first.  FALSE with the last error and a diagnostic
 * (PlatLastDiagnostic) when the root or its hive cannot be used. */
BOOL PlatMachineOpen(LPCSTR root, DWORD flags);
void PlatMachineClose(void);
LPCSTR PlatMachineRoot(void); /* "" when no machine is open */
BOOL PlatMachineIsPersistent(void);

/* On a persistent machine every critical section also holds the machine's
 * lock file (ROOT/machine.lock), so that the processes sharing the machine
 * serialise as the threads of one spooler would.  FALSE turns that off
 * (in-process locking only), to measure what it costs. */
void PlatMachineSetGlobalLock(BOOL on);

/* The computer and user names that GetComputerNameA and GetUserNameA
 * report (defaults: this host's name in capitals, this account's name).
 * NULL makes the call fail. */
void PlatMachineSetComputerName(LPCSTR name);
void PlatMachineSetUserName(LPCSTR name);
/* Both names this host's again, and the lock file in use: the settings of
 * a new process. */
void PlatMachineResetSettings(void);

/* The last detailed diagnostic of a platform failure, for a person to read
 * (for example "hive ROOT/registry.reg line 12: ..."); "" when none. */
LPCSTR PlatLastDiagnostic(void);
void PlatSetDiagnostic(LPCSTR text);

/* What an installer does: register a print monitor under the spooler's
 * Monitors key, HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\NAME,
 * with its "Driver" value naming the module. */
BOOL PlatInstallMonitor(LPCSTR monitorName, LPCSTR driverModule);

#endif
