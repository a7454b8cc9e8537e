/* Windows build: resources are the module's own PE resources, compiled by
 * windres from ui/OVNBRmon.rc; LoadStringA comes from windows.h. */
#ifndef OVNBR_PLATFORM_WIN32_RESOURCES_H
#define OVNBR_PLATFORM_WIN32_RESOURCES_H

#include "platform/win32/types.h"

#endif
