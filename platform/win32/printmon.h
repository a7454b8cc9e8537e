/*
 * Windows build: the print monitor interface of the Windows 95 spooler.
 *
 * The port and document structures are winspool.h's.  The MONITOR table is
 * our own, the one the POSIX build uses (platform/monitor_table.h): the
 * SDK's winsplp.h has only the later Windows NT table (wide-character, more
 * slots) and an InitializeMonitorEx of another signature, so it is never
 * included.
 */
#ifndef OVNBR_PLATFORM_WIN32_PRINTMON_H
#define OVNBR_PLATFORM_WIN32_PRINTMON_H

#include "platform/win32/types.h"

#include <winspool.h>

#include "platform/monitor_table.h"

#endif
