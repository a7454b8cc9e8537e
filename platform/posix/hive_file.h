/*
 * The registry's hive file: its REGEDIT4 text form and the file that holds
 * it, shared safely between processes.
 *
 * Private to the registry (platform/registry.cpp).  This side knows nothing
 * of the Windows API: it sees a tree of keys and values held in standard
 * containers, and reports failures as texts for a person to read.
 *
 *   HiveFormat / HiveParse     the tree as REGEDIT4 text and back
 *   HiveOpen / HiveClose       the lock file beside the hive
 *   HiveLock / HiveUnlock      advisory lock around one registry call
 *   HiveChanged                whether another writer replaced the hive
 *   HiveLoad / HiveStore       read the hive, or replace it atomically
 *   HiveRemoveStale            what writers killed mid-write left beside it
 */
#ifndef OVNBR_PLATFORM_POSIX_HIVE_FILE_H
#define OVNBR_PLATFORM_POSIX_HIVE_FILE_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

struct HiveValue {
    std::string name; /* "" is the key's default value */
    uint32_t type;    /* REG_SZ, REG_DWORD, ... as numbers */
    std::string data; /* the bytes exactly as they were set */
};

/* Where a key's values and subkeys are, by name: built by the first search
 * of a key with many of them, so that finding one of tens of thousands of
 * siblings does not scan them all.  A copy starts empty (it would name the
 * other key's entries).  Entries added at the end since it was built are
 * added to it; it is built anew when the entry it last held is no longer
 * where it was, or the count differs otherwise: every change of the tree
 * either adds at the end or erases, and each is followed by a search before
 * the next erase, so that these tests find every change. */
struct HiveNameIndex {
    struct Side {
        size_t count = (size_t)-1;
        std::string last;
        std::unordered_multimap<std::string, size_t> at; /* loose name -> position */
    };
    Side values, subkeys;
    HiveNameIndex() = default;
    HiveNameIndex(const HiveNameIndex &) {}
    HiveNameIndex &operator=(const HiveNameIndex &) {
        values = Side();
        subkeys = Side();
        return *this;
    }
    HiveNameIndex(HiveNameIndex &&) = default;
    HiveNameIndex &operator=(HiveNameIndex &&) = default;
};

struct HiveKey {
    std::string name;               /* case as created; never holds '\\' */
    std::vector<HiveValue> values;  /* in creation order */
    std::vector<HiveKey> subkeys;   /* in creation order */
    mutable HiveNameIndex index = HiveNameIndex();
};

/* Name comparison of the registry: 0 when two names are the same name. */
typedef int (*HiveNameCompare)(const char *a, const char *b);

/* The position of the value or subkey `name` among the key's, by `same`;
 * -1 when it has none. */
long HiveFindValue(const HiveKey &key, const std::string &name, HiveNameCompare same);
long HiveFindSubkey(const HiveKey &key, const std::string &name, HiveNameCompare same);

#define HIVE_KEY_NAME_MAX 255      /* characters of one key name component */
#define HIVE_VALUE_NAME_MAX 16383  /* characters of a value name */
#define HIVE_ROOT_NAME "HKEY_LOCAL_MACHINE"
#define HIVE_MAX_DEPTH 512         /* levels of keys below the root, as Windows allows */

/* The tree (its root is HKEY_LOCAL_MACHINE) as the text of a hive file. */
std::string HiveFormat(const HiveKey &root);

/* Parse hive text into `root` (replaced).  false with the 1-based line and
 * a description of what was wrong when the text is not a hive. */
bool HiveParse(const std::string &text, HiveNameCompare same, HiveKey *root, int *errorLine,
               std::string *error);

/* What identifies one version of the hive on disk. */
struct HiveStamp {
    bool valid;       /* false: nothing read yet, always "changed" */
    bool exists;
    uint64_t dev, ino, size;
    int64_t mtimeNs, ctimeNs;
    uint64_t generation; /* counter kept in the lock file, bumped per write */
};

struct HiveFile {
    std::string path;     /* the hive, e.g. ROOT/registry.reg */
    std::string lockPath; /* path + ".lock" */
    int lockFd;           /* -1 when not open */
    long lockPid;         /* process that opened lockFd (a forked child reopens) */
    HiveStamp stamp;      /* the version last loaded or stored */
};

#define HIVE_OK 0
#define HIVE_BAD_TEXT 1 /* the hive is not a hive: refused, left alone */
#define HIVE_IO_ERROR 2 /* the file or its lock could not be used */

/* Set up `file` for the hive at `path` and open its lock file. */
int HiveOpen(HiveFile *file, const std::string &path, std::string *error);
void HiveClose(HiveFile *file);

/* Take the advisory lock of the hive: shared to read, exclusive for a
 * read-modify-write.  Other processes using the same hive wait. */
int HiveLock(HiveFile *file, bool exclusive, std::string *error);
void HiveUnlock(HiveFile *file);

/* Under the lock: whether the hive on disk is not the version last loaded
 * or stored by this process. */
bool HiveChanged(HiveFile *file);

/* Under the lock: read and parse the hive into `root`.  A missing hive
 * reads as an empty registry.  The stamp is kept also when the text does
 * not parse, so that the same broken version is not parsed again. */
int HiveLoad(HiveFile *file, HiveNameCompare same, HiveKey *root, std::string *error);

/* Under the exclusive lock: write the tree to a temporary file, flush it,
 * and rename it over the hive, so that the hive is always either the old
 * or the new version.  `failBeforeRename` makes the write fail after the
 * temporary file is written (fault injection); the hive is then untouched
 * and the temporary file removed. */
int HiveStore(HiveFile *file, const HiveKey &root, bool failBeforeRename, std::string *error);

/* Under the exclusive lock: remove the temporary files (the hive's name and
 * ".new-" and six letters or digits) of writers killed before their rename;
 * a link of that name goes itself, what it points to is never touched.
 * Nothing else beside the hive is removed. */
void HiveRemoveStale(HiveFile *file);

#endif
