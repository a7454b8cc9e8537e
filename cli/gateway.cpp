/*
 * `ovnbr gateway` (see gateway.h): the command line and the process; the
 * server and its settings are in server/.
 */
#include "cli/gateway.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/host.h"
#include "server/cups_sink.h"
#include "server/gateway_config.h"
#include "server/lpd_server.h"

namespace {

const char kGatewayHelp[] =
    "usage: ovnbr gateway [--config FILE] [--bind ADDRESS]... [--lpd-port N]\n"
    "                     [--raw PORT=QUEUE]... [--allow NETWORK]... [--queue LPD=CUPS]...\n"
    "Takes LPD jobs (counted and streamed) and raw jobs and submits each to a CUPS\n"
    "queue on the scheduler CUPS_SERVER or client.conf names.  An LPD job is\n"
    "acknowledged only once CUPS has all of it; a job CUPS refuses is refused, so\n"
    "that the sender keeps it.\n"
    "  --config FILE      settings, one 'KEY VALUE' a line, keys as the options\n"
    "                     (default /etc/ovnbr/gateway.conf, if it exists)\n"
    "  --bind ADDRESS     an IPv4 address to listen on (repeatable; 127.0.0.1)\n"
    "  --lpd-port N       the LPD port (515; 0 for none)\n"
    "  --raw PORT=QUEUE   a raw (9100-style) port feeding one CUPS queue (repeatable)\n"
    "  --allow NETWORK    clients that may connect, A.B.C.D/N (repeatable; loopback)\n"
    "  --queue LPD=CUPS   the CUPS queue an LPD queue name means (else the same name)\n"
    "Options on the command line replace the file's settings of the same key.\n";

std::atomic<int> g_signal{0};
void OnSignal(int signal) { g_signal.store(signal); }

int Usage(const std::string &problem)
{
    std::fprintf(stderr, "ovnbr: %s\n%s", problem.c_str(), kGatewayHelp);
    return EXIT_USAGE;
}

} // namespace

int GatewayCommand(const std::vector<std::string> &words)
{
    std::string config = kGatewayConfigPath;
    bool configGiven = false;
    std::vector<std::pair<std::string, std::string>> given;
    for (size_t i = 0; i < words.size(); i++) {
        std::string word = words[i], value;
        if (word == "--help" || word == "-h") {
            std::fputs(kGatewayHelp, stdout);
            return EXIT_OK;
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
                   word == "--allow" || word == "--queue") {
            given.push_back({word.substr(2), value});
        } else {
            return Usage("unexpected '" + word + "'");
        }
    }
    GatewaySettings settings;
    std::string error;
    if (!ReadGatewayConfig(config, configGiven, &settings, &error)) {
        std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    /* A list given on the command line replaces the file's. */
    for (const auto &setting : given) {
        if (setting.first == "bind")
            settings.binds.clear();
        else if (setting.first == "raw")
            settings.raw.clear();
        else if (setting.first == "allow")
            settings.allow.clear();
    }
    for (const auto &setting : given) {
        if (!ApplyGatewaySetting(setting.first, setting.second, &settings, &error))
            return Usage("--" + error);
    }
    ServerOptions options;
    if (!GatewayServerOptions(settings, &options, &error))
        return Usage(error);
    CupsSinks sinks(settings.queues);
    LpdServer server;
    if (!server.Start(options, &sinks, &error)) {
        std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
        return EXIT_ENVIRONMENT;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("gateway listening:");
    for (const ServerListener &l : options.listeners)
        std::printf(" %s:%d (%s%s)", l.address.c_str(), l.port, l.raw ? "raw to " : "LPD",
                    l.raw ? l.queue.c_str() : "");
    std::printf("\n");
    std::fflush(stdout);
    while (g_signal.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    return 128 + g_signal.load();
}
