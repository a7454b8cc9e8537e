/*
 * The gateway's settings (see gateway_config.h).
 */
#include "server/gateway_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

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

const char *KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

/* A settings file is small; more than this is not one. */
const off_t kMostConfigBytes = 1 << 20;

} // namespace

std::string EscapedText(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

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
        bool hostBits = false;
        if (!ParseNetwork(value, &network, &hostBits)) {
            *error = "allow takes an IPv4 or IPv6 network such as 192.168.1.0/24 or fd00::/64, "
                     "not '" + value + "'";
            return false;
        }
        if (hostBits) {
            bool everyone = (network.v6 ? network.bits6 : (int)network.mask) == 0;
            settings->warnings.push_back("allow " + value +
                                         " has bits set past its prefix: it means " +
                                         NetworkText(network) +
                                         (everyone ? ", every address" : ""));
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
    } else if (key == "option") {
        size_t blank = value.find_first_of(" \t");
        std::string name = blank == std::string::npos ? "" : value.substr(blank + 1);
        name.erase(0, name.find_first_not_of(" \t"));
        size_t eq = name.find('=');
        if (blank == 0 || eq == std::string::npos || eq == 0 ||
            name.find_first_of(" \t") < eq) {
            *error = "option takes QUEUE NAME=VALUE, such as lp sides=two-sided-long-edge, not '" +
                     value + "'";
            return false;
        }
        settings->options[value.substr(0, blank)].push_back({name.substr(0, eq), name.substr(eq + 1)});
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
    /* Not blocking: a FIFO given as the file must not hold the start. */
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (!mustExist && errno == ENOENT)
            return true;
        *error = "cannot read " + EscapedText(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + EscapedText(path) + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "cannot read " + EscapedText(path) + ": " + KindOf(st.st_mode) +
                 ", not a settings file";
        ok = false;
    } else if (st.st_size > kMostConfigBytes) {
        *error = "cannot read " + EscapedText(path) + ": " + std::to_string(st.st_size) +
                 " bytes is too big for a settings file";
        ok = false;
    }
    char buffer[8192];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + EscapedText(path) + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    close(fd);
    if (!ok)
        return false;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        size_t gap = line.find_first_of(" \t");
        std::string key = line.substr(0, gap);
        std::string value = gap == std::string::npos ? "" : Trim(line.substr(gap));
        std::string where = EscapedText(path) + ":" + std::to_string(number) + ": ";
        size_t warned = settings->warnings.size();
        if (!ApplyGatewaySetting(key, value, settings, error)) {
            *error = where + EscapedText(*error);
            return false;
        }
        for (size_t i = warned; i < settings->warnings.size(); i++)
            settings->warnings[i] = where + EscapedText(settings->warnings[i]);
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
    for (size_t i = 0; i < options->listeners.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (options->listeners[i].address == options->listeners[j].address &&
                options->listeners[i].port == options->listeners[j].port) {
                *error = options->listeners[i].address + ":" +
                         std::to_string(options->listeners[i].port) +
                         " is named twice: one port serves one listener";
                return false;
            }
    if (options->listeners.empty()) {
        *error = "nothing to listen on: the LPD port is 0 and no raw port is given";
        return false;
    }
    options->allow = settings.allow;
    return true;
}
