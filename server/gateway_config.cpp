/*
 * The gateway's settings (see gateway_config.h).
 */
#include "server/gateway_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

const char kGatewayConfigPath[] = "/etc/ovnbr/gateway.conf";

namespace {

bool ParsePort(const std::string &text, int low, int *port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::atoi(text.c_str());
    if (n < low || n > 65535)
        return false;
    *port = n;
    return true;
}

std::string Trim(const std::string &text)
{
    size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    size_t to = text.find_last_not_of(" \t\r");
    return text.substr(from, to - from + 1);
}

} // namespace

bool ApplyGatewaySetting(const std::string &key, const std::string &value,
                         GatewaySettings *settings, std::string *error)
{
    if (key == "bind") {
        settings->binds.push_back(value);
    } else if (key == "lpd-port") {
        if (!ParsePort(value, 0, &settings->lpdPort)) {
            *error = "lpd-port takes a port number 0-65535, not '" + value + "'";
            return false;
        }
    } else if (key == "raw") {
        size_t eq = value.find('=');
        int port = 0;
        if (eq == std::string::npos || !ParsePort(value.substr(0, eq), 1, &port) ||
            eq + 1 == value.size()) {
            *error = "raw takes PORT=QUEUE, such as 9100=office, not '" + value + "'";
            return false;
        }
        settings->raw.push_back({port, value.substr(eq + 1)});
    } else if (key == "allow") {
        AllowedNetwork network;
        if (!ParseNetwork(value, &network)) {
            *error = "allow takes an IPv4 network such as 192.168.1.0/24, not '" + value + "'";
            return false;
        }
        settings->allow.push_back(network);
    } else if (key == "queue") {
        size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
            *error = "queue takes LPD=CUPS, such as lp=office, not '" + value + "'";
            return false;
        }
        settings->queues[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (key == "pass-raw") {
        if (value.empty() || value.find_first_of(" \t=/") != std::string::npos) {
            *error = "pass-raw takes a CUPS queue name, such as office, not '" + value + "'";
            return false;
        }
        settings->passRaw.insert(value);
    } else if (key == "cups-timeout") {
        char *end = nullptr;
        double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
        if (end == nullptr || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
            *error = "cups-timeout takes seconds from 0.1 to 3600, not '" + value + "'";
            return false;
        }
        settings->cupsTimeout = seconds;
    } else {
        *error = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

bool ReadGatewayConfig(const std::string &path, bool mustExist, GatewaySettings *settings,
                       std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        if (!mustExist && errno == ENOENT)
            return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        size_t gap = line.find_first_of(" \t");
        std::string key = line.substr(0, gap);
        std::string value = gap == std::string::npos ? "" : Trim(line.substr(gap));
        if (!ApplyGatewaySetting(key, value, settings, error)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
    }
    return true;
}

bool GatewayServerOptions(const GatewaySettings &settings, ServerOptions *options,
                          std::string *error)
{
    std::vector<std::string> binds = settings.binds;
    if (binds.empty())
        binds.push_back("127.0.0.1");
    options->listeners.clear();
    for (const std::string &address : binds) {
        if (settings.lpdPort > 0) {
            ServerListener lpd;
            lpd.address = address;
            lpd.port = settings.lpdPort;
            options->listeners.push_back(lpd);
        }
        for (const auto &raw : settings.raw) {
            ServerListener listener;
            listener.address = address;
            listener.port = raw.first;
            listener.raw = true;
            listener.queue = raw.second;
            options->listeners.push_back(listener);
        }
    }
    if (options->listeners.empty()) {
        *error = "nothing to listen on: the LPD port is 0 and no raw port is given";
        return false;
    }
    options->allow = settings.allow;
    return true;
}
