#ifdef _WIN32
#include "platform/win32/kernel.h"
#else
/*
 * Kernel services: last error, critical sections, the global heap, the
 * clock as the monitor sees it (Sleep, GetTickCount), threads, and the
 * user and computer names.
 */
#ifndef OVNBR_PLATFORM_KERNEL_H
#define OVNBR_PLATFORM_KERNEL_H

#include <string.h>

#include "platform/types.h"

/* Memory blocks, as the Windows headers define them. */
#define CopyMemory(dest, src, bytes) memcpy((dest), (src), (bytes))
#define MoveMemory(dest, src, bytes) memmove((dest), (src), (bytes))
#define FillMemory(dest, bytes, fill) memset((dest), (fill), (bytes))
#define ZeroMemory(dest, bytes) memset((dest), 0, (bytes))

/* ---- last error (one per thread) ---- */
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);

/* ---- critical sections: recursive, owned by one thread at a time ---- */
typedef struct _CRITICAL_SECTION {
    void *impl; /* the platform's lock object, made by InitializeCriticalSection */
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);

/* ---- global heap ---- */
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL WINAPI GlobalFree(HGLOBAL block); /* NULL on success, as on Windows */

/* ---- time ---- */
/* Milliseconds since the machine started, 32 bits, wrapping after 2^32 ms.
 * Reads the platform clock, which tests can make virtual (clock.h). */
DWORD WINAPI GetTickCount(void);
/* Sleep(0) yields the processor; on the virtual clock any other value
 * advances virtual time at once and returns. */
void WINAPI Sleep(DWORD milliseconds);

/* ---- threads and processes ---- */
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);

/* ---- names ---- */
#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

/* size: in, the buffer's size in bytes; out, as Windows reports it. */
BOOL WINAPI GetUserNameA(LPSTR buffer, LPDWORD size);
BOOL WINAPI GetComputerNameA(LPSTR buffer, LPDWORD size);

#endif
#endif /* _WIN32 */
