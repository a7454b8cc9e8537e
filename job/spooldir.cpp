/*
 * The spool directory and the start-up sweep.
 *
 *   DefaultSpoolDir   the Windows directory's Spool\Printers, or "\"
 *   ResolveSpoolDir   the setting, checked with a check file, else the default
 *   SweepSpoolDir     delete stale temporary files at start-up
 */
#include "job/spooldir.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/text.h"

/* The default directory into `path` (SPOOL_DIR_SIZE bytes); never checked
 * or created: the job paths report a directory they cannot use. */
static void DefaultSpoolDir(LPSTR path) {
    CHAR windows[MAX_PATH];
    UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH ||
        FAILED(StringCchPrintfA(path, SPOOL_DIR_SIZE, "%s%s", windows,
                                SPOOL_DEFAULT_UNDER_WINDOWS)))
        StringCchCopyA(path, SPOOL_DIR_SIZE, SPOOL_DIR_ROOT);
}

/* The spool directory into `path`: the SpoolDir setting when a check file
 * can be made in it or its last level can be created, else the default. */
void ResolveSpoolDir(LPSTR path) {
    CHAR fallback[SPOOL_DIR_SIZE];
    DefaultSpoolDir(fallback);

    EnterCriticalSection(&MonitorLock);
    path[0] = 0;
    BOOL readable = GetMonitorString(CONFIG_SUBKEY, SPOOL_DIR_SETTING, path) == 0;
    if (!readable) {
        /* Creates the value when it was missing, so that it can be found
         * and edited in the registry. */
        SetMonitorString(CONFIG_SUBKEY, SPOOL_DIR_SETTING, "");
    }
    LeaveCriticalSection(&MonitorLock);

    int length = readable ? lstrlenA(path) : 0;
    /* Longer settings leave no room for the backslash and a file name. */
    if (length == 0 || length > SPOOL_DIR_MAX_SETTING) {
        StringCchCopyA(path, SPOOL_DIR_SIZE, fallback);
        return;
    }
    if (lstrcmpA(path, "\\") == 0 || lstrcmpA(path, "\\\\") == 0) {
        StringCchCopyA(path, SPOOL_DIR_SIZE, SPOOL_DIR_ROOT);
        return;
    }
    if (path[length - 1] != '\\') StringCchCatA(path, SPOOL_DIR_SIZE, "\\");

    /* A file that can be made (and is gone again on closing) proves the
     * directory usable. */
    CHAR check[SPOOL_DIR_SIZE];
    if (SUCCEEDED(StringCchPrintfA(check, sizeof check, "%s%s", path, SPOOL_CHECK_FILE))) {
        HANDLE file = CreateFileA(check, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return;
        }
    }
    if (CreateDirectoryA(path, NULL)) return;
    StringCchCopyA(path, SPOOL_DIR_SIZE, fallback);
}

/* Delete the stale temporary files of earlier runs. */
void SweepSpoolDir(void) {
    CHAR directory[SPOOL_DIR_SIZE];
    ResolveSpoolDir(directory);

    CHAR pattern[SPOOL_DIR_SIZE];
    if (FAILED(StringCchPrintfA(pattern, sizeof pattern, "%s%s", directory, SPOOL_SWEEP_PATTERN)))
        return;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        CHAR file[SPOOL_DIR_SIZE];
        if (SUCCEEDED(StringCchPrintfA(file, sizeof file, "%s%s", directory, found.cFileName)))
            DeleteFileA(file);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
