#ifdef _WIN32
#include "platform/win32/module.h"
#else
/*
 * Modules: loading libraries, finding their entry points, and the instance
 * handles through which a module's resources are found.
 *
 * LoadLibraryA opens a module as the Windows loader would: it maps the
 * library and calls its DllEntryPoint with DLL_PROCESS_ATTACH.  A name is
 * looked up in the platform's table of built-in modules first
 * ("SPOOLSS.DLL" is the spooler's), then as a shared library: "X.dll" maps
 * to libX.so in the module directory (PlatSetModuleDirectory; by default
 * the directory of the platform library itself), and a name holding a
 * slash is taken as a path.
 */
#ifndef OVNBR_PLATFORM_MODULE_H
#define OVNBR_PLATFORM_MODULE_H

#include "platform/types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef BOOL (WINAPI *PLAT_DLL_ENTRY)(HINSTANCE instance, DWORD reason, LPVOID reserved);

HMODULE WINAPI LoadLibraryA(LPCSTR name);
BOOL WINAPI FreeLibrary(HMODULE module);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
/* NULL: the main program, whose resources are those linked into it. */
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);

/* ---- host side ---- */
void PlatSetModuleDirectory(LPCSTR directory);

/* A module the platform provides itself: GetProcAddress answers from its
 * table.  The table ends with a NULL name. */
typedef struct _PLAT_EXPORT {
    LPCSTR name;
    FARPROC proc;
} PLAT_EXPORT;
void PlatRegisterBuiltinModule(LPCSTR name, const PLAT_EXPORT *exports);

/* The bytes of a named section of a loaded module (as mapped in memory),
 * or NULL.  The resource loader finds the resources this way. */
const void *PlatModuleSection(HMODULE module, LPCSTR section, size_t *size);

/* Whether the module's DllEntryPoint asked for no thread notifications. */
BOOL PlatModuleThreadCallsDisabled(HMODULE module);

#endif
#endif /* _WIN32 */
