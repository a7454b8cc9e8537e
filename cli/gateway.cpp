/*
 * `ovnbr gateway` (see gateway.h): the command line and the process; the
 * server and its settings are in server/.
 */
#include "cli/gateway.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/host.h"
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
    for (const auto &setting : given) {
        if (!ApplyGatewaySetting(setting.first, setting.second, settings, error)) {
            *error = "--" + *error;
            return false;
        }
    }
    return GatewayServerOptions(*settings, options, error);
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
            std::fputs(GatewayHelp(), stdout);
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
                   word == "--allow" || word == "--queue" || word == "--pass-raw") {
            given.push_back({word.substr(2), value});
        } else {
            return Usage("unexpected '" + word + "'");
        }
    }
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
    for (bool first = true;; first = false) {
        GatewaySettings settings;
        ServerOptions options;
        std::string error;
        if (!Settings(config, configGiven, given, &settings, &options, &error)) {
            std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
            if (first)
                return EXIT_USAGE;
            std::printf("kept the settings in use: %s\n", error.c_str());
            std::fflush(stdout);
        } else {
            if (running.server) {
                running.server->StopAccepting();
                retired.push_back(std::move(running));
            }
            running.sinks.reset(
                new CupsSinks(settings.queues, settings.passRaw, settings.cupsTimeout, stdout));
            running.server.reset(new LpdServer);
            if (!running.server->Start(options, running.sinks.get(), &error)) {
                std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
                return EXIT_ENVIRONMENT;
            }
            std::printf("gateway listening:");
            for (const ServerListener &l : options.listeners)
                std::printf(" %s:%d (%s%s)", l.address.c_str(), l.port, l.raw ? "raw to " : "LPD",
                            l.raw ? l.queue.c_str() : "");
            std::printf("\n");
            std::fflush(stdout);
        }
        while (g_signal.load() == 0 && g_reload.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_signal.load() != 0)
            break;
        g_reload.store(0);
    }
    running.server->Stop();
    for (Running &old : retired)
        old.server->Stop();
    return 128 + g_signal.load();
}
