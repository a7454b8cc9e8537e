/*
 * The port-administration operations of the monitor table (slots 8, 9, 10):
 *
 *   AddPort        shows the setup dialog to create a port of this monitor
 *   ConfigurePort  shows it with a port's stored settings
 *   DeletePort     removes a port, unless any local printer has jobs queued
 *                  or the port is open
 */
#ifndef OVNBR_UI_PORTS_H
#define OVNBR_UI_PORTS_H

#include "platform/types.h"

#define PORTS_MONITOR_NAME_SIZE 260 /* string resource 300 is loaded into this */

/* TRUE when a port was added.  FALSE with ERROR_INVALID_PARAMETER for
 * another monitor's name; FALSE with the store's error when it refused a
 * write, and with ERROR_NOT_ENOUGH_MEMORY when the port's record could not
 * be had (nothing of the port is kept then); FALSE leaving the last error
 * as the caller had it when the user cancels or the dialog cannot be
 * shown. */
BOOL WINAPI AddPort(LPSTR serverName, HWND owner, LPSTR monitorName);

/* TRUE unless the store refused to save the settings (FALSE with its
 * error); the port's missing settings open with their defaults.  A stored
 * setting that cannot be read fails the call with the store's error,
 * without a dialog. */
BOOL WINAPI ConfigurePort(LPSTR serverName, HWND owner, LPSTR portName);

/* TRUE when the port was in the list and is removed with its settings;
 * FALSE with ERROR_ACCESS_DENIED while any local printer has jobs, with the
 * failing call's error when the printers cannot be listed, with ERROR_BUSY
 * while the spooler holds the port open or a document is open on it, with
 * the store's error when the store keeps the port; FALSE with the caller's
 * last error unchanged for a name that is not in the list. */
BOOL WINAPI DeletePort(LPSTR serverName, HWND owner, LPSTR portName);

#endif
