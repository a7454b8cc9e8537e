/* Windows build: the module calls come from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_MODULE_H
#define OVNBR_PLATFORM_WIN32_MODULE_H

#include "platform/win32/types.h"

#endif
