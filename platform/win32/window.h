/* Windows build: the window calls come from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_WINDOW_H
#define OVNBR_PLATFORM_WIN32_WINDOW_H

#include "platform/win32/types.h"

#endif
