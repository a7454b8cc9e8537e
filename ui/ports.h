/*
 * The port-administration operations of the monitor table (slots 8, 9, 10):
 *
 *   AddPort        shows the setup dialog to create a port of this monitor
 *   ConfigurePort  shows it with a port's stored settings
 *   DeletePort     removes a port, unless any local printer has jobs queued
 */
#ifndef OVNBR_UI_PORTS_H
#define OVNBR_UI_PORTS_H

#include "platform/types.h"

#define PORTS_MONITOR_NAME_SIZE 260 /* string resource 300 is loaded into this */

/* TRUE when a port was added.  FALSE with ERROR_INVALID_PARAMETER for
 * another monitor's name; FALSE leaving the last error as the caller had it
 * when the user cancels, the dialog cannot be shown, or the port's record
 * could not be created. */
BOOL WINAPI AddPort(LPSTR serverName, HWND owner, LPSTR monitorName);

/* Always TRUE; the port's missing settings open with their defaults. */
BOOL WINAPI ConfigurePort(LPSTR serverName, HWND owner, LPSTR portName);

/* TRUE when the port was in the list and is removed with its settings;
 * FALSE with ERROR_ACCESS_DENIED while any local printer has jobs; FALSE
 * without a last error for a name that is not in the list. */
BOOL WINAPI DeletePort(LPSTR serverName, HWND owner, LPSTR portName);

#endif
