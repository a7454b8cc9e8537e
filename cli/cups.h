/*
 * ovnbr as a CUPS backend: `ovnbr cups install|uninstall|backend`.
 *
 * A CUPS queue whose device URI is ovnbr:/PORTNAME prints through that
 * ovnbr port.  CUPS runs the installed backend once per job; the backend
 * is then the spooler for that one job (the CUPS queue the printer, the
 * CUPS job the job) and drives the monitor's table as `ovnbr print` does.
 */
#ifndef OVNBR_CLI_CUPS_H
#define OVNBR_CLI_CUPS_H

#include <string>
#include <vector>

/* The words after "cups"; `root` is the machine the backend is to use. */
int CupsCommand(const std::vector<std::string> &words, const std::string &root);

#endif
