/*
 * The gateway's settings, from its configuration file and its command
 * line: one "KEY VALUE" a line, the keys named as the options are.
 *
 *   bind ADDRESS        an address to listen on (repeatable; 127.0.0.1)
 *   lpd-port N          the LPD port (515; 0 for none)
 *   raw PORT=QUEUE      a raw port and the CUPS queue it feeds (repeatable)
 *   allow NETWORK       who may connect, A.B.C.D/N (repeatable; loopback)
 *   queue LPD=CUPS      an LPD queue name and the CUPS queue it means
 *   pass-raw QUEUE      a CUPS queue whose jobs go in raw, unfiltered
 *                       (repeatable; any case)
 *   option QUEUE N=V    an option given to CUPS with each job of an LPD
 *                       queue (repeatable)
 *   cups-timeout S      the seconds CUPS has to answer each step (60)
 */
#ifndef OVNBR_SERVER_GATEWAY_CONFIG_H
#define OVNBR_SERVER_GATEWAY_CONFIG_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/lpd_server.h"

extern const char kGatewayConfigPath[];

struct GatewaySettings {
    std::vector<std::string> binds;
    int lpdPort = 515;
    std::vector<std::pair<int, std::string>> raw;
    std::vector<AllowedNetwork> allow;
    std::map<std::string, std::string> queues;
    std::set<std::string> passRaw;
    double cupsTimeout = 60;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> options;
    /* Settings that read but may not mean what was meant, one line each. */
    std::vector<std::string> warnings;
};

/* `text` with every byte that is not printable ASCII as \xNN, for a
 * message that quotes what a file or a command line said. */
std::string EscapedText(const std::string &text);

/* Takes one setting; false with a one-line reason. */
bool ApplyGatewaySetting(const std::string &key, const std::string &value,
                         GatewaySettings *settings, std::string *error);
/* Reads a configuration file; a missing file is an error only when
 * `mustExist`, and anything but a regular file is one.  Errors and
 * warnings name the file and line. */
bool ReadGatewayConfig(const std::string &path, bool mustExist, GatewaySettings *settings,
                       std::string *error);
/* The server's listeners and networks for these settings. */
bool GatewayServerOptions(const GatewaySettings &settings, ServerOptions *options,
                          std::string *error);

#endif
