/*
 * The platform clock, host side.
 *
 * Every wait of the platform (Sleep, GetTickCount, socket waits, scheduled
 * spooler changes) reads this one clock.  It runs on real monotonic time
 * unless a test switches it to virtual time: then Sleep and the waits of
 * the platform advance it at once instead of blocking, so a test of many
 * one-second rounds runs in milliseconds and its timing is exact.
 */
#ifndef OVNBR_PLATFORM_CLOCK_H
#define OVNBR_PLATFORM_CLOCK_H

#include "platform/types.h"

typedef unsigned long long PLAT_MS; /* milliseconds on the 64-bit clock */

/* Switch to virtual time (TRUE) or back to real time (FALSE).  Switching
 * to virtual time starts it at the current reading, so time never runs
 * backwards; timers scheduled earlier stay scheduled. */
void PlatClockSetVirtual(BOOL on);
BOOL PlatClockIsVirtual(void);

/* The 64-bit clock that GetTickCount truncates. */
PLAT_MS PlatClockNow(void);

/* Make GetTickCount read `tick` now (it keeps counting from there), so
 * that the 32-bit wrap-around can be reached in a test. */
void PlatClockSetTick(DWORD tick);

/* Virtual time: move the clock forward and fire the timers that fall due.
 * Real time: ignored (returns FALSE). */
BOOL PlatClockAdvance(PLAT_MS milliseconds);

/* Block the calling thread for `milliseconds` of clock time: on the real
 * clock a real sleep, on the virtual clock an advance.  Sleep() uses it. */
void PlatClockSleep(PLAT_MS milliseconds);

/* A call-back that fires once the clock has reached `at` (clock time in
 * milliseconds, PlatClockNow's scale).  On the virtual clock it fires
 * inside the advance that passes `at`; on the real clock, at the first
 * reading of the clock at or after `at`.  Returns an id for
 * PlatClockCancel, or 0 when it cannot be scheduled. */
typedef void (*PLAT_TIMER_PROC)(void *context);
int PlatClockSchedule(PLAT_MS at, PLAT_TIMER_PROC proc, void *context);
void PlatClockCancel(int id);
/* The clock time at which the earliest scheduled call-back falls due:
 * TRUE and *at, or FALSE when none is scheduled.  A wait on the real clock
 * sleeps no longer than that, so the call-back fires on time. */
BOOL PlatClockNextDue(PLAT_MS *at);
void PlatClockCancelAll(void);

#endif
