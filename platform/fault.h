/*
 * Fault injection, so that every failure branch of the monitor can be
 * reached from a test.
 *
 * A fault names a platform call by its Windows name ("RegOpenKeyExA",
 * "connect", "GetJobA", ...).  The call then fails with the chosen error
 * (through SetLastError, WSASetLastError or its return value, as that call
 * reports errors on Windows), after letting `skip` calls pass, for `count`
 * calls (0: every call from then on).  Value faults replace a number that a
 * call reports (for example the needed size of a spooler enumeration).
 *
 * Every platform entry point counts its calls, so a test can sweep: fail
 * call 1, then 2, then 3 ... until a run injects nothing.
 */
#ifndef OVNBR_PLATFORM_FAULT_H
#define OVNBR_PLATFORM_FAULT_H

#include "platform/types.h"

#define PLAT_FAULT_ALWAYS 0

void PlatFaultSet(LPCSTR call, DWORD error, int count, int skip);
void PlatFaultSetValue(LPCSTR call, DWORD value, int count, int skip);
void PlatFaultClear(LPCSTR call); /* NULL clears every fault and counter */

/* How many times `call` has been entered since the last clear. */
int PlatFaultCalls(LPCSTR call);
/* How many faults of `call` have been injected since the last clear. */
int PlatFaultInjected(LPCSTR call);

/* Sweeps: calls of every name, counted together in the order they are
 * entered, fail after `skip` of them passed, for `count` calls (0: every
 * call from then on).  `errorOf` gives the error for a call by its name,
 * or 0 to let that call pass uncounted (a sweep need not fail calls that
 * cannot fail where the monitor runs).  Named rules are asked first. */
typedef DWORD (*PLAT_FAULT_ERROR_OF)(LPCSTR call);
void PlatFaultSetAny(PLAT_FAULT_ERROR_OF errorOf, int count, int skip);
/* Calls the sweep rule counted, and failed, since the last clear; and the
 * name of the first call it failed ("" when none). */
int PlatFaultAnyCalls(void);
int PlatFaultAnyInjected(void);
void PlatFaultAnyFirst(LPSTR name, DWORD size);

/* For the platform's implementations: count the call and say whether it
 * must fail now, with which error. */
BOOL PlatFaultHit(LPCSTR call, DWORD *error);
/* Whether a value fault replaces the value `call` reports now. */
BOOL PlatFaultValue(LPCSTR call, DWORD *value);

#endif
