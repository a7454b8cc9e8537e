/*
 * Kernel services: last error, critical sections, global heap, ticks and
 * sleeps, thread ids.  (User and computer names live in machine.cpp.)
 */
#include "platform/kernel.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/fault.h"

DWORD PlatClockTick(void); /* clock.cpp */

namespace {
thread_local DWORD t_lastError = 0;

struct CriticalSection {
    std::recursive_mutex mutex;
};
} // namespace

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    cs->impl = new CriticalSection();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    static_cast<CriticalSection *>(cs->impl)->mutex.lock();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    static_cast<CriticalSection *>(cs->impl)->mutex.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    delete static_cast<CriticalSection *>(cs->impl);
    cs->impl = nullptr;
}

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes)
{
    DWORD error;
    if (PlatFaultHit("GlobalAlloc", &error)) {
        SetLastError(error);
        return nullptr;
    }
    /* A zero-byte request still yields a distinct block, as on Windows. */
    void *block = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                          : std::malloc(bytes ? bytes : 1);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL block)
{
    std::free(block);
    return nullptr;
}

DWORD WINAPI GetTickCount(void) { return PlatClockTick(); }

void WINAPI Sleep(DWORD milliseconds) { PlatClockSleep(milliseconds); }

DWORD WINAPI GetCurrentThreadId(void) { return (DWORD)syscall(SYS_gettid); }

DWORD WINAPI GetCurrentProcessId(void) { return (DWORD)getpid(); }
