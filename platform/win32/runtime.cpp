/*
 * Windows build: the few pieces of the C and C++ runtimes the monitor's
 * compiled code calls, so that the DLL links no runtime library at all.
 *
 * The guard around the first initialisation of a function's static
 * (ui/rules.cpp keeps its load lock in one): the DLL starts at
 * DllEntryPoint, not at the C runtime's start-up code, and is linked
 * without the C++ library: libstdc++'s guard would pull in its exception
 * and threading runtime (and with them wide-character and semaphore
 * imports).  These three functions follow the Itanium C++ ABI the compiler
 * calls: the guard's first byte set means "initialised"; the second 32-bit
 * word is the lock of the one thread running the initialiser.
 * InterlockedExchange and Sleep exist on every Win32 platform, 95 included.
 *
 * Then memcpy, memmove, memset, memcmp and strlen, which the compiler emits
 * for structure copies, zero-filled locals and loops it recognises; from
 * msvcrt.dll they would need a DLL the first Windows 95 releases lack.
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

/* This file is built with -fno-builtin and -fno-tree-loop-distribute-patterns
 * (windows/windows.cmake): the compiler must not turn these loops back into
 * calls of themselves. */
extern "C" void *memcpy(void *dest, const void *src, size_t count)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (count--)
        *d++ = *s++;
    return dest;
}

extern "C" void *memmove(void *dest, const void *src, size_t count)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d <= s || d >= s + count) {
        while (count--)
            *d++ = *s++;
    } else {
        while (count--)
            d[count] = s[count];
    }
    return dest;
}

extern "C" void *memset(void *dest, int value, size_t count)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    while (count--)
        *d++ = static_cast<unsigned char>(value);
    return dest;
}

extern "C" int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; count != 0; count--, x++, y++) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

/* The compiler also recognises a loop counting up to a zero byte. */
extern "C" size_t strlen(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        length++;
    return length;
}
