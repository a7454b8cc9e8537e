/*
 * The spool directory: where a document's temporary job files are made,
 * and the start-up sweep of stale ones.
 *
 *   ResolveSpoolDir   the SpoolDir setting when usable, else the default
 *   SweepSpoolDir     delete the files matching SPOOL_SWEEP_PATTERN there
 *
 * Temporary files lie directly in the directory: <tempStem>.dtf (data
 * file, protocol 1), <tempStem>.ctf (control file, protocols 1 and 2),
 * where tempStem is SPOOL_FILE_PREFIX followed by the job number.
 */
#ifndef OVNBR_JOB_SPOOLDIR_H
#define OVNBR_JOB_SPOOLDIR_H

#include "platform/types.h"

#define SPOOL_DIR_SIZE 256                      /* the directory text: 255 characters */
#define SPOOL_DIR_SETTING "SpoolDir"            /* Config value naming the directory */
#define SPOOL_DIR_MAX_SETTING 230               /* longest usable SpoolDir, before its '\' */
#define SPOOL_DEFAULT_UNDER_WINDOWS "\\Spool\\Printers\\"
#define SPOOL_DIR_ROOT "\\"                     /* the current drive's root */
#define SPOOL_FILE_PREFIX "OVNBR"
#define SPOOL_DATA_SUFFIX ".dtf"
#define SPOOL_CONTROL_SUFFIX ".ctf"
#define SPOOL_CHECK_FILE "OVNBRDIR.ckf"
#define SPOOL_SWEEP_PATTERN "OVNBR???.??f"      /* data, control and check files */

/* The spool directory, ending in a backslash, into `path` (at least
 * SPOOL_DIR_SIZE bytes).  Always yields one: an unusable setting gives the
 * default, the Windows directory followed by "\Spool\Printers\", or "\"
 * when the Windows directory cannot be read. */
void ResolveSpoolDir(LPSTR path);

/* Resolve the directory and delete every file in it that matches
 * SPOOL_SWEEP_PATTERN; failures are ignored.  Run once at start-up. */
void SweepSpoolDir(void);

#endif
