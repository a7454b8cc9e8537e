/*
 * ovnbr: plays the spooler for the monitor module on Linux.
 *
 *   ovnbr [--root DIR] install
 *   ovnbr [--root DIR] port add|config|delete|list ...
 *   ovnbr [--root DIR] print PORT [FILE|-] ...
 *   ovnbr receive --dir DIR ...
 *   ovnbr demo
 *
 * Every command drives the monitor only through the table that
 * InitializeMonitorEx fills, as a spooler would.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/cups.h"
#include "cli/receive.h"
#include "cli/registry_io.h"
#include "platform/clock.h"

int DemoCommand(); /* demo.cpp */

namespace {

const char kUsage[] =
    "usage: ovnbr [--root DIR] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  install                   set up the machine in DIR and register the monitor\n"
    "  port add NAME --address HOST[:QUEUE] [--lpr | --lpr-stream | --raw [--raw-port N]]\n"
    "  port config NAME [--address HOST[:QUEUE]] [--lpr | --lpr-stream | --raw] [--raw-port N]\n"
    "  port delete NAME\n"
    "  port list [--json]\n"
    "  print PORT [FILE|-] [--title T] [--level 1|2] [--give-up-after SECONDS]\n"
    "  receive --dir DIR [--bind ADDR] [--lpd-port 515] [--raw-port 9100] [--jobs N]\n"
    "  demo                      try everything on a loopback printer\n"
    "  cups install|uninstall [--backend-dir DIR]   the CUPS backend (device ovnbr:/PORT)\n"
    "  registry export [FILE] | registry import FILE   the monitor's settings as a .reg file\n"
    "\n"
    "--root DIR: the emulated machine (default /var/lib/ovnbr for root,\n"
    "  ${XDG_STATE_HOME:-~/.local/state}/ovnbr otherwise).\n"
    "'ovnbr COMMAND --help' tells more.  Exit status: 0 done, 1 refused or not\n"
    "delivered, 2 wrong command line, 3 the machine, module or a right is missing.\n";

const char kPortAddHelp[] =
    "usage: ovnbr [--root DIR] port add NAME --address HOST[:QUEUE] [PROTOCOL]\n"
    "Adds a port through the monitor's setup dialog, with all its checks.\n"
    "  --address HOST[:QUEUE]  printer host name or dotted IPv4 address, and LPD queue\n"
    "  --lpr                   LPD with byte count (the default)\n"
    "  --lpr-stream            LPD without byte count (streamed)\n"
    "  --raw [--raw-port N]    raw TCP to port N (9100)\n";
const char kPortConfigHelp[] =
    "usage: ovnbr [--root DIR] port config NAME [--address HOST[:QUEUE]]\n"
    "                          [--lpr | --lpr-stream | --raw] [--raw-port N]\n"
    "Changes what the options name, through the monitor's setup dialog.\n";
const char kPortDeleteHelp[] =
    "usage: ovnbr [--root DIR] port delete NAME\n"
    "Deletes the port; refused while any printer has jobs queued.\n";
const char kPortListHelp[] =
    "usage: ovnbr [--root DIR] port list [--json]\n"
    "Lists the ports with their address, queue, protocol and raw port.\n";
const char kPrintHelp[] =
    "usage: ovnbr [--root DIR] print PORT [FILE|-] [--title T] [--level 1|2]\n"
    "                          [--give-up-after SECONDS]\n"
    "Prints FILE (standard input when absent or -) through PORT and shows the job's\n"
    "status as the print queue would.  Ctrl-C deletes the job.  Exit status 0 only\n"
    "when the job was delivered.\n";
const char kReceiveHelp[] =
    "usage: ovnbr receive --dir DIR [--bind ADDR] [--lpd-port N] [--raw-port N] [--jobs N]\n"
    "A loopback printer: an LPD receive-job server (also the streamed variant) and a\n"
    "raw listener.  Each job is stored in its own numbered folder under DIR.\n"
    "  --bind ADDR     address to listen on (127.0.0.1)\n"
    "  --lpd-port N    LPD port (515; 0: none)\n"
    "  --raw-port N    raw port (9100; 0: none)\n"
    "  --jobs N        exit after N jobs\n";
const char kInstallHelp[] =
    "usage: ovnbr [--root DIR] install\n"
    "Sets up the emulated machine in DIR (registry hive, Windows directory, spool\n"
    "directory) and registers the monitor.  Other commands do this on first use.\n";
const char kDemoHelp[] =
    "usage: ovnbr demo\n"
    "Starts a loopback printer, adds one port per protocol, prints a sample through\n"
    "each and shows what arrived, all in a temporary folder.\n";

struct Args {
    std::vector<std::string> words;
    size_t next = 0;
    bool More() const { return next < words.size(); }
    const std::string &Peek() const { return words[next]; }
    std::string Take() { return words[next++]; }
};

int Usage(const std::string &problem, const char *help)
{
    std::fprintf(stderr, "ovnbr: %s\n%s", problem.c_str(), help);
    return EXIT_USAGE;
}

bool WantsHelp(const Args &args)
{
    for (size_t i = args.next; i < args.words.size(); i++)
        if (args.words[i] == "--help" || args.words[i] == "-h")
            return true;
    return false;
}

bool TakeValue(Args &args, const std::string &option, std::string *value, const char *help,
               int *status)
{
    if (!args.More()) {
        *status = Usage(option + " needs a value", help);
        return false;
    }
    *value = args.Take();
    return true;
}

bool ParseNumber(const std::string &text, long minimum, long maximum, long *value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || n < minimum || n > maximum)
        return false;
    *value = n;
    return true;
}

int PortSetup(Host *host, Args &args, bool adding, const std::string &root)
{
    const char *help = adding ? kPortAddHelp : kPortConfigHelp;
    PortSetupRequest request;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take();
        if (word == "--address") {
            if (!TakeValue(args, word, &request.address, help, &status))
                return status;
            request.hasAddress = true;
        } else if (word == "--lpr") {
            request.protocol = 1;
        } else if (word == "--lpr-stream") {
            request.protocol = 2;
        } else if (word == "--raw") {
            request.protocol = 3;
        } else if (word == "--raw-port") {
            if (!TakeValue(args, word, &request.rawPort, help, &status))
                return status;
            request.hasRawPort = true;
        } else if (!word.empty() && word[0] == '-') {
            return Usage("unknown option " + word, help);
        } else if (request.name.empty()) {
            request.name = word;
        } else {
            return Usage("one port at a time: unexpected '" + word + "'", help);
        }
    }
    if (request.name.empty())
        return Usage("name the port", help);
    if (adding && !request.hasAddress)
        return Usage("a new port needs --address HOST[:QUEUE]", help);
    if (adding && request.protocol == 0)
        request.protocol = 1;
    if (!OpenHost(root, host))
        return EXIT_ENVIRONMENT;
    return adding ? AddPortCommand(*host, request) : ConfigurePortCommand(*host, request);
}

int PortCommand(Args &args, const std::string &root)
{
    if (!args.More())
        return Usage("port needs add, config, delete or list", kUsage);
    std::string verb = args.Take();
    Host host;
    if (verb == "add" || verb == "config") {
        if (WantsHelp(args)) {
            std::fputs(verb == "add" ? kPortAddHelp : kPortConfigHelp, stdout);
            return EXIT_OK;
        }
        return PortSetup(&host, args, verb == "add", root);
    }
    if (verb == "delete") {
        if (WantsHelp(args)) {
            std::fputs(kPortDeleteHelp, stdout);
            return EXIT_OK;
        }
        if (args.words.size() - args.next != 1 || args.Peek()[0] == '-')
            return Usage("port delete takes one port name", kPortDeleteHelp);
        std::string name = args.Take();
        if (!OpenHost(root, &host))
            return EXIT_ENVIRONMENT;
        return DeletePortCommand(host, name);
    }
    if (verb == "list") {
        if (WantsHelp(args)) {
            std::fputs(kPortListHelp, stdout);
            return EXIT_OK;
        }
        bool json = false;
        while (args.More()) {
            std::string word = args.Take();
            if (word != "--json")
                return Usage("unexpected '" + word + "'", kPortListHelp);
            json = true;
        }
        if (!OpenHost(root, &host))
            return EXIT_ENVIRONMENT;
        return ListPortsCommand(host, json);
    }
    return Usage("unknown port command '" + verb + "'", kUsage);
}

int Print(Args &args, const std::string &root)
{
    if (WantsHelp(args)) {
        std::fputs(kPrintHelp, stdout);
        return EXIT_OK;
    }
    PrintRequest request;
    std::vector<std::string> positional;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take(), value;
        if (word == "--title") {
            if (!TakeValue(args, word, &request.title, kPrintHelp, &status))
                return status;
        } else if (word == "--level") {
            long level = 0;
            if (!TakeValue(args, word, &value, kPrintHelp, &status))
                return status;
            if (!ParseNumber(value, 1, 2, &level))
                return Usage("--level is 1 or 2", kPrintHelp);
            request.level = (DWORD)level;
        } else if (word == "--give-up-after") {
            if (!TakeValue(args, word, &value, kPrintHelp, &status))
                return status;
            char *end = nullptr;
            request.giveUpAfter = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(request.giveUpAfter > 0))
                return Usage("--give-up-after takes a number of seconds above 0", kPrintHelp);
        } else if (word == "--quiet") {
            request.quiet = true;
        } else if (word.size() > 1 && word[0] == '-') {
            return Usage("unknown option " + word, kPrintHelp);
        } else {
            positional.push_back(word);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return Usage("print takes a port and at most one file", kPrintHelp);
    request.port = positional[0];
    if (positional.size() == 2)
        request.file = positional[1];
    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    return PrintCommand(host, request);
}

int Receive(Args &args)
{
    if (WantsHelp(args)) {
        std::fputs(kReceiveHelp, stdout);
        return EXIT_OK;
    }
    ReceiveOptions options;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take(), value;
        long number = 0;
        if (word == "--dir") {
            if (!TakeValue(args, word, &options.dir, kReceiveHelp, &status))
                return status;
        } else if (word == "--bind") {
            if (!TakeValue(args, word, &options.bind, kReceiveHelp, &status))
                return status;
        } else if (word == "--lpd-port" || word == "--raw-port") {
            if (!TakeValue(args, word, &value, kReceiveHelp, &status))
                return status;
            if (!ParseNumber(value, 0, 65535, &number))
                return Usage(word + " takes a port number 0-65535", kReceiveHelp);
            (word == "--lpd-port" ? options.lpdPort : options.rawPort) = (int)number;
        } else if (word == "--jobs") {
            if (!TakeValue(args, word, &value, kReceiveHelp, &status))
                return status;
            if (!ParseNumber(value, 1, 1000000, &number))
                return Usage("--jobs takes a number above 0", kReceiveHelp);
            options.jobs = (int)number;
        } else {
            return Usage("unexpected '" + word + "'", kReceiveHelp);
        }
    }
    if (options.dir.empty())
        return Usage("receive needs --dir DIR", kReceiveHelp);
    if (options.lpdPort == 0 && options.rawPort == 0)
        return Usage("nothing to listen on: both ports are 0", kReceiveHelp);
    return ReceiveCommand(options);
}

} // namespace

int main(int argc, char **argv)
{
    Args args;
    for (int i = 1; i < argc; i++)
        args.words.push_back(argv[i]);
    std::string root = DefaultRoot();
    while (args.More() && args.Peek().rfind("--", 0) == 0) {
        std::string word = args.Take();
        if (word == "--root") {
            if (!args.More())
                return Usage("--root needs a folder", kUsage);
            root = args.Take();
            if (root.empty() || root[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd) != nullptr)
                    root = std::string(cwd) + "/" + root;
            }
        } else if (word == "--virtual-clock") {
            /* For the tests: the monitor's waits pass at once. */
            PlatClockSetVirtual(TRUE);
        } else if (word == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_OK;
        } else {
            return Usage("unknown option " + word, kUsage);
        }
    }
    if (!args.More())
        return Usage("name a command", kUsage);
    std::string command = args.Take();
    if (command == "help") {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    if (command == "port")
        return PortCommand(args, root);
    if (command == "print")
        return Print(args, root);
    if (command == "receive")
        return Receive(args);
    if (command == "cups")
        return CupsCommand(std::vector<std::string>(args.words.begin() + args.next, args.words.end()),
                           root);
    if (command == "registry")
        return RegistryCommand(
            std::vector<std::string>(args.words.begin() + args.next, args.words.end()), root);
    if (command == "install") {
        if (WantsHelp(args)) {
            std::fputs(kInstallHelp, stdout);
            return EXIT_OK;
        }
        if (args.More())
            return Usage("install takes no arguments", kInstallHelp);
        if (!InstallMachine(root))
            return EXIT_ENVIRONMENT;
        std::printf("machine ready in %s\n", root.c_str());
        return EXIT_OK;
    }
    if (command == "demo") {
        if (WantsHelp(args)) {
            std::fputs(kDemoHelp, stdout);
            return EXIT_OK;
        }
        return DemoCommand();
    }
    return Usage("unknown command '" + command + "'", kUsage);
}
