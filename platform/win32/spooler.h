/* Windows build: the spooler's client calls (printers, jobs, ports) come
 * from winspool.h. */
#ifndef OVNBR_PLATFORM_WIN32_SPOOLER_H
#define OVNBR_PLATFORM_WIN32_SPOOLER_H

#include "platform/win32/printmon.h"
#include "platform/win32/types.h"

#endif
