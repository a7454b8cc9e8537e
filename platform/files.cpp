/*
 * Files of the emulated machine on the host's file system.
 *
 *   path mapping        MapPath: Windows path -> host path below ROOT/drives
 *   open-file table     one record per handle; sharing is checked against it
 *   file calls          CreateFileA ... DeleteFileA, CreateDirectoryA
 *   directory search    FindFirstFileA, FindNextFileA, FindClose, wildcards
 *   host side           PlatOpenFileCount, PlatHostPath, PlatFilesAddDrive ...
 *
 * One mutex guards the tables and is held through each call, so that the
 * sharing check and the open it allows are one step for every thread.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"

namespace {

const char kWindowsDirectory[] = "C:\\WINDOWS";

struct FileRecord {
    int fd;
    std::string hostPath; /* key of the sharing check */
    DWORD access;
    DWORD share;
    bool deleteOnClose;
};

struct FindRecord {
    std::vector<WIN32_FIND_DATAA> found;
    size_t next;
};

std::mutex gFilesLock;
std::unordered_map<HANDLE, FileRecord *> gFiles;
std::unordered_map<HANDLE, FindRecord *> gFinds;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool SameNameIgnoringCase(const char *a, const char *b) {
    while (*a && FoldCase(*a) == FoldCase(*b)) {
        a++;
        b++;
    }
    return *a == 0 && *b == 0;
}

/* Characters Windows refuses in a name; the wildcards only where a search
 * pattern is allowed. */
bool IsValidName(const std::string &name, bool wildcards) {
    for (unsigned char c : name) {
        if (c < 0x20 || strchr("<>:\"|", c) != nullptr) return false;
        if (!wildcards && (c == '*' || c == '?')) return false;
    }
    return true;
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The name as it exists in `dir`: the exact name if present, else the
 * first entry equal to it without regard to case, else the name as given
 * (for a file or folder about to be made). */
std::string LookUpName(const std::string &dir, const std::string &name) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) return name;
    std::string result = name;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return result;
    while (struct dirent *e = readdir(d)) {
        if (SameNameIgnoringCase(e->d_name, name.c_str())) {
            result = e->d_name;
            break;
        }
    }
    closedir(d);
    return result;
}

struct MappedPath {
    std::string driveDir;           /* ROOT/drives/<letter> */
    std::vector<std::string> names; /* resolved names below the drive's root */
    std::string host;               /* driveDir + "/" + names */
    std::string parent;             /* host path of the containing folder */
};

/* Map a Windows path into the machine.  `wildcardLast` admits * and ? in
 * the last name (search patterns).  0, or the error CreateFileA gives. */
DWORD MapPath(LPCSTR path, bool wildcardLast, MappedPath *out) {
    if (path == nullptr || path[0] == 0) return ERROR_PATH_NOT_FOUND;
    if (strlen(path) >= MAX_PATH) return ERROR_PATH_NOT_FOUND;
    const char *root = PlatMachineRoot();
    if (root == nullptr || root[0] == 0) return ERROR_PATH_NOT_FOUND;

    char drive = 'c';
    const char *rest = path;
    unsigned char first = (unsigned char)path[0];
    if (((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) && path[1] == ':') {
        drive = FoldCase(path[0]);
        rest = path + 2;
    } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        return ERROR_BAD_NETPATH;
    }

    out->driveDir = std::string(root) + "/drives/" + drive;
    if (!IsDirectory(out->driveDir)) return ERROR_PATH_NOT_FOUND;

    /* Lexical resolution: ".." above the root stays at the root. */
    std::vector<std::string> names;
    std::string name;
    for (const char *p = rest;; p++) {
        if (*p == 0 || IsSeparator(*p)) {
            if (name == "..") {
                if (!names.empty()) names.pop_back();
            } else if (!name.empty() && name != ".") {
                names.push_back(name);
            }
            name.clear();
            if (*p == 0) break;
        } else {
            name += *p;
        }
    }
    for (size_t i = 0; i < names.size(); i++) {
        bool last = i + 1 == names.size();
        if (!IsValidName(names[i], wildcardLast && last)) return ERROR_INVALID_NAME;
        if (names[i].size() > 255) return ERROR_INVALID_NAME;
    }

    std::string host = out->driveDir;
    std::string parent = out->driveDir;
    for (size_t i = 0; i < names.size(); i++) {
        bool last = i + 1 == names.size();
        if (!(wildcardLast && last)) names[i] = LookUpName(host, names[i]);
        parent = host;
        host += "/" + names[i];
    }
    out->names = names;
    out->host = host;
    out->parent = parent;
    return 0;
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return ERROR_GEN_FAILURE;
    }
}

/* Fail the call with `error`; `result` is what the call returns then. */
template <typename T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

/* Whether a new open of `path` with `access` and `share` conflicts with an
 * open handle: either side must allow what the other does. */
bool SharingConflict(const std::string &path, DWORD access, DWORD share) {
    for (const auto &entry : gFiles) {
        const FileRecord *f = entry.second;
        if (f->hostPath != path) continue;
        if ((access & GENERIC_READ) && !(f->share & FILE_SHARE_READ)) return true;
        if ((access & GENERIC_WRITE) && !(f->share & FILE_SHARE_WRITE)) return true;
        if ((f->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
        if ((f->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
    }
    return false;
}

FileRecord *FindFile(HANDLE h) {
    auto it = gFiles.find(h);
    return it == gFiles.end() ? nullptr : it->second;
}

/* Seconds and nanoseconds since 1970 as a FILETIME (from 1601). */
FILETIME ToFileTime(const struct timespec &ts) {
    unsigned long long t = ((unsigned long long)ts.tv_sec + 11644473600ull) * 10000000ull +
                           (unsigned long long)ts.tv_nsec / 100u;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

DWORD AttributesOf(const struct stat &st) {
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

bool WildMatch(const char *pattern, const char *name) {
    const char *starPattern = nullptr;
    const char *starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || (*pattern && FoldCase(*pattern) == FoldCase(*name))) {
            pattern++;
            name++;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}

} // namespace

/* ---- file calls ---- */

/* Open or create a file; a handle, or INVALID_HANDLE_VALUE with the error. */
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
    DWORD error;
    if (PlatFaultHit("CreateFileA", &error)) return Fail(error, INVALID_HANDLE_VALUE);
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (creationDisposition == TRUNCATE_EXISTING && !(desiredAccess & GENERIC_WRITE))
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    if ((error = MapPath(fileName, false, &mapped)) != 0) return Fail(error, INVALID_HANDLE_VALUE);
    if (mapped.names.empty()) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (!IsDirectory(mapped.parent)) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

    struct stat st;
    bool exists = stat(mapped.host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (exists && creationDisposition == CREATE_NEW)
        return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    if (!exists && (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING))
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    /* Checked before anything is truncated: a refused open leaves the
     * other holder's file as it was. */
    if (exists && SharingConflict(mapped.host, desiredAccess, shareMode))
        return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);

    int flags = O_CLOEXEC;
    if ((desiredAccess & GENERIC_READ) && (desiredAccess & GENERIC_WRITE)) flags |= O_RDWR;
    else if (desiredAccess & GENERIC_WRITE) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    int fd = -1;
    for (int tries = 0;; tries++) {
        fd = open(mapped.host.c_str(), flags | (exists ? 0 : O_CREAT | O_EXCL), 0600);
        if (fd < 0 && !exists && errno == EEXIST && creationDisposition != CREATE_NEW) {
            /* Another process made it in between: open what is there. */
            exists = true;
            fd = open(mapped.host.c_str(), flags, 0600);
        }
        if (fd < 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
        /* Other processes of the machine (several ovnbr prints, say) see the
         * share mode through an advisory lock: no sharing holds it
         * exclusively, any sharing holds it shared, and DeleteFileA deletes
         * only a file it can lock exclusively.  Taken before anything is
         * truncated. */
        if (flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            DWORD lockError = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
            close(fd);
            return Fail(lockError, INVALID_HANDLE_VALUE);
        }
        /* Another process may have deleted the file between the open and
         * the lock: then the name no longer leads to what was opened, and
         * the open starts again with what the name holds now. */
        struct stat opened, named;
        if (fstat(fd, &opened) == 0 && stat(mapped.host.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            break;
        close(fd);
        if (tries == 2) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        exists = stat(mapped.host.c_str(), &st) == 0;
        if (!exists && (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING))
            return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    if (exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING)) {
        if (ftruncate(fd, 0) != 0) {
            DWORD truncError = ErrorFromErrno(errno);
            close(fd);
            return Fail(truncError, INVALID_HANDLE_VALUE);
        }
    }

    FileRecord *f = new FileRecord{fd, mapped.host, desiredAccess, shareMode,
                                   (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0};
    gFiles[(HANDLE)f] = f;
    /* Windows reports that an existing file was opened or replaced. */
    SetLastError(exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return (HANDLE)f;
}

/* Read up to `toRead` bytes; TRUE with 0 bytes at the end of the file. */
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                     LPOVERLAPPED overlapped) {
    DWORD error;
    if (read != nullptr) *read = 0;
    if (PlatFaultHit("ReadFile", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (read == nullptr && overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!(f->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    DWORD done = 0;
    while (done < toRead) {
        ssize_t n = ::read(f->fd, (char *)buffer + done, toRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (read != nullptr) *read = done;
            return Fail(ERROR_READ_FAULT, FALSE);
        }
        if (n == 0) break;
        done += (DWORD)n;
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

/* Write all `toWrite` bytes; a full disk fails with ERROR_DISK_FULL and
 * reports what was written before it filled up. */
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                      LPOVERLAPPED overlapped) {
    DWORD error;
    if (written != nullptr) *written = 0;
    if (PlatFaultHit("WriteFile", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (written == nullptr && overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!(f->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(f->fd, (const char *)buffer + done, toWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written != nullptr) *written = done;
            return Fail(n == 0 ? ERROR_DISK_FULL : ErrorFromErrno(errno), FALSE);
        }
        done += (DWORD)n;
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

/* Cut or extend the file at the current position. */
BOOL WINAPI SetEndOfFile(HANDLE file) {
    DWORD error;
    if (PlatFaultHit("SetEndOfFile", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(f->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    off_t here = lseek(f->fd, 0, SEEK_CUR);
    if (here < 0 || ftruncate(f->fd, here) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    return TRUE;
}

/* Move the file position; the low 32 bits of the new position (the high
 * part through `distanceHigh`), or INVALID_SET_FILE_POINTER with the error. */
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
    DWORD error;
    if (PlatFaultHit("SetFilePointer", &error)) return Fail(error, INVALID_SET_FILE_POINTER);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    int whence = moveMethod == FILE_BEGIN ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
               : moveMethod == FILE_END ? SEEK_END
                                        : -1;
    if (whence < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    long long offset = distanceHigh != nullptr
                           ? (long long)(((unsigned long long)(DWORD)*distanceHigh << 32) | (DWORD)distance)
                           : (long long)distance;
    off_t position = lseek(f->fd, (off_t)offset, whence);
    if (position < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    if (distanceHigh != nullptr) *distanceHigh = (LONG)((unsigned long long)position >> 32);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)position;
}

/* The file's size: low 32 bits as the result, the high part through
 * `sizeHigh`; INVALID_FILE_SIZE with the error on failure. */
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    DWORD error;
    if (PlatFaultHit("GetFileSize", &error)) return Fail(error, INVALID_FILE_SIZE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_FILE_SIZE);
    DWORD reported;
    if (PlatFaultValue("GetFileSize", &reported)) { /* a size the file no longer has */
        if (sizeHigh != nullptr) *sizeHigh = 0;
        SetLastError(ERROR_SUCCESS);
        return reported;
    }
    if (sizeHigh != nullptr) *sizeHigh = (DWORD)((unsigned long long)st.st_size >> 32);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)st.st_size;
}

/* Push what was written to the disk. */
BOOL WINAPI FlushFileBuffers(HANDLE file) {
    DWORD error;
    if (PlatFaultHit("FlushFileBuffers", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(file);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(f->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (fdatasync(f->fd) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    return TRUE;
}

/* Close a file handle; the last handle of a file opened for deletion on
 * close removes it. */
BOOL WINAPI CloseHandle(HANDLE object) {
    DWORD error;
    if (PlatFaultHit("CloseHandle", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileRecord *f = FindFile(object);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    gFiles.erase(object);
    close(f->fd);
    if (f->deleteOnClose) {
        FileRecord *other = nullptr;
        for (auto &entry : gFiles)
            if (entry.second->hostPath == f->hostPath) other = entry.second;
        if (other != nullptr) other->deleteOnClose = true;
        else unlink(f->hostPath.c_str());
    }
    delete f;
    return TRUE;
}

/* Freeing the blocks of a deleted file can take the file system tens of
 * milliseconds for a large one (about 60 ms for a 256 MiB spool file on
 * ext4 here), and the caller is the spooler's thread at the end of a job.
 * The name goes at once; the last reference to the file, and with it that
 * work, is dropped on a thread of its own.  Small files are freed at once,
 * as the thread would cost more than it saves. */
namespace {

const long long kFreeAsideBytes = 8ll << 20;

void DropLastReference(int fd, long long allocatedBytes) {
    if (allocatedBytes >= kFreeAsideBytes) {
        try {
            std::thread([fd] { close(fd); }).detach();
            return;
        } catch (const std::system_error &) {
            /* no thread to spare: free it here */
        }
    }
    close(fd);
}

} // namespace

/* Delete a file; an open file is refused unless every opener shares
 * deletion.  Handles of other processes are seen through their advisory
 * lock (see CreateFileA), which does not tell whether they share deletion:
 * a file another process holds open is refused whatever its sharing.
 * Nothing on the machine opens files sharing deletion today. */
BOOL WINAPI DeleteFileA(LPCSTR fileName) {
    DWORD error;
    if (PlatFaultHit("DeleteFileA", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    if ((error = MapPath(fileName, false, &mapped)) != 0) return Fail(error, FALSE);
    if (!IsDirectory(mapped.parent)) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    struct stat st;
    if (mapped.names.empty() || lstat(mapped.host.c_str(), &st) != 0)
        return Fail(mapped.names.empty() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, FALSE);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    bool openHere = false;
    for (const auto &entry : gFiles) {
        if (entry.second->hostPath != mapped.host) continue;
        if (!(entry.second->share & FILE_SHARE_DELETE)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
        openHere = true;
    }
    /* Our own handles hold locks the probe would meet, and they all share
     * deletion: the probe is for files this process has not opened.  It is
     * held through the unlink, so no other process takes the file meanwhile;
     * a file it cannot open (a link, no right to read) is deleted as before. */
    int probe = openHere ? -1 : open(mapped.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0) {
        DWORD lockError = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
        close(probe);
        return Fail(lockError, FALSE);
    }
    int unlinked = unlink(mapped.host.c_str());
    int unlinkErrno = errno;
    if (probe >= 0 && unlinked == 0)
        DropLastReference(probe, (long long)st.st_blocks * 512);
    else if (probe >= 0)
        close(probe);
    if (unlinked != 0) return Fail(ErrorFromErrno(unlinkErrno), FALSE);
    return TRUE;
}

/* Make one folder: its parent must exist. */
BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security) {
    DWORD error;
    if (PlatFaultHit("CreateDirectoryA", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    if ((error = MapPath(pathName, false, &mapped)) != 0) return Fail(error, FALSE);
    if (mapped.names.empty()) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    if (!IsDirectory(mapped.parent)) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (mkdir(mapped.host.c_str(), 0700) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    return TRUE;
}

/* The attributes of a file or folder, or INVALID_FILE_ATTRIBUTES. */
DWORD WINAPI GetFileAttributesA(LPCSTR fileName) {
    DWORD error;
    if (PlatFaultHit("GetFileAttributesA", &error)) return Fail(error, INVALID_FILE_ATTRIBUTES);
    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    if ((error = MapPath(fileName, false, &mapped)) != 0) return Fail(error, INVALID_FILE_ATTRIBUTES);
    struct stat st;
    if (stat(mapped.host.c_str(), &st) != 0)
        return Fail(IsDirectory(mapped.parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND,
                    INVALID_FILE_ATTRIBUTES);
    return AttributesOf(st);
}

/* ---- directory search ---- */

/* Start a search: the first match in `findData` and a search handle, or
 * INVALID_HANDLE_VALUE (ERROR_FILE_NOT_FOUND when nothing matches). */
HANDLE WINAPI FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
    DWORD error;
    if (PlatFaultHit("FindFirstFileA", &error)) return Fail(error, INVALID_HANDLE_VALUE);
    if (fileName == nullptr || findData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    if ((error = MapPath(fileName, true, &mapped)) != 0) return Fail(error, INVALID_HANDLE_VALUE);
    size_t length = strlen(fileName);
    if (mapped.names.empty() || IsSeparator(fileName[length - 1]))
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (!IsDirectory(mapped.parent)) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

    std::string pattern = mapped.names.back();
    if (pattern == "*.*") pattern = "*";
    FindRecord *search = new FindRecord{{}, 0};
    if (DIR *d = opendir(mapped.parent.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (strlen(e->d_name) >= MAX_PATH || !WildMatch(pattern.c_str(), e->d_name)) continue;
            struct stat st;
            if (stat((mapped.parent + "/" + e->d_name).c_str(), &st) != 0) continue;
            WIN32_FIND_DATAA data;
            memset(&data, 0, sizeof data);
            data.dwFileAttributes = AttributesOf(st);
            data.ftCreationTime = ToFileTime(st.st_ctim);
            data.ftLastAccessTime = ToFileTime(st.st_atim);
            data.ftLastWriteTime = ToFileTime(st.st_mtim);
            data.nFileSizeHigh = (DWORD)((unsigned long long)st.st_size >> 32);
            data.nFileSizeLow = (DWORD)st.st_size;
            memcpy(data.cFileName, e->d_name, strlen(e->d_name) + 1);
            search->found.push_back(data);
        }
        closedir(d);
    }
    if (search->found.empty()) {
        delete search;
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    std::sort(search->found.begin(), search->found.end(),
              [](const WIN32_FIND_DATAA &a, const WIN32_FIND_DATAA &b) {
                  return strcmp(a.cFileName, b.cFileName) < 0;
              });
    *findData = search->found[search->next++];
    gFinds[(HANDLE)search] = search;
    return (HANDLE)search;
}

/* The next match; FALSE with ERROR_NO_MORE_FILES after the last. */
BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA findData) {
    DWORD error;
    if (PlatFaultHit("FindNextFileA", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    auto it = gFinds.find(find);
    if (it == gFinds.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FindRecord *search = it->second;
    if (search->next >= search->found.size()) return Fail(ERROR_NO_MORE_FILES, FALSE);
    *findData = search->found[search->next++];
    return TRUE;
}

/* End a search. */
BOOL WINAPI FindClose(HANDLE find) {
    DWORD error;
    if (PlatFaultHit("FindClose", &error)) return Fail(error, FALSE);
    std::lock_guard<std::mutex> hold(gFilesLock);
    auto it = gFinds.find(find);
    if (it == gFinds.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    delete it->second;
    gFinds.erase(it);
    return TRUE;
}

/* "C:\WINDOWS" into `buffer`. */
UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    DWORD error;
    if (PlatFaultHit("GetWindowsDirectoryA", &error)) return Fail(error, 0u);
    UINT length = (UINT)strlen(kWindowsDirectory);
    if (buffer == nullptr || size <= length) return length + 1;
    memcpy(buffer, kWindowsDirectory, length + 1);
    return length;
}

/* ---- host side ---- */

int PlatOpenFileCount(void) {
    std::lock_guard<std::mutex> hold(gFilesLock);
    return (int)(gFiles.size() + gFinds.size());
}

BOOL PlatHostPath(LPCSTR windowsPath, LPSTR hostPath, DWORD size) {
    std::lock_guard<std::mutex> hold(gFilesLock);
    MappedPath mapped;
    DWORD error = MapPath(windowsPath, false, &mapped);
    if (error != 0) return Fail(error, FALSE);
    if (hostPath == nullptr || mapped.host.size() >= size) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    memcpy(hostPath, mapped.host.c_str(), mapped.host.size() + 1);
    return TRUE;
}

BOOL PlatFilesAddDrive(CHAR letter) {
    const char *root = PlatMachineRoot();
    char drive = FoldCase(letter);
    if (root == nullptr || root[0] == 0 || drive < 'a' || drive > 'z') return FALSE;
    std::string drives = std::string(root) + "/drives";
    mkdir(drives.c_str(), 0777);
    std::string dir = drives + "/" + drive;
    mkdir(dir.c_str(), 0777);
    return IsDirectory(dir);
}

BOOL PlatWildcardMatch(LPCSTR pattern, LPCSTR name) {
    if (pattern == nullptr || name == nullptr) return FALSE;
    return WildMatch(strcmp(pattern, "*.*") == 0 ? "*" : pattern, name);
}
