/*
 * The registry: the Windows registry calls over a tree of keys, kept in
 * memory or in a hive file shared by processes (platform/posix/hive_file).
 *
 * Contents: state and handles; one call's scope (lock, reload, commit);
 * key paths; the Reg* calls; the host side (PlatRegistry*).
 *
 * One mutex serialises the calls of this process.  For a persistent hive
 * each call also holds the hive's file lock, reloads the hive when another
 * process replaced it, and a changing call writes the whole hive back
 * before it returns.  A handle therefore holds its key's path, not a
 * pointer into the tree, and is resolved anew by every call.  Between
 * PlatRegistryReadBegin and PlatRegistryReadEnd a thread's reads skip the
 * lock and the check: the begin made the tree current once for all of them.
 */
#include "platform/registry.h"

#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/posix/hive_file.h"
#include "platform/text.h"

/* ---- state and handles ---- */

namespace {

struct RegHandle {
    std::vector<std::string> path; /* key names from HKEY_LOCAL_MACHINE down */
    REGSAM access;
    bool deleted; /* its key was deleted by this process */
};

std::mutex g_lock;
HiveKey g_root{HIVE_ROOT_NAME, {}, {}};
std::map<uintptr_t, RegHandle> g_handles;
uintptr_t g_nextHandle = 0x10000; /* never reused, so a stale handle stays invalid */
bool g_persistent = false;
HiveFile g_file{std::string(), std::string(), -1, 0, HiveStamp()};
/* The hive on disk does not parse: every call fails with ERROR_BADDB, and
 * nothing is written over it, until someone mends it. */
bool g_hiveBroken = false;
/* Counts the registries opened, so that a read pair begun on one never
 * trusts the tree of the next. */
unsigned long g_openings = 0;

/* This thread's read pairs (PlatRegistryReadBegin): how many are open,
 * and whether the outermost made the tree current with the hive opened
 * `t_readOpening`-th; only then do its reads skip the hive's lock. */
thread_local int t_readDepth = 0;
thread_local bool t_readCurrent = false;
thread_local unsigned long t_readOpening = 0;

} // namespace

/* Fault name of the hive's write, so that tests can make a change fail to
 * reach the disk. */
static const char kHiveWriteFault[] = "PlatRegistryHiveWrite";

static int SameName(const char *a, const char *b)
{
    return lstrcmpiA(a, b);
}

static bool SamePath(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (SameName(a[i].c_str(), b[i].c_str()) != 0)
            return false;
    return true;
}

static HiveKey *FindSubkey(HiveKey *key, const std::string &name)
{
    long at = HiveFindSubkey(*key, name, SameName);
    return at < 0 ? nullptr : &key->subkeys[(size_t)at];
}

static HiveValue *FindValue(HiveKey *key, const std::string &name)
{
    long at = HiveFindValue(*key, name, SameName);
    return at < 0 ? nullptr : &key->values[(size_t)at];
}

/* The key at `path` (names as stored go to `stored`), or NULL. */
static HiveKey *WalkPath(const std::vector<std::string> &path, std::vector<std::string> *stored)
{
    HiveKey *key = &g_root;
    for (const std::string &name : path) {
        key = FindSubkey(key, name);
        if (!key)
            return nullptr;
        if (stored)
            stored->push_back(key->name);
    }
    return key;
}

static HKEY NewHandle(const std::vector<std::string> &path, REGSAM access)
{
    uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    g_handles[value] = RegHandle{path, access, false};
    return (HKEY)value;
}

/* The key a handle names: ERROR_SUCCESS with its path, node and rights, or
 * ERROR_INVALID_HANDLE / ERROR_KEY_DELETED. */
static LONG ResolveHandle(HKEY handle, std::vector<std::string> *path, HiveKey **key,
                          REGSAM *access)
{
    if (handle == HKEY_LOCAL_MACHINE) {
        path->clear();
        *key = &g_root;
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    auto found = g_handles.find((uintptr_t)handle);
    if (found == g_handles.end())
        return ERROR_INVALID_HANDLE;
    if (found->second.deleted)
        return ERROR_KEY_DELETED;
    /* Another process may have deleted the key since the handle was made. */
    *key = WalkPath(found->second.path, nullptr);
    if (!*key)
        return ERROR_KEY_DELETED;
    *path = found->second.path;
    *access = found->second.access;
    return ERROR_SUCCESS;
}

/* ---- one call's scope ---- */

/* Under the hive's lock: bring the tree up to date with the hive.  What the
 * calls must return: ERROR_SUCCESS, ERROR_BADDB (the hive does not parse)
 * or ERROR_REGISTRY_IO_FAILED. */
static LONG Refresh()
{
    if (HiveChanged(&g_file)) {
        std::string diagnostic;
        HiveKey fresh;
        int result = HiveLoad(&g_file, SameName, &fresh, &diagnostic);
        if (result == HIVE_OK) {
            g_root = std::move(fresh);
            g_hiveBroken = false;
        } else if (result == HIVE_BAD_TEXT) {
            g_hiveBroken = true;
            PlatSetDiagnostic(diagnostic.c_str());
        } else {
            PlatSetDiagnostic(diagnostic.c_str());
            return ERROR_REGISTRY_IO_FAILED;
        }
    }
    return g_hiveBroken ? ERROR_BADDB : ERROR_SUCCESS;
}

/* Holds the mutex and, for a hive, its file lock for one call, and brings
 * the tree up to date with the hive first.  `error` is what the call must
 * return when the registry cannot be used. */
struct CallScope {
    std::lock_guard<std::mutex> hold;
    bool fileLocked;
    LONG error;

    explicit CallScope(bool changing) : hold(g_lock), fileLocked(false), error(ERROR_SUCCESS) {
        if (!g_persistent)
            return;
        if (!changing && t_readDepth > 0 && t_readCurrent && t_readOpening == g_openings) {
            error = g_hiveBroken ? ERROR_BADDB : ERROR_SUCCESS;
            return;
        }
        std::string diagnostic;
        if (HiveLock(&g_file, changing, &diagnostic) != HIVE_OK) {
            PlatSetDiagnostic(diagnostic.c_str());
            error = ERROR_REGISTRY_IO_FAILED;
            return;
        }
        fileLocked = true;
        error = Refresh();
    }

    ~CallScope() {
        if (fileLocked)
            HiveUnlock(&g_file);
    }

    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

/* A copy of the tree to go back to, taken before a change (only a hive can
 * fail to take a change). */
static HiveKey TreeBeforeChange()
{
    return g_persistent ? g_root : HiveKey();
}

/* Make a change of the tree durable: ERROR_SUCCESS, or the change is undone
 * and the call fails with ERROR_REGISTRY_IO_FAILED (or an injected error). */
static LONG CommitChange(HiveKey *before)
{
    if (!g_persistent)
        return ERROR_SUCCESS;
    DWORD injected = 0;
    BOOL fail = PlatFaultHit(kHiveWriteFault, &injected);
    std::string diagnostic;
    if (HiveStore(&g_file, g_root, fail != FALSE, &diagnostic) == HIVE_OK)
        return ERROR_SUCCESS;
    g_root = std::move(*before);
    PlatSetDiagnostic(diagnostic.c_str());
    return fail ? (LONG)injected : ERROR_REGISTRY_IO_FAILED;
}

/* ---- key paths ---- */

/* Split "a\b\c" into names.  Backslashes are separators only where they are
 * not the second byte of a double-byte character (Windows splits the path
 * after converting it to Unicode).  A trailing backslash is allowed. */
static LONG SplitPath(LPCSTR subKey, std::vector<std::string> *names)
{
    names->clear();
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    if (*subKey == '\\')
        return ERROR_BAD_PATHNAME;
    const unsigned char *p = (const unsigned char *)subKey;
    std::string name;
    size_t characters = 0;
    while (*p) {
        if (*p == '\\') {
            if (name.empty())
                return ERROR_BAD_PATHNAME;
            names->push_back(name);
            name.clear();
            characters = 0;
            p++;
            continue;
        }
        if (IsDBCSLeadByte(*p) && p[1]) {
            name.append((const char *)p, 2);
            p += 2;
        } else {
            name.push_back((char)*p++);
        }
        if (++characters > HIVE_KEY_NAME_MAX)
            return ERROR_INVALID_PARAMETER;
    }
    if (!name.empty())
        names->push_back(name);
    return ERROR_SUCCESS;
}

static std::string ValueName(LPCSTR name)
{
    return name ? std::string(name) : std::string();
}

/* Copy a name into a caller's buffer of *size characters, as the Reg*Enum
 * calls do: ERROR_MORE_DATA (size unchanged) when it does not fit with its
 * terminator, else *size becomes its length. */
static LONG CopyName(const std::string &name, LPSTR buffer, LPDWORD size)
{
    if (name.size() + 1 > *size)
        return ERROR_MORE_DATA;
    memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *size = (DWORD)name.size();
    return ERROR_SUCCESS;
}

/* Report a value's type and data into optional buffers, as RegQueryValueExA
 * and RegEnumValueA do. */
static LONG CopyData(const HiveValue &value, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    if (type)
        *type = value.type;
    if (!dataSize)
        return ERROR_SUCCESS;
    DWORD needed = (DWORD)value.data.size();
    if (data) {
        if (*dataSize < needed) {
            *dataSize = needed;
            return ERROR_MORE_DATA;
        }
        memcpy(data, value.data.data(), needed);
    }
    *dataSize = needed;
    return ERROR_SUCCESS;
}

/* ---- the Reg* calls ---- */

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result)
{
    DWORD error;
    if (PlatFaultHit("RegOpenKeyExA", &error))
        return (LONG)error;
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = NULL;
    std::vector<std::string> names;
    LONG status = SplitPath(subKey, &names);
    if (status != ERROR_SUCCESS)
        return status;

    CallScope scope(false);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *base;
    REGSAM baseAccess;
    status = ResolveHandle(key, &path, &base, &baseAccess);
    if (status != ERROR_SUCCESS)
        return status;
    for (const std::string &name : names) {
        base = FindSubkey(base, name);
        if (!base)
            return ERROR_FILE_NOT_FOUND;
        path.push_back(base->name);
    }
    *result = NewHandle(path, access);
    return ERROR_SUCCESS;
}

LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                            DWORD options, REGSAM access, void *security, PHKEY result,
                            LPDWORD disposition)
{
    DWORD error;
    if (PlatFaultHit("RegCreateKeyExA", &error))
        return (LONG)error;
    if (!result || !subKey || reserved != 0 || options != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    *result = NULL;
    std::vector<std::string> names;
    LONG status = SplitPath(subKey, &names);
    if (status != ERROR_SUCCESS)
        return status;

    CallScope scope(true);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *base;
    REGSAM baseAccess;
    status = ResolveHandle(key, &path, &base, &baseAccess);
    if (status != ERROR_SUCCESS)
        return status;

    /* The part of the path that exists already. */
    size_t existing = 0;
    HiveKey *node = base;
    for (; existing < names.size(); existing++) {
        HiveKey *sub = FindSubkey(node, names[existing]);
        if (!sub)
            break;
        node = sub;
        path.push_back(sub->name);
    }
    if (existing == names.size()) {
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        *result = NewHandle(path, access);
        return ERROR_SUCCESS;
    }
    if (!(baseAccess & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    /* No deeper than a hive may be: a key the hive could not read back
     * would leave the whole registry refused. */
    if (path.size() + (names.size() - existing) > HIVE_MAX_DEPTH)
        return ERROR_INVALID_PARAMETER;

    HiveKey before = TreeBeforeChange();
    for (size_t i = existing; i < names.size(); i++) {
        node->subkeys.push_back(HiveKey{names[i], {}, {}});
        node = &node->subkeys.back();
        path.push_back(names[i]);
    }
    status = CommitChange(&before);
    if (status != ERROR_SUCCESS)
        return status;
    if (disposition)
        *disposition = REG_CREATED_NEW_KEY;
    *result = NewHandle(path, access);
    return ERROR_SUCCESS;
}

LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                          LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    DWORD error;
    if (PlatFaultHit("RegEnumValueA", &error))
        return (LONG)error;
    if (!name || !nameSize || reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;

    CallScope scope(false);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    LONG status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (index >= node->values.size())
        return ERROR_NO_MORE_ITEMS;
    const HiveValue &value = node->values[index];
    status = CopyName(value.name, name, nameSize);
    if (status != ERROR_SUCCESS)
        return status;
    return CopyData(value, type, data, dataSize);
}

LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                          LPDWORD reserved, LPSTR className, LPDWORD classSize,
                          void *lastWriteTime)
{
    DWORD error;
    if (PlatFaultHit("RegEnumKeyExA", &error))
        return (LONG)error;
    if (!name || !nameSize || reserved || (className && !classSize))
        return ERROR_INVALID_PARAMETER;

    CallScope scope(false);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    LONG status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(access & KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    if (index >= node->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    status = CopyName(node->subkeys[index].name, name, nameSize);
    if (status != ERROR_SUCCESS)
        return status;
    if (className)
        return CopyName(std::string(), className, classSize);
    if (classSize)
        *classSize = 0;
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize)
{
    DWORD error;
    if (PlatFaultHit("RegQueryValueExA", &error))
        return (LONG)error;
    if (reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;

    CallScope scope(false);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    LONG status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    const HiveValue *value = FindValue(node, ValueName(valueName));
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    return CopyData(*value, type, data, dataSize);
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                           const BYTE *data, DWORD size)
{
    DWORD error;
    if (PlatFaultHit("RegSetValueExA", &error))
        return (LONG)error;
    std::string name = ValueName(valueName);
    if ((!data && size > 0) || name.size() > HIVE_VALUE_NAME_MAX)
        return ERROR_INVALID_PARAMETER;
    std::string bytes = size ? std::string((const char *)data, size) : std::string();

    CallScope scope(true);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    LONG status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;

    HiveValue *value = FindValue(node, name);
    if (value && value->type == type && value->data == bytes)
        return ERROR_SUCCESS; /* nothing to write */
    HiveKey before = TreeBeforeChange();
    if (value) {
        value->type = type;
        value->data = bytes;
    } else {
        node->values.push_back(HiveValue{name, type, bytes});
    }
    return CommitChange(&before);
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName)
{
    DWORD error;
    if (PlatFaultHit("RegDeleteValueA", &error))
        return (LONG)error;

    CallScope scope(true);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    LONG status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::string name = ValueName(valueName);
    for (size_t i = 0; i < node->values.size(); i++) {
        if (SameName(node->values[i].name.c_str(), name.c_str()) == 0) {
            HiveKey before = TreeBeforeChange();
            node->values.erase(node->values.begin() + (ptrdiff_t)i);
            return CommitChange(&before);
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey)
{
    DWORD error;
    if (PlatFaultHit("RegDeleteKeyA", &error))
        return (LONG)error;
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    LONG status = SplitPath(subKey, &names);
    if (status != ERROR_SUCCESS)
        return status;

    CallScope scope(true);
    if (scope.error != ERROR_SUCCESS)
        return scope.error;
    std::vector<std::string> path;
    HiveKey *node;
    REGSAM access;
    status = ResolveHandle(key, &path, &node, &access);
    if (status != ERROR_SUCCESS)
        return status;
    path.insert(path.end(), names.begin(), names.end());
    if (path.empty())
        return ERROR_ACCESS_DENIED; /* HKEY_LOCAL_MACHINE itself */
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    HiveKey *parent = WalkPath(parentPath, nullptr);
    if (!parent)
        return ERROR_FILE_NOT_FOUND;
    for (size_t i = 0; i < parent->subkeys.size(); i++) {
        if (SameName(parent->subkeys[i].name.c_str(), path.back().c_str()) != 0)
            continue;
        if (!parent->subkeys[i].subkeys.empty())
            return ERROR_ACCESS_DENIED;
        HiveKey before = TreeBeforeChange();
        parent->subkeys.erase(parent->subkeys.begin() + (ptrdiff_t)i);
        status = CommitChange(&before);
        if (status != ERROR_SUCCESS)
            return status;
        /* Handles on the deleted key stay dead even if a key of the same
         * name is created again, as on Windows. */
        for (auto &entry : g_handles)
            if (SamePath(entry.second.path, path))
                entry.second.deleted = true;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegCloseKey(HKEY key)
{
    DWORD error;
    if (PlatFaultHit("RegCloseKey", &error))
        return (LONG)error;
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> hold(g_lock);
    return g_handles.erase((uintptr_t)key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

/* ---- host side ---- */

/* Forget every handle and the hive; an empty in-memory registry remains. */
static void ResetLocked()
{
    if (g_persistent)
        HiveClose(&g_file);
    g_persistent = false;
    g_hiveBroken = false;
    g_openings++;
    g_root = HiveKey{HIVE_ROOT_NAME, {}, {}};
    g_handles.clear();
}

BOOL PlatRegistryOpen(LPCSTR hivePath)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ResetLocked();
    if (!hivePath)
        return TRUE;
    g_persistent = true;
    std::string diagnostic;
    if (HiveOpen(&g_file, hivePath, &diagnostic) != HIVE_OK ||
        HiveLock(&g_file, true, &diagnostic) != HIVE_OK) {
        PlatSetDiagnostic(diagnostic.c_str());
        SetLastError(ERROR_REGISTRY_IO_FAILED);
        return FALSE;
    }
    /* A writer killed mid-write leaves its temporary file: gone at the next
     * start of any program, not only at the next change. */
    HiveRemoveStale(&g_file);
    HiveKey loaded;
    int result = HiveLoad(&g_file, SameName, &loaded, &diagnostic);
    if (result == HIVE_OK && !g_file.stamp.exists) {
        /* A new machine: its hive comes into being now. */
        result = HiveStore(&g_file, loaded, false, &diagnostic);
    }
    HiveUnlock(&g_file);
    if (result == HIVE_OK) {
        g_root = std::move(loaded);
        return TRUE;
    }
    if (result == HIVE_BAD_TEXT)
        g_hiveBroken = true;
    PlatSetDiagnostic(diagnostic.c_str());
    SetLastError(result == HIVE_BAD_TEXT ? ERROR_BADDB : ERROR_REGISTRY_IO_FAILED);
    return FALSE;
}

void PlatRegistryClose(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ResetLocked();
}

DWORD PlatRegistryOpenHandles(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return (DWORD)g_handles.size();
}

void PlatRegistryReadBegin(void)
{
    if (t_readDepth++ > 0)
        return;
    t_readCurrent = false;
    std::lock_guard<std::mutex> hold(g_lock);
    std::string diagnostic;
    if (!g_persistent || HiveLock(&g_file, false, &diagnostic) != HIVE_OK)
        return; /* the calls lock one by one and report what fails */
    t_readCurrent = Refresh() == ERROR_SUCCESS;
    t_readOpening = g_openings;
    HiveUnlock(&g_file);
}

void PlatRegistryReadEnd(void)
{
    if (t_readDepth > 0 && --t_readDepth == 0)
        t_readCurrent = false;
}
