/*
 * The `gateway` command of a build without libcups: it submits jobs to
 * CUPS through libcups, which this build (the 32-bit one) goes without.
 */
#include "cli/gateway.h"

#include <cstdio>

#include "cli/host.h"

int GatewayCommand(const std::vector<std::string> &words)
{
    for (const std::string &word : words) {
        if (word == "--help" || word == "-h") {
            std::fputs(GatewayHelp(), stdout);
            return EXIT_OK;
        }
    }
    std::fputs("ovnbr: this build has no gateway: it submits jobs to CUPS through libcups, "
               "and the program was built without it\n",
               stderr);
    return EXIT_ENVIRONMENT;
}
