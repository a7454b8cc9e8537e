/* Windows build: the registry calls come from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_REGISTRY_H
#define OVNBR_PLATFORM_WIN32_REGISTRY_H

#include "platform/win32/types.h"

#endif
