/* Windows build: the files calls come from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_FILES_H
#define OVNBR_PLATFORM_WIN32_FILES_H

#include "platform/win32/types.h"

#endif
