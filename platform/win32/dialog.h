/* Windows build: dialogs, controls, message boxes and help come from
 * windows.h (user32). */
#ifndef OVNBR_PLATFORM_WIN32_DIALOG_H
#define OVNBR_PLATFORM_WIN32_DIALOG_H

#include "platform/win32/types.h"

#endif
