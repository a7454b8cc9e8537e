/*
 * Modules: LoadLibraryA and friends over dlopen, the built-in modules the
 * platform provides itself (the spooler's SPOOLSS.DLL), and the lookup of
 * a module's named sections, through which its resources are found.
 *
 * An HMODULE (and HINSTANCE) is the address of the platform's record of
 * the module.  Records live for the life of the process, so a handle kept
 * after FreeLibrary never points at freed memory.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"

namespace {

// One record per module, in one of three kinds told apart by its fields: a built-in has `exports`,
// a loaded library has `dl`, and the main program has neither. An unloaded library keeps its
// record with `dl` null, `path` empty and `refs` 0, which is how the lookups pass over it.
struct Module {
    std::string name;  /* as registered or loaded (upper case for built-ins) */
    std::string path;  /* file of a shared library; "" for built-ins */
    void *dl = nullptr;
    // Added to a section's link-time address: base 0x7f0000000000 and sh_addr 0x4000 give
    // 0x7f0000004000.
    uintptr_t base = 0; /* load bias of the shared object */
    const PLAT_EXPORT *exports = nullptr;
    int refs = 0;
    bool threadCallsDisabled = false;
    // Results of PlatModuleSection by section name, with a null address for a section that was not
    // found.
    std::map<std::string, std::pair<const void *, size_t>> sections;
};

// Recursive because DllEntryPoint runs while the lock is held and may call back into these
// functions, for example DisableThreadLibraryCalls.
std::recursive_mutex g_mutex;
std::list<Module> g_modules; /* std::list: records never move */
Module *g_mainProgram = nullptr;
std::string g_moduleDirectory;

std::string Upper(const std::string &s)
{
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return u;
}

/* "SPOOLSS" and "spoolss.dll" both name SPOOLSS.DLL. */
std::string BuiltinKey(const std::string &name)
{
    std::string u = Upper(name);
    if (u.find('.') == std::string::npos)
        u += ".DLL";
    return u;
}

// Compares addresses without dereferencing the handle, so a stray value gives nullptr. A record
// whose `refs` is 0 is still found, so callers that need a live module check that themselves. Call
// with g_mutex held.
Module *FromHandle(HMODULE handle)
{
    for (Module &m : g_modules)
        if ((HMODULE)&m == handle)
            return &m;
    return nullptr;
}

// Asks the dynamic linker which file holds LoadLibraryA: "/opt/app/libp.so" gives "/opt/app", and
// a file name without a slash gives ".".
std::string DefaultModuleDirectory()
{
    Dl_info info;
    if (dladdr((void *)&LoadLibraryA, &info) != 0 && info.dli_fname != nullptr) {
        std::string file(info.dli_fname);
        size_t slash = file.rfind('/');
        if (slash != std::string::npos)
            return file.substr(0, slash);
    }
    return ".";
}

/* "X.dll" -> DIR/libX.so; a name holding a slash is a path already. */
std::string LibraryPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    std::string base(name);
    // The suffix is matched in any case but the rest keeps its own: "Foo.DLL" becomes libFoo.so. A
    // name that is just ".dll" is not stripped.
    if (base.size() > 4 && Upper(base.substr(base.size() - 4)) == ".DLL")
        base.resize(base.size() - 4);
    std::string dir = g_moduleDirectory.empty() ? DefaultModuleDirectory() : g_moduleDirectory;
    return dir + "/lib" + base + ".so";
}

/* Finds section `wanted` in the ELF file `path`; its address in memory is
 * base + sh_addr (only allocated sections are mapped). */
bool FindElfSection(const std::string &path, uintptr_t base, const std::string &wanted,
                    const void **address, size_t *size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    ElfW(Ehdr) eh;
    // The entry size must match because the table is read straight into an array of Shdr, and the
    // string table index is checked before it is used as a subscript below.
    if (pread(fd, &eh, sizeof eh, 0) == (ssize_t)sizeof eh &&
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_shentsize == sizeof(ElfW(Shdr)) &&
        eh.e_shnum > 0 && eh.e_shnum < 4096 && eh.e_shstrndx < eh.e_shnum) {
        std::vector<ElfW(Shdr)> sh(eh.e_shnum);
        ssize_t want = (ssize_t)(sh.size() * sizeof(ElfW(Shdr)));
        if (pread(fd, sh.data(), (size_t)want, (off_t)eh.e_shoff) == want) {
            const ElfW(Shdr) &strs = sh[eh.e_shstrndx];
            // The extra zero byte ends the last name even if the table in the file does not, so a
            // name offset below sh_size can be compared as a C string.
            std::vector<char> names(strs.sh_size + 1, '\0');
            if (strs.sh_size < (1u << 24) &&
                pread(fd, names.data(), strs.sh_size, (off_t)strs.sh_offset) ==
                    (ssize_t)strs.sh_size) {
                for (const ElfW(Shdr) &s : sh) {
                    if (s.sh_name < strs.sh_size && wanted == &names[s.sh_name] &&
                        (s.sh_flags & SHF_ALLOC) != 0) {
                        *address = (const void *)(base + s.sh_addr);
                        *size = s.sh_size;
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    close(fd);
    return found;
}

int FirstObject(struct dl_phdr_info *info, size_t, void *data)
{
    *(uintptr_t *)data = info->dlpi_addr;
    return 1; /* the first object listed is the main program */
}

} // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR name)
{
    DWORD error;
    if (PlatFaultHit("LoadLibraryA", &error)) {
        SetLastError(error);
        return nullptr;
    }
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Held through dlopen and the entry point, so two threads loading one library cannot both
    // attach it.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::string key = BuiltinKey(name);
    for (Module &m : g_modules) {
        if (m.exports != nullptr && m.name == key) {
            m.refs++;
            return (HMODULE)&m;
        }
    }
    std::string path = LibraryPath(name);
    for (Module &m : g_modules) {
        if (m.dl != nullptr && m.path == path) {
            m.refs++; /* already attached: no second process-attach call */
            return (HMODULE)&m;
        }
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the module's symbols from resolving references in libraries loaded later.
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    struct link_map *map = nullptr;
    dlinfo(dl, RTLD_DI_LINKMAP, &map);
    // The record is complete, with `refs` at 1, before the entry point runs, because that code
    // receives its own handle and GetProcAddress refuses a module whose count is 0.
    g_modules.emplace_back();
    Module &m = g_modules.back();
    m.name = name;
    m.path = path;
    m.dl = dl;
    m.base = map ? (uintptr_t)map->l_addr : 0;
    m.refs = 1;
    auto entry = (PLAT_DLL_ENTRY)dlsym(dl, "DllEntryPoint");
    // A library without DllEntryPoint counts as attached. When the entry point returns FALSE the
    // record stays in the list, emptied, so that a handle it saved never matches a later module; a
    // new attempt gets a new record.
    if (entry != nullptr && !entry((HINSTANCE)&m, DLL_PROCESS_ATTACH, nullptr)) {
        dlclose(dl);
        m.dl = nullptr;
        m.refs = 0;
        m.path.clear();
        SetLastError(1114); /* ERROR_DLL_INIT_FAILED */
        return nullptr;
    }
    return (HMODULE)&m;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Module *m = FromHandle(module);
    if (m == nullptr || m->refs <= 0 || m == g_mainProgram) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Detach comes before dlclose because the entry point's code lies in the library. The cached
    // section addresses go too, since they may no longer be mapped. A built-in that reaches 0
    // keeps its table and can be loaded again under the same handle.
    if (--m->refs == 0 && m->dl != nullptr) {
        auto entry = (PLAT_DLL_ENTRY)dlsym(m->dl, "DllEntryPoint");
        if (entry != nullptr)
            entry((HINSTANCE)m, DLL_PROCESS_DETACH, nullptr);
        dlclose(m->dl);
        m->dl = nullptr;
        m->path.clear();
        m->sections.clear();
    }
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    DWORD error;
    if (PlatFaultHit("GetProcAddress", &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Module *m = FromHandle(module);
    // Lookup by ordinal is not supported: a name that is really a small integer is refused before
    // anything reads it as a string. Only a handle without a record gives ERROR_INVALID_HANDLE.
    if (m == nullptr || m->refs <= 0 || name == nullptr || IS_INTRESOURCE(name)) {
        SetLastError(m == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (m->exports != nullptr) {
        for (const PLAT_EXPORT *e = m->exports; e->name != nullptr; e++)
            if (std::strcmp(e->name, name) == 0)
                return e->proc;
    } else if (m->dl != nullptr) {
        void *p = dlsym(m->dl, name);
        if (p != nullptr)
            return (FARPROC)p;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (name == nullptr) {
        // Created on first request and then kept; FreeLibrary refuses it. Its path lets
        // PlatModuleSection read the running executable's own section table.
        if (g_mainProgram == nullptr) {
            g_modules.emplace_back();
            Module &m = g_modules.back();
            m.name = "main program";
            m.path = "/proc/self/exe";
            m.refs = 1;
            dl_iterate_phdr(FirstObject, &m.base);
            g_mainProgram = &m;
        }
        return (HMODULE)g_mainProgram;
    }
    std::string key = BuiltinKey(name);
    for (Module &m : g_modules) {
        // A registered built-in starts with `refs` 0, so it is not found here until LoadLibraryA
        // has taken a reference. The handle returned adds no reference of its own.
        if (m.refs <= 0)
            continue;
        if (m.exports != nullptr ? m.name == key : Upper(m.name) == Upper(name))
            return (HMODULE)&m;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Only records the request for PlatModuleThreadCallsDisabled to report; LoadLibraryA and
// FreeLibrary still make their process attach and detach calls.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Module *m = FromHandle(module);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m->threadCallsDisabled = true;
    return TRUE;
}

// Affects later loads only, as loaded modules keep their path. NULL or "" brings back the default
// directory.
void PlatSetModuleDirectory(LPCSTR directory)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_moduleDirectory = directory ? directory : "";
}

// The table is kept by pointer, not copied, so it must outlive its use by GetProcAddress.
void PlatRegisterBuiltinModule(LPCSTR name, const PLAT_EXPORT *exports)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::string key = BuiltinKey(name);
    for (Module &m : g_modules) {
        if (m.exports != nullptr && m.name == key) {
            m.exports = exports; /* replaced in place: handles stay valid */
            return;
        }
    }
    g_modules.emplace_back();
    Module &m = g_modules.back();
    m.name = key;
    m.exports = exports;
    m.refs = 0;
}

const void *PlatModuleSection(HMODULE module, LPCSTR section, size_t *size)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Module *m = FromHandle(module);
    // An empty path means a built-in or an unloaded library, neither of which has a file to
    // search. `*size` is left untouched on this return.
    if (m == nullptr || m->path.empty() || section == nullptr)
        return nullptr;
    auto it = m->sections.find(section);
    if (it == m->sections.end()) {
        const void *address = nullptr;
        size_t bytes = 0;
        if (!FindElfSection(m->path, m->base, section, &address, &bytes))
            address = nullptr;
        // A failed search is stored as well, with size 0, so asking again for a missing section
        // does not reread the file.
        it = m->sections.emplace(section, std::make_pair(address, bytes)).first;
    }
    if (size != nullptr)
        *size = it->second.second;
    return it->second.first;
}

BOOL PlatModuleThreadCallsDisabled(HMODULE module)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Module *m = FromHandle(module);
    return m != nullptr && m->threadCallsDisabled;
}
