#ifdef _WIN32
#include "platform/win32/files.h"
#else
/*
 * Files of the emulated machine: open, read, write, size, flush, close,
 * delete, directories and the directory search, with Windows paths.
 *
 * A Windows path names a file below the machine root (machine.h):
 *
 *   C:\X\Y.TXT          ROOT/drives/c/X/Y.TXT
 *   D:\JOBS             ROOT/drives/d/JOBS (only when the host made ROOT/drives/d)
 *   \X, X, C:X          on drive C:, the current drive, whose current directory is its root
 *
 * Both kinds of slash separate names, repeated separators count as one,
 * "." and ".." are resolved in the text and ".." stops at the drive's root,
 * so that no path reaches outside its drive's folder.  Names are looked up
 * without regard to case, as Windows does; a new name is made as written.
 * Network paths (\\server\share) are not part of the machine.
 *
 * Every entry point first asks fault injection (fault.h) under its Windows
 * name; a full disk is WriteFile failing with ERROR_DISK_FULL, and a value
 * fault of GetFileSize reports a size the file does not have.
 *
 * Sharing holds between processes of one machine too: DeleteFileA refuses
 * (ERROR_SHARING_VIOLATION) a file that another process holds open.
 */
#ifndef OVNBR_PLATFORM_FILES_H
#define OVNBR_PLATFORM_FILES_H

#include "platform/types.h"

#ifndef ERROR_BAD_NETPATH
#define ERROR_BAD_NETPATH 53L
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_HIDDEN 0x02u
#define FILE_ATTRIBUTE_SYSTEM 0x04u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Asynchronous I/O is not offered: ReadFile and WriteFile take NULL. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#ifndef OVNBR_FILETIME_DEFINED
#define OVNBR_FILETIME_DEFINED
/* 100-nanosecond intervals since 1 January 1601 (UTC). */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14]; /* always empty: the machine keeps no short names */
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

/* A file or folder made by CreateFileA or CreateDirectoryA is its owner's
 * alone (0600, 0700), as the spooler's files are on Windows, where only the
 * system and administrators may read its folder: the jobs in it are other
 * users' documents. */
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                     LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                      LPOVERLAPPED overlapped);
BOOL WINAPI SetEndOfFile(HANDLE file);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL WINAPI FlushFileBuffers(HANDLE file);
/* Closes file handles; other kinds have their own close (ClosePrinter,
 * closesocket, FindClose). */
BOOL WINAPI CloseHandle(HANDLE object);
BOOL WINAPI DeleteFileA(LPCSTR fileName);
BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security);
DWORD WINAPI GetFileAttributesA(LPCSTR fileName);

/* Wildcards in the last name only: * any run of characters, ? exactly one
 * character, compared without regard to case ("*.*" is "*").  "." and ".."
 * are never listed. */
HANDLE WINAPI FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData);
BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA findData);
BOOL WINAPI FindClose(HANDLE find);

/* "C:\WINDOWS": the length copied without the zero, the size needed with
 * the zero when `size` is too small, 0 on failure. */
UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size);

/* ---- host side ---- */

/* File and search handles not yet closed (for leak checks). */
int PlatOpenFileCount(void);

/* The host path a Windows path maps to (whether it exists or not); FALSE
 * with the last error that CreateFileA would give for a path that cannot
 * be mapped (no such drive, network path, bad characters, too long). */
BOOL PlatHostPath(LPCSTR windowsPath, LPSTR hostPath, DWORD size);

/* Make drive `letter` (its folder ROOT/drives/<letter>) in the open
 * machine; TRUE when it exists afterwards. */
BOOL PlatFilesAddDrive(CHAR letter);

/* Whether `name` matches `pattern` by the rules of FindFirstFileA. */
BOOL PlatWildcardMatch(LPCSTR pattern, LPCSTR name);

#endif
#endif /* _WIN32 */
