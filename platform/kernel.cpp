/*
 * Kernel services: last error, critical sections, global heap, ticks and
 * sleeps, thread ids.  (User and computer names live in machine.cpp.)
 */
#include "platform/kernel.h"

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/fault.h"

DWORD PlatClockTick(void); /* clock.cpp */
int PlatMachineLockFd(void); /* machine.cpp: -1 unless the machine is persistent */

namespace {
thread_local DWORD t_lastError = 0;

/* On a persistent machine several processes (one per print, say) share the
 * registry and the spool directory, where on Windows one spooler process
 * hosts the monitor.  A critical section then also holds the machine's lock
 * file from its outermost enter to its outermost leave, so that what the
 * monitor makes atomic with its lock (job numbers, PortNum) stays atomic
 * across processes. */
struct CriticalSection {
    std::recursive_mutex mutex;
    int depth = 0;      /* the owner's nesting; changed only by the owner */
    int machineFd = -1; /* the lock file held since the outermost enter */
};
} // namespace

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

/* Every live critical section, so that one whose module was unloaded
 * without deleting it (a monitor never deletes its lock) is still owned by
 * the process rather than lost. */
static std::mutex g_sectionsMutex;
static std::set<CriticalSection *> g_sections;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    CriticalSection *c = new CriticalSection();
    std::lock_guard<std::mutex> lock(g_sectionsMutex);
    g_sections.insert(c);
    cs->impl = c;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    CriticalSection *c = static_cast<CriticalSection *>(cs->impl);
    c->mutex.lock();
    if (c->depth++ == 0) {
        int fd = PlatMachineLockFd();
        if (fd >= 0) {
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            c->machineFd = fd;
        }
    }
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    CriticalSection *c = static_cast<CriticalSection *>(cs->impl);
    if (--c->depth == 0 && c->machineFd >= 0) {
        flock(c->machineFd, LOCK_UN);
        c->machineFd = -1;
    }
    c->mutex.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    CriticalSection *c = static_cast<CriticalSection *>(cs->impl);
    {
        std::lock_guard<std::mutex> lock(g_sectionsMutex);
        g_sections.erase(c);
    }
    delete c;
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
