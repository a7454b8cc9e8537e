#ifdef _WIN32
#include "platform/win32/registry.h"
#else
/*
 * The registry: keys under HKEY_LOCAL_MACHINE holding named, typed values.
 *
 * The calls behave as on Windows NT: they return a Windows error code
 * (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA, ...) instead of
 * setting the last error; key and value names compare without regard to
 * case (lstrcmpiA) and keep the case they were created with; values and
 * subkeys enumerate in the order they were created; data come back exactly
 * as they were set (a REG_SZ set without its terminating zero comes back
 * without it); a key with subkeys cannot be deleted.  Access rights asked
 * for when a key is opened are enforced (KEY_QUERY_VALUE to read values,
 * KEY_SET_VALUE to change them, ...).
 *
 * The host side opens either a fresh in-memory registry (tests) or a
 * persistent hive file in REGEDIT4 text shared safely by several processes
 * (the program).  An open HKEY names its key by path, so it keeps working
 * when another process changes the hive; a key deleted meanwhile gives
 * ERROR_KEY_DELETED.
 */
#ifndef OVNBR_PLATFORM_REGISTRY_H
#define OVNBR_PLATFORM_REGISTRY_H

#include "platform/types.h"

/* The one predefined root this machine keeps. */
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

typedef DWORD REGSAM;

/* Access rights of a key handle. */
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x20019u       /* query, enumerate, notify, read control */
#define KEY_WRITE 0x20006u      /* set value, create subkey, read control */
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0xF003Fu /* every key right and the standard rights */

/* RegCreateKeyExA: options and what it did. */
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_CREATED_NEW_KEY 0x0001u
#define REG_OPENED_EXISTING_KEY 0x0002u

/* Value types. */
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u

/* A path that starts with a backslash or holds an empty name. */
#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L
#endif

/* Open an existing key.  `subKey` NULL or "" opens a new handle to `key`. */
LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);

/* Open a key, creating it (and the keys above it) when missing.
 * `disposition` (optional) receives REG_CREATED_NEW_KEY or
 * REG_OPENED_EXISTING_KEY.  Only non-volatile keys are offered; the class
 * name and security attributes are accepted and not kept. */
LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                            DWORD options, REGSAM access, void *security, PHKEY result,
                            LPDWORD disposition);

/* The value at `index` (0 upward, creation order).  `nameSize`: in, the
 * name buffer's size in characters including the terminator; out, the
 * name's length without it.  A name that does not fit gives ERROR_MORE_DATA
 * (nameSize unchanged); data that does not fit give ERROR_MORE_DATA with the
 * needed size in `dataSize`; past the last value ERROR_NO_MORE_ITEMS.
 * `type`, `data` and `dataSize` are optional. */
LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                          LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);

/* The subkey at `index` (creation order), sizes as RegEnumValueA.  A class
 * name, when asked for, is always "".  `lastWriteTime` (a FILETIME) is
 * accepted and not written. */
LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                          LPDWORD reserved, LPSTR className, LPDWORD classSize,
                          void *lastWriteTime);

/* Read a value (NULL or "" is the default value).  With `data` NULL only
 * the type and size are reported; a buffer too small gives ERROR_MORE_DATA
 * with the needed size in `dataSize`. */
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize);

/* Create or replace a value with exactly `size` bytes of `data`.  A value
 * set again keeps its place in the enumeration order and its name's case. */
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                           const BYTE *data, DWORD size);

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName);

/* Delete a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
 * Handles still open on it then give ERROR_KEY_DELETED. */
LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);

LONG WINAPI RegCloseKey(HKEY key);

/* ---- host side ---- */

/* Open the registry: NULL gives a fresh, empty in-memory registry; a path
 * gives the persistent hive in that file, created when missing.  Whatever
 * was open before is closed first.  FALSE (last error ERROR_BADDB or
 * ERROR_REGISTRY_IO_FAILED, and a diagnostic naming the file and line,
 * PlatLastDiagnostic) when the hive cannot be used; the registry calls then
 * fail with that error, and a hive that does not parse is never written
 * over. */
BOOL PlatRegistryOpen(LPCSTR hivePath);

/* Close the registry: open handles become invalid and an empty in-memory
 * registry takes its place. */
void PlatRegistryClose(void);

/* How many key handles are open (HKEY_LOCAL_MACHINE not counted), so that
 * tests can find handles left open. */
DWORD PlatRegistryOpenHandles(void);

/* Read many values from one version of the hive.  PlatRegistryReadBegin
 * brings the registry up to date with the hive under one shared lock; the
 * calls this thread makes until the matching PlatRegistryReadEnd then read
 * the registry as it stands in memory, without locking the hive or
 * checking it for another process's change each time (such a change is
 * seen by the first call after the end).  Nothing is held between the
 * calls, so another process's writer never waits for a reader.  A changing
 * call in between locks the hive and takes up others' changes as always.
 * Pairs nest.  Without a hive, or when the hive could not be read, the
 * calls behave as without the pair. */
void PlatRegistryReadBegin(void);
void PlatRegistryReadEnd(void);

#endif
#endif /* _WIN32 */
