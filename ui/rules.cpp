/*
 * Port name and address rules.
 *
 *   IsPortNameTextAllowed, CheckPortNameClash (with the run-time link to the
 *   spooler's EnumPortsA), SplitAddress, IsAddressTextAllowed,
 *   IsDottedAddress, NormalizeDottedAddress
 */
#include "ui/rules.h"

#include "monitor/port.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/printmon.h"
#include "platform/text.h"
#include "platform/winsock.h"

typedef BOOL(WINAPI *ENUM_PORTS_PROC)(LPSTR serverName, DWORD level, LPBYTE ports, DWORD size,
                                      LPDWORD needed, LPDWORD returned);

#define SPOOLER_LIBRARY "SPOOLSS.DLL"
#define NORMALIZE_WORK_SIZE 260 /* the working copy of NormalizeDottedAddress */

/* The spooler library and its EnumPortsA: empty until the first successful
 * load, then kept for the life of the process. */
static HMODULE SpoolerLibrary = NULL;
static ENUM_PORTS_PROC SpoolerEnumPorts = NULL;

static BOOL InitLoadLock(CRITICAL_SECTION *lock)
{
    InitializeCriticalSection(lock);
    return TRUE;
}

/* The lock around the first load of the spooler library.  Setup dialogs of
 * several spooler threads may check names at once; the language makes the
 * first initialisation of these statics happen exactly once. */
static CRITICAL_SECTION *SpoolerLoadLock(void)
{
    static CRITICAL_SECTION lock;
    static BOOL ready = InitLoadLock(&lock);
    (void)ready;
    return &lock;
}

/* EnumPortsA of the spooler, loading it on first use; NULL with *error set
 * when the library or the entry cannot be had (the next call tries again). */
static ENUM_PORTS_PROC LoadEnumPorts(DWORD *error)
{
    CRITICAL_SECTION *lock = SpoolerLoadLock();
    EnterCriticalSection(lock);
    if (SpoolerLibrary == NULL) {
        SpoolerLibrary = LoadLibraryA(SPOOLER_LIBRARY);
        if (SpoolerLibrary == NULL) {
            *error = GetLastError();
        } else {
            SpoolerEnumPorts = (ENUM_PORTS_PROC)GetProcAddress(SpoolerLibrary, "EnumPortsA");
            if (SpoolerEnumPorts == NULL) {
                *error = GetLastError();
                FreeLibrary(SpoolerLibrary);
                SpoolerLibrary = NULL;
            }
        }
    }
    ENUM_PORTS_PROC proc = SpoolerEnumPorts;
    LeaveCriticalSection(lock);
    return proc;
}

void ReleaseSpoolerLibrary(void)
{
    CRITICAL_SECTION *lock = SpoolerLoadLock();
    EnterCriticalSection(lock);
    if (SpoolerLibrary != NULL)
        FreeLibrary(SpoolerLibrary);
    SpoolerLibrary = NULL;
    SpoolerEnumPorts = NULL;
    LeaveCriticalSection(lock);
}

/* TRUE when `name` holds no backslash outside a double-byte character and
 * no control character. */
BOOL IsPortNameTextAllowed(LPCSTR name)
{
    if (name == NULL)
        return TRUE;
    for (const BYTE *p = (const BYTE *)name; *p != '\0'; p++) {
        if (IsDBCSLeadByteEx(CP_ACP, *p)) {
            /* The trail byte may be a backslash: it is part of a character.
             * A lead byte at the very end has no trail to pass over. */
            if (p[1] == '\0')
                break;
            p++;
            continue;
        }
        if (*p == '\\')
            return FALSE;
        /* A port without a queue name is printed to the LPD queue of its
         * own name, so a line break (or any control character, DEL too)
         * must never get into a name; a single-line field only lets them
         * in pasted. */
        if (*p < 0x20 || *p == 0x7F)
            return FALSE;
    }
    return TRUE;
}

/* Compares the first `length` bytes of `a` and `b` ignoring case. */
static BOOL EqualPrefix(LPCSTR a, LPCSTR b, int length)
{
    CHAR left[RULES_TEXT_SIZE];
    CHAR right[RULES_TEXT_SIZE];
    StringCchCopyNA(left, sizeof left, a, (size_t)length);
    StringCchCopyNA(right, sizeof right, b, (size_t)length);
    return lstrcmpiA(left, right) == 0;
}

/* PORT_CLASH_NONE, PORT_CLASH_SAME or PORT_CLASH_OVERLAP for `name`
 * against the spooler's ports, in the spooler's order. */
int CheckPortNameClash(LPCSTR serverName, LPCSTR name, DWORD *error)
{
    DWORD ignored = 0;
    if (error == NULL)
        error = &ignored;
    *error = 0;
    if (name == NULL)
        name = "";
    ENUM_PORTS_PROC enumPorts = LoadEnumPorts(error);
    if (enumPorts == NULL)
        return PORT_CLASH_NONE;

    DWORD needed = 0;
    DWORD returned = 0;
    if (enumPorts((LPSTR)serverName, 1, NULL, 0, &needed, &returned))
        return PORT_CLASH_NONE; /* no ports at all */
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return PORT_CLASH_SAME;
    LPBYTE block = (LPBYTE)AllocZeroed(needed);
    if (block == NULL)
        return PORT_CLASH_SAME;
    if (!enumPorts((LPSTR)serverName, 1, block, needed, &needed, &returned)) {
        GlobalFree(block);
        return PORT_CLASH_SAME;
    }

    /* The name field holds at most 255 characters, so every compared prefix
     * fits the comparison buffers. */
    int nameLength = lstrlenA(name);
    if (nameLength > RULES_TEXT_SIZE - 1)
        nameLength = RULES_TEXT_SIZE - 1;
    int result = PORT_CLASH_NONE;
    const PORT_INFO_1A *ports = (const PORT_INFO_1A *)block;
    for (DWORD i = 0; i < returned; i++) {
        LPCSTR portName = ports[i].pName != NULL ? ports[i].pName : "";
        int portLength = lstrlenA(portName);
        int length = nameLength < portLength ? nameLength : portLength;
        if (EqualPrefix(name, portName, length)) {
            result = nameLength == portLength ? PORT_CLASH_SAME : PORT_CLASH_OVERLAP;
            break;
        }
    }
    GlobalFree(block);
    return result;
}

/* Splits at the first colon: host part before it, queue name after it. */
void SplitAddress(LPCSTR text, LPSTR hostPart, LPSTR queueName)
{
    if (text == NULL)
        text = "";
    int colon = -1;
    for (int i = 0; text[i] != '\0'; i++) {
        if (text[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon < 0) {
        StringCchCopyA(hostPart, RULES_TEXT_SIZE, text);
        queueName[0] = '\0';
        return;
    }
    StringCchCopyNA(hostPart, RULES_TEXT_SIZE, text, (size_t)colon);
    StringCchCopyA(queueName, RULES_TEXT_SIZE, text + colon + 1);
}

/* TRUE when every character is a letter, a digit or one of ADDRESS_SIGNS. */
BOOL IsAddressTextAllowed(LPCSTR text)
{
    static const CHAR signs[] = ADDRESS_SIGNS;
    if (text == NULL)
        return TRUE;
    for (const CHAR *p = text; *p != '\0'; p++) {
        if (IsCharAlphaNumericA(*p))
            continue;
        BOOL isSign = FALSE;
        for (const CHAR *s = signs; *s != '\0'; s++)
            if (*p == *s)
                isSign = TRUE;
        if (!isSign)
            return FALSE;
    }
    return TRUE;
}

/* TRUE when `hostPart` is to be treated as a dotted IPv4 address. */
BOOL IsDottedAddress(LPCSTR hostPart)
{
    if (hostPart == NULL || hostPart[0] == '\0')
        return FALSE;
    int length = lstrlenA(hostPart);
    if (hostPart[0] == '.' || hostPart[length - 1] == '.')
        return FALSE;
    int dots = 0;
    for (int i = 0; i < length; i++) {
        if (hostPart[i] != '.')
            continue;
        if (hostPart[i + 1] == '.')
            return FALSE;
        dots++;
    }
    if (dots != 3)
        return FALSE;
    return inet_addr(hostPart) != INADDR_NONE;
}

/* The value of the decimal digits at the start of `text` (up to three). */
static int DecimalValue(LPCSTR text)
{
    int value = 0;
    for (const CHAR *p = text; *p >= '0' && *p <= '9'; p++)
        value = value * 10 + (*p - '0');
    return value;
}

/* Rewrites a dotted address with every part in plain decimal. */
BOOL NormalizeDottedAddress(LPSTR hostPart)
{
    if (hostPart == NULL)
        return FALSE;
    int length = lstrlenA(hostPart);
    if (length < 7)
        return FALSE;
    for (int i = 0; i < length; i++) {
        CHAR c = hostPart[i];
        if (c == '.')
            continue;
        if (IsCharAlphaA(c) || !IsCharAlphaNumericA(c))
            return FALSE;
    }

    CHAR work[NORMALIZE_WORK_SIZE];
    if (FAILED(StringCchCopyA(work, sizeof work, hostPart)) ||
        FAILED(StringCchCatA(work, sizeof work, ".")))
        return FALSE;
    CHAR result[NORMALIZE_WORK_SIZE];
    result[0] = '\0';
    int start = 0;
    for (int part = 0; part < 4; part++) {
        int dot = start;
        while (work[dot] != '\0' && work[dot] != '.')
            dot++;
        if (work[dot] == '\0')
            return FALSE;
        int partLength = dot - start;
        if (partLength == 0)
            return FALSE;
        /* Of a longer part only its last three characters count. */
        CHAR digits[4];
        int from = partLength > 3 ? dot - 3 : start;
        StringCchCopyNA(digits, sizeof digits, work + from, (size_t)(dot - from));
        CHAR number[8];
        StringCchPrintfA(number, sizeof number, "%d", DecimalValue(digits));
        StringCchCatA(result, sizeof result, number);
        if (part < 3)
            StringCchCatA(result, sizeof result, ".");
        start = dot + 1;
    }
    /* Every part shrinks or keeps its length, so the result fits in place. */
    StringCchCopyA(hostPart, (size_t)length + 1, result);
    return TRUE;
}
