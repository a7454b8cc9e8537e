/*
 * The platform clock: real monotonic time, or virtual time for tests.
 *
 * Contents: the clock state; reading and moving it; timers.
 *
 * Timers fire outside the clock's mutex, in time order, with the clock set
 * to each timer's due time while it runs, so a call-back that reads the
 * clock sees the moment it was scheduled for.
 */
#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Timer {
    int id;
    PLAT_TIMER_PROC proc;
    void *context;
};

std::mutex g_mutex;
bool g_virtual = false;
PLAT_MS g_virtualNow = 0;
long long g_tickOffset = 0; /* GetTickCount = clock + offset */
std::multimap<PLAT_MS, Timer> g_timers;
int g_nextTimerId = 1;
thread_local bool t_firing = false;

PLAT_MS RealNow()
{
    using namespace std::chrono;
    /* Start well above zero so "now minus a second" never underflows. */
    static const auto start = steady_clock::now();
    return 1000000ull + (PLAT_MS)duration_cast<milliseconds>(steady_clock::now() - start).count();
}

PLAT_MS NowLocked() { return g_virtual ? g_virtualNow : RealNow(); }

/* Runs every timer due at or before `until`, in time order. */
void FireDue(PLAT_MS until, bool moveVirtualClock)
{
    if (t_firing)
        return; /* a call-back reading the clock must not recurse into timers */
    t_firing = true;
    for (;;) {
        Timer timer;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_timers.begin();
            if (it == g_timers.end() || it->first > until)
                break;
            if (moveVirtualClock && g_virtual && it->first > g_virtualNow)
                g_virtualNow = it->first;
            timer = it->second;
            g_timers.erase(it);
        }
        timer.proc(timer.context);
    }
    t_firing = false;
}

} // namespace

void PlatClockSetVirtual(BOOL on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (on && !g_virtual)
        g_virtualNow = RealNow();
    else if (!on && g_virtual)
        g_tickOffset += (long long)g_virtualNow - (long long)RealNow(); /* tick stays continuous */
    g_virtual = on != FALSE;
}

BOOL PlatClockIsVirtual(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_virtual;
}

PLAT_MS PlatClockNow(void)
{
    PLAT_MS now;
    bool isVirtual;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        now = NowLocked();
        isVirtual = g_virtual;
    }
    if (!isVirtual)
        FireDue(now, false);
    return now;
}

void PlatClockSetTick(DWORD tick)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tickOffset = (long long)tick - (long long)NowLocked();
}

/* Used by GetTickCount (kernel.cpp). */
DWORD PlatClockTick(void)
{
    PLAT_MS now = PlatClockNow();
    std::lock_guard<std::mutex> lock(g_mutex);
    return (DWORD)(unsigned long long)((long long)now + g_tickOffset);
}

BOOL PlatClockAdvance(PLAT_MS milliseconds)
{
    PLAT_MS target;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_virtual)
            return FALSE;
        target = g_virtualNow + milliseconds;
    }
    FireDue(target, true);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_virtualNow < target)
        g_virtualNow = target;
    return TRUE;
}

void PlatClockSleep(PLAT_MS milliseconds)
{
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (PlatClockAdvance(milliseconds))
        return;
    /* Real time: sleep in slices that end at the next timer, so scheduled
     * changes happen when they are due even while every thread sleeps. */
    PLAT_MS end = PlatClockNow() + milliseconds;
    for (;;) {
        PLAT_MS now = PlatClockNow(); /* fires due timers */
        if (now >= end)
            return;
        PLAT_MS slice = end - now;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_timers.begin();
            if (it != g_timers.end() && it->first > now && it->first - now < slice)
                slice = it->first - now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

int PlatClockSchedule(PLAT_MS at, PLAT_TIMER_PROC proc, void *context)
{
    if (proc == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    int id = g_nextTimerId++;
    g_timers.emplace(at, Timer{id, proc, context});
    return id;
}

void PlatClockCancel(int id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it) {
        if (it->second.id == id) {
            g_timers.erase(it);
            return;
        }
    }
}

BOOL PlatClockNextDue(PLAT_MS *at)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_timers.begin();
    if (it == g_timers.end())
        return FALSE;
    if (at != nullptr)
        *at = it->first;
    return TRUE;
}

void PlatClockCancelAll(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_timers.clear();
}
