/*
 * Windows build: Winsock 1.1 from the SDK's winsock.h (wsock32.dll).
 * The shutdown() directions are Winsock 2 names that winsock.h lacks;
 * Winsock 1.1 takes the same numbers.
 */
#ifndef OVNBR_PLATFORM_WIN32_WINSOCK_H
#define OVNBR_PLATFORM_WIN32_WINSOCK_H

#include "platform/win32/types.h"

#include <winsock.h>

#ifndef SD_RECEIVE
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#endif

#endif
