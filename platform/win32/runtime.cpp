/*
 * Windows build: the one piece of the C++ runtime the monitor needs, the
 * guard around the first initialisation of a function's static (ui/rules.cpp
 * keeps its load lock in one).
 *
 * The DLL starts at DllEntryPoint, not at the C runtime's start-up code,
 * and is linked without the C++ library: libstdc++'s guard would pull in
 * its exception and threading runtime (and with them wide-character and
 * semaphore imports).  These three functions follow the Itanium C++ ABI
 * the compiler calls: the guard's first byte set means "initialised"; the
 * second 32-bit word is the lock of the one thread running the initialiser.
 * InterlockedExchange and Sleep exist on every Win32 platform, 95 included.
 */
#include <windows.h>

namespace {

volatile LONG *BusyWord(void *guard)
{
    return reinterpret_cast<volatile LONG *>(static_cast<char *>(guard) + 4);
}

bool Initialised(void *guard)
{
    return *static_cast<volatile char *>(guard) != 0;
}

} // namespace

extern "C" int __cxa_guard_acquire(void *guard)
{
    for (;;) {
        if (Initialised(guard))
            return 0;
        if (InterlockedExchange(BusyWord(guard), 1) == 0) {
            if (!Initialised(guard))
                return 1; /* this thread runs the initialiser */
            InterlockedExchange(BusyWord(guard), 0);
            return 0;
        }
        Sleep(0); /* another thread is initialising: let it finish */
    }
}

extern "C" void __cxa_guard_release(void *guard)
{
    *static_cast<volatile char *>(guard) = 1;
    InterlockedExchange(BusyWord(guard), 0); /* a full barrier: the byte is seen first */
}

extern "C" void __cxa_guard_abort(void *guard)
{
    InterlockedExchange(BusyWord(guard), 0);
}
