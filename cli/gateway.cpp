/*
 * `ovnbr gateway` (see gateway.h): the command line and the process; the
 * server and its settings are in server/.
 */
#include "cli/gateway.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "cli/host.h"
#include "server/connection.h"
#include "server/cups_sink.h"
#include "server/gateway_config.h"
#include "server/lpd_server.h"

namespace {

std::atomic<int> g_signal{0}, g_reload{0};
void OnSignal(int signal) { g_signal.store(signal); }
void OnReload(int) { g_reload.store(1); }

int Usage(const std::string &problem)
{
    std::fprintf(stderr, "ovnbr: %s\n%s", problem.c_str(), GatewayHelp());
    return EXIT_USAGE;
}

/* The settings of the file, then the command line's. */
bool Settings(const std::string &config, bool configGiven,
              const std::vector<std::pair<std::string, std::string>> &given,
              GatewaySettings *settings, ServerOptions *options, std::string *error)
{
    if (!ReadGatewayConfig(config, configGiven, settings, error))
        return false;
    /* A list given on the command line replaces the file's. */
    for (const auto &setting : given) {
        if (setting.first == "bind")
            settings->binds.clear();
        else if (setting.first == "raw")
            settings->raw.clear();
        else if (setting.first == "allow")
            settings->allow.clear();
        else if (setting.first == "pass-raw")
            settings->passRaw.clear();
    }
    size_t fileWarnings = settings->warnings.size();
    for (const auto &setting : given) {
        if (!ApplyGatewaySetting(setting.first, setting.second, settings, error)) {
            *error = "--" + EscapedText(*error);
            return false;
        }
    }
    for (size_t i = fileWarnings; i < settings->warnings.size(); i++)
        settings->warnings[i] = "--" + EscapedText(settings->warnings[i]);
    for (const std::string &warning : settings->warnings)
        std::fprintf(stderr, "ovnbr: warning: %s\n", warning.c_str());
    return GatewayServerOptions(*settings, options, error);
}

/* Whether an interface of this machine has `address` now. */
bool AddressIsUp(const std::string &address)
{
    in_addr v4;
    in6_addr v6;
    bool isV6 = inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!isV6 && inet_pton(AF_INET, address.c_str(), &v4) != 1)
        return true;
    if (isV6 ? IN6_IS_ADDR_UNSPECIFIED(&v6) : v4.s_addr == htonl(INADDR_ANY))
        return true;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;
    bool up = false;
    for (ifaddrs *i = list; i != nullptr && !up; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        if (isV6)
            up = i->ifa_addr->sa_family == AF_INET6 &&
                 IN6_ARE_ADDR_EQUAL(&((sockaddr_in6 *)i->ifa_addr)->sin6_addr, &v6);
        else
            up = i->ifa_addr->sa_family == AF_INET &&
                 ((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    }
    freeifaddrs(list);
    return up;
}

/* ADDRESS:PORT, an IPv6 address in brackets. */
std::string Endpoint(const std::string &address, int port)
{
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool IsWildcard(const std::string &address) { return address == "0.0.0.0" || address == "::"; }

/* One spelling per address ("0::1" is "::1"), so that a reload that
 * writes an address another way keeps its socket. */
std::string Canonical(const std::string &address)
{
    unsigned char bytes[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, address.c_str(), bytes) != 1 ||
        inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return address;
    return text;
}

/* The listening sockets are the process's, not a server's: a server
 * takes copies, so that on a reload the new one serves the ports both
 * keep before the old one lets go, and a reload that cannot listen leaves
 * the old one as it was. */
class Listeners {
public:
    ~Listeners()
    {
        for (auto &held : held_)
            close(held.second);
    }
    /* Fills each listener's socket, listening on the ports not yet held;
     * false with a reason, and nothing new held. */
    bool Take(std::vector<ServerListener> *listeners, std::string *error)
    {
        std::map<Key, int> fresh;
        std::set<Key> seen;
        for (ServerListener &l : *listeners) {
            Key key(Canonical(l.address), l.port);
            if (!seen.insert(key).second) {
                *error = Endpoint(key.first, key.second) +
                         " is named twice: one port serves one listener";
                Drop(&fresh);
                return false;
            }
            auto held = held_.find(key);
            if (held != held_.end()) {
                l.fd = held->second;
                continue;
            }
            int fd = ListenTcp(l.address, l.port, 64, error);
            if (fd < 0) {
                /* A port held on every address and one address of it
                 * exclude each other: no reload can pass from one to
                 * the other without a gap. */
                for (auto &h : held_)
                    if (h.first.second == l.port &&
                        error->find(std::strerror(EADDRINUSE)) != std::string::npos &&
                        (IsWildcard(h.first.first) || IsWildcard(key.first)) &&
                        (h.first.first.find(':') == std::string::npos) ==
                            (key.first.find(':') == std::string::npos))
                        *error += " (this gateway listens on " +
                                  Endpoint(h.first.first, l.port) +
                                  "; restart it to change that)";
                Drop(&fresh);
                return false;
            }
            /* Two servers may wait on it for a moment: the one that
             * loses the race for a connection must not block. */
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fresh[key] = fd;
            l.fd = fd;
        }
        pending_ = fresh;
        return true;
    }
    /* After Take: the new server failed to start; what Take opened goes. */
    void Abandon() { Drop(&pending_); }
    /* After Take: the new server runs; sockets it does not use close, so
     * that a port the settings dropped stops taking connections. */
    void Keep(const std::vector<ServerListener> &listeners)
    {
        held_.insert(pending_.begin(), pending_.end());
        pending_.clear();
        std::set<Key> used;
        for (const ServerListener &l : listeners)
            used.insert(Key(Canonical(l.address), l.port));
        for (auto i = held_.begin(); i != held_.end();) {
            if (used.count(i->first) == 0) {
                close(i->second);
                i = held_.erase(i);
            } else {
                ++i;
            }
        }
    }

private:
    typedef std::pair<std::string, int> Key;
    static void Drop(std::map<Key, int> *sockets)
    {
        for (auto &s : *sockets)
            close(s.second);
        sockets->clear();
    }
    std::map<Key, int> held_, pending_;
};

void SayListening(const ServerOptions &options)
{
    std::printf("gateway listening:");
    for (const ServerListener &l : options.listeners)
        std::printf(" %s (%s%s)", Endpoint(l.address, l.port).c_str(), l.raw ? "raw to " : "LPD",
                    l.raw ? l.queue.c_str() : "");
    std::printf("\n");
    std::fflush(stdout);
}

/* The bound addresses this machine does not have yet. */
std::set<std::string> AddressesNotUp(const GatewaySettings &settings)
{
    std::set<std::string> waiting;
    for (const std::string &address : settings.binds)
        if (!AddressIsUp(address))
            waiting.insert(address);
    for (const std::string &address : waiting)
        std::printf("waiting for %s: this machine does not have that address yet; the gateway "
                    "serves on it once it is up\n",
                    address.c_str());
    std::fflush(stdout);
    return waiting;
}

int Serve(const std::string &config, bool configGiven,
          const std::vector<std::pair<std::string, std::string>> &given)
{
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGHUP, OnReload);
    std::signal(SIGPIPE, SIG_IGN);
    /* A server and the sinks it feeds; on SIGHUP a new pair takes the
     * ports while the old one finishes the jobs it is taking. */
    struct Running {
        std::unique_ptr<CupsSinks> sinks;
        std::unique_ptr<LpdServer> server;
    };
    std::vector<Running> retired;
    Running running;
    Listeners listeners;
    std::set<std::string> waiting;
    for (bool first = true;; first = false) {
        GatewaySettings settings;
        ServerOptions options;
        std::string error;
        Running next;
        bool read = Settings(config, configGiven, given, &settings, &options, &error);
        if (!read && first) {
            std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        bool started = false;
        if (read && listeners.Take(&options.listeners, &error)) {
            next.sinks.reset(new CupsSinks(settings.queues, settings.passRaw, settings.cupsTimeout, stdout));
            next.sinks->SetQueueOptions(settings.options);
            next.server.reset(new LpdServer);
            started = next.server->Start(options, next.sinks.get(), &error);
            if (!started)
                listeners.Abandon();
        }
        if (!started && first) {
            std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
            return EXIT_ENVIRONMENT;
        }
        if (started) {
            if (running.server) {
                running.server->StopAccepting();
                retired.push_back(std::move(running));
            }
            running = std::move(next);
            listeners.Keep(options.listeners);
            SayListening(options);
            waiting = AddressesNotUp(settings);
        } else {
            std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
            std::printf("kept the settings in use: %s\n", error.c_str());
            std::fflush(stdout);
        }
        for (int round = 1; g_signal.load() == 0 && g_reload.load() == 0; round++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (round % 10 != 0 || waiting.empty())
                continue;
            for (auto i = waiting.begin(); i != waiting.end();) {
                if (AddressIsUp(*i)) {
                    std::printf("%s is up: serving on it\n", i->c_str());
                    std::fflush(stdout);
                    i = waiting.erase(i);
                } else {
                    ++i;
                }
            }
        }
        if (g_signal.load() != 0)
            break;
        g_reload.store(0);
    }
    running.server->Stop();
    for (Running &old : retired)
        old.server->Stop();
    return 128 + g_signal.load();
}

/* What the PC's port dialog takes to reach this gateway at `address`. */
std::string PcAddress(const std::string &address)
{
    if (IsWildcard(Canonical(address)))
        return "this machine's address on the PC's network";
    if (address.find(':') != std::string::npos)
        return address + " (an IPv6 address, which the PC cannot reach: bind an IPv4 one too)";
    if (address.rfind("127.", 0) == 0)
        return address + " (this machine alone; a PC in an emulator with user-mode "
                         "networking types 10.0.2.2)";
    if (!AddressIsUp(address))
        return address + " (not an address of this machine yet: served once it is up)";
    return address;
}

/* --check: each queue the settings serve, asked of CUPS. */
int Check(const std::string &config, bool configGiven,
          const std::vector<std::pair<std::string, std::string>> &given)
{
    GatewaySettings settings;
    ServerOptions options;
    std::string error;
    if (!Settings(config, configGiven, given, &settings, &options, &error)) {
        std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::vector<std::string> binds = settings.binds;
    if (binds.empty())
        binds.push_back("127.0.0.1");
    /* The LPD queue names a PC may type. */
    std::set<std::string> lpd;
    if (settings.lpdPort > 0) {
        for (const auto &mapped : settings.queues)
            lpd.insert(mapped.first);
        if (settings.queues.empty()) {
            /* Every CUPS queue is served under its own name. */
            cups_dest_t *dests = nullptr;
            int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
            for (int i = 0; i < count; i++)
                if (dests[i].instance == nullptr)
                    lpd.insert(dests[i].name);
            cupsFreeDests(count, dests);
        }
        for (const std::string &queue : settings.passRaw)
            if (settings.queues.count(queue) == 0)
                lpd.insert(queue);
    }
    if (lpd.empty() && settings.raw.empty()) {
        std::string why;
        if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
            why = std::string(" (asking CUPS for its queues: ") + cupsLastErrorString() + ")";
        std::printf("no queue to serve: CUPS has no queue and the settings name none%s\n",
                    why.c_str());
        return EXIT_FAILED;
    }
    /* The sinks map every queue name a job comes with, a raw port's too. */
    CupsSinks sinks(settings.queues, settings.passRaw);
    int blocked = 0;
    auto report = [&](const std::string &name, const std::string &how) {
        auto mapped = settings.queues.find(name);
        std::string cups = mapped == settings.queues.end() ? name : mapped->second, why;
        bool takes = sinks.Check(name, &why);
        std::printf("%s: %s; %s\n  on the PC: %s\n",
                    (cups == name ? "CUPS queue " + cups : name + " -> CUPS queue " + cups).c_str(),
                    takes ? "takes jobs" : ("will not print: " + why).c_str(),
                    settings.passRaw.count(cups) != 0
                        ? "takes the data raw (pass-raw), for a PC driver of this printer"
                        : "CUPS types the data and renders PostScript for the printer",
                    how.c_str());
        if (!takes)
            blocked++;
    };
    for (const std::string &queue : lpd) {
        std::string how;
        for (const std::string &address : binds)
            how += (how.empty() ? "" : "\n  or: ") + std::string("LPR, address ") +
                   PcAddress(address) + ", queue " + queue +
                   (settings.lpdPort == 515 ? "" : ", port " + std::to_string(settings.lpdPort));
        report(queue, how);
    }
    for (const auto &raw : settings.raw) {
        std::string how;
        for (const std::string &address : binds)
            how += (how.empty() ? "" : "\n  or: ") + std::string("raw, address ") +
                   PcAddress(address) + ", port " + std::to_string(raw.first);
        report(raw.second, how);
    }
    std::fflush(stdout);
    return blocked == 0 ? EXIT_OK : EXIT_FAILED;
}

} // namespace

int GatewayCommand(const std::vector<std::string> &words)
{
    std::string config = kGatewayConfigPath;
    bool configGiven = false, check = false;
    std::vector<std::pair<std::string, std::string>> given;
    for (size_t i = 0; i < words.size(); i++) {
        std::string word = words[i], value;
        if (word == "--help" || word == "-h") {
            std::fputs(GatewayHelp(), stdout);
            return EXIT_OK;
        }
        if (word == "--check") {
            check = true;
            continue;
        }
        size_t eq = word.find('=');
        if (word.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = word.substr(eq + 1);
            word = word.substr(0, eq);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return Usage(word.rfind("--", 0) == 0 ? word + " needs a value"
                                                  : "unexpected '" + word + "'");
        }
        if (word == "--config") {
            config = value;
            configGiven = true;
        } else if (word == "--bind" || word == "--lpd-port" || word == "--raw" ||
                   word == "--allow" || word == "--queue" || word == "--pass-raw") {
            given.push_back({word.substr(2), value});
        } else {
            return Usage("unexpected '" + EscapedText(word) + "'");
        }
    }
    return check ? Check(config, configGiven, given) : Serve(config, configGiven, given);
}
