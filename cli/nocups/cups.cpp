/*
 * The `cups` command of a build without libcups (the 32-bit build: Debian
 * ships libcups for the machine's own architecture only).  Everything else
 * the program does is the same.
 */
#include "cli/cups.h"

#include <cstdio>

#include "cli/host.h"

int CupsCommand(const std::vector<std::string> &, const std::string &)
{
    std::fputs("ovnbr: this build has no CUPS backend (it was built without libcups)\n", stderr);
    return EXIT_ENVIRONMENT;
}
