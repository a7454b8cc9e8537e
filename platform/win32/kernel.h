/* Windows build: kernel services come from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_KERNEL_H
#define OVNBR_PLATFORM_WIN32_KERNEL_H

#include <string.h>

#include "platform/win32/types.h"

#ifndef UNLEN
#define UNLEN 256 /* lmcons.h's value */
#endif

#endif
