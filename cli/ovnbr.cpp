/*
 * ovnbr: plays the spooler for the monitor module on Linux.
 *
 *   ovnbr [--root DIR] install
 *   ovnbr [--root DIR] port add|config|delete|list ...
 *   ovnbr [--root DIR] print PORT [FILE|-] ...
 *   ovnbr [--root DIR] jobs | cancel | pause | resume ...
 *   ovnbr receive --dir DIR ...
 *   ovnbr demo
 *
 * Every command drives the monitor only through the table that
 * InitializeMonitorEx fills, as a spooler would.
 *
 * The command line: global options come before the command; every option
 * may also be written --option=value; -h or --help after any command or
 * subcommand shows its help; a wrong command line is refused with status
 * 2 and the reason.  Commands are rows of kCommands (and port's verbs rows
 * of kPortVerbs): a new command is one more row.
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
#include "cli/gateway.h"
#include "cli/receive.h"
#include "cli/registry_io.h"
#include "platform/clock.h"
#include "platform/fault.h"

// Turns the words of the command line into a filled request and hands it to the function that
// carries the command out. main consumes the global options, Dispatch picks the table row named by
// the next word, and that row's handler reads what is left through the same Args cursor. Handlers
// collect their options first and check combinations after the loop, so options may come in any
// order. A usage error found here returns before OpenHost or InstallMachine is called. The int a
// handler returns travels back through Dispatch and main as the exit status.
int DemoCommand(); /* demo.cpp */

namespace {

// OVNBR_VERSION has to expand to a string literal, because it is joined to the prefix at compile
// time.
const char kVersion[] = "ovnbr " OVNBR_VERSION; /* from debian/changelog */

// The help texts are written by hand, so a new row in kCommands does not show up here by itself.
// Each text ends with a newline because neither ShowHelp nor Usage adds one.
const char kUsage[] =
    "usage: ovnbr [--root DIR] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  install                   set up the machine in DIR and register the monitor\n"
    "  port add NAME --address HOST[:QUEUE] [--lpr | --lpr-stream | --raw [--raw-port N]]\n"
    "  port config NAME [--address HOST[:QUEUE]] [--lpr | --lpr-stream | --raw] [--raw-port N]\n"
    "  port delete NAME\n"
    "  port list [--json]\n"
    "  print PORT [FILE|-] [--title T] [--level 1|2] [--give-up-after SECONDS] [--quiet]\n"
    "  jobs [--json]             the machine's jobs, of every process, with their status\n"
    "  cancel JOB | pause JOB | resume JOB\n"
    "  receive --dir DIR [--bind ADDR] [--lpd-port 515] [--raw-port 9100] [--jobs N]\n"
    "  gateway [--config FILE] [--bind ADDR]... [--lpd-port 515] [--raw PORT=QUEUE]...\n"
    "          [--allow NETWORK]...   LPD and raw jobs into CUPS queues\n"
    "  demo                      try everything on a loopback printer\n"
    "  cups install|uninstall [--backend-dir DIR]   the CUPS backend (device ovnbr:/PORT)\n"
    "  registry export [FILE] | registry import FILE   the monitor's settings as a .reg file\n"
    "  help [COMMAND]            this text, or a command's\n"
    "\n"
    "options:\n"
    "  --root DIR     the emulated machine (default /var/lib/ovnbr for root,\n"
    "                 ${XDG_STATE_HOME:-~/.local/state}/ovnbr otherwise)\n"
    "  -h, --help     help; after a command, that command's help\n"
    "  --version      the program's version\n"
    "Options take their value as the next word or after '=' (--root=DIR).\n"
    "Exit status: 0 done, 1 refused or not delivered, 2 wrong command line,\n"
    "3 the machine, module or a right is missing, 128+N ended by signal N (130: Ctrl-C).\n";

const char kPortHelp[] =
    "usage: ovnbr [--root DIR] port add|config|delete|list ...\n"
    "  port add NAME --address HOST[:QUEUE] [--lpr | --lpr-stream | --raw [--raw-port N]]\n"
    "  port config NAME [--address HOST[:QUEUE]] [--lpr | --lpr-stream | --raw] [--raw-port N]\n"
    "  port delete NAME\n"
    "  port list [--json]\n"
    "'ovnbr port VERB --help' tells more.\n";
// The default stated for --lpr is applied in PortSetup, which turns protocol 0 into 1 when adding.
// The two have to stay in step.
const char kPortAddHelp[] =
    "usage: ovnbr [--root DIR] port add NAME --address HOST[:QUEUE] [PROTOCOL]\n"
    "Adds a port through the monitor's setup dialog, with all its checks.\n"
    "  --address HOST[:QUEUE]  printer host name or dotted IPv4 address, and LPD queue\n"
    "  --lpr                   LPD with byte count (the default)\n"
    "  --lpr-stream            LPD without byte count (streamed)\n"
    "  --raw [--raw-port N]    raw TCP to port N (1-65535, default 9100)\n";
const char kPortConfigHelp[] =
    "usage: ovnbr [--root DIR] port config NAME [--address HOST[:QUEUE]]\n"
    "                          [--lpr | --lpr-stream | --raw] [--raw-port N]\n"
    "Changes what the options name, through the monitor's setup dialog; at least\n"
    "one is needed.  --raw-port N (1-65535) applies to a raw port, or with --raw.\n";
const char kPortDeleteHelp[] =
    "usage: ovnbr [--root DIR] port delete NAME\n"
    "Deletes the port; refused while any printer has jobs queued ('ovnbr jobs').\n";
const char kPortListHelp[] =
    "usage: ovnbr [--root DIR] port list [--json]\n"
    "Lists the ports with their address, queue, protocol and raw port.\n";
const char kPrintHelp[] =
    "usage: ovnbr [--root DIR] print PORT [FILE|-] [--title T] [--level 1|2]\n"
    "                          [--give-up-after SECONDS] [--quiet]\n"
    "Prints FILE (standard input when absent or -) through PORT and shows the job's\n"
    "status as the print queue would.  Exit status 0 only when the job was delivered.\n"
    "  --title T              the document's name (default: the file's name)\n"
    "  --level 1|2            how the job is handed to the port: 2 (default) as a print\n"
    "                         queue hands it; 1 as a program writing to the port.  A\n"
    "                         counted LPD port makes one attempt at level 1, without\n"
    "                         status texts, and a job it did not send is not delivered;\n"
    "                         raw and streamed ports try until connected at either level\n"
    "  --give-up-after SECONDS  delete the job when it has not gone by then; without\n"
    "                         it a job that cannot be sent is retried (after 3, 6, 12,\n"
    "                         24 s, ...) until it is cancelled\n"
    "  --quiet                show no status, only the result (and a held job)\n"
    "The job is in the machine's queue ('ovnbr jobs'); Ctrl-C or 'ovnbr cancel JOB'\n"
    "deletes it.  A job the monitor holds waits for 'ovnbr resume JOB' or 'ovnbr\n"
    "cancel JOB' from any shell.\n";
const char kJobsHelp[] =
    "usage: ovnbr [--root DIR] jobs [--json]\n"
    "Lists the machine's jobs, of every process printing on it, with their status\n"
    "and status text, in queue order.\n";
const char kCancelHelp[] =
    "usage: ovnbr [--root DIR] cancel JOB\n"
    "Deletes job JOB ('ovnbr jobs' lists them), whichever process prints it; the\n"
    "monitor ends it within about a second and removes its files.\n";
const char kPauseHelp[] =
    "usage: ovnbr [--root DIR] pause JOB\n"
    "Pauses job JOB: the monitor holds it within about a second, until 'ovnbr resume'.\n";
const char kResumeHelp[] =
    "usage: ovnbr [--root DIR] resume JOB\n"
    "Resumes job JOB, paused by a user or held by the monitor after a failure: the\n"
    "monitor goes on with it within about a second.\n";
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
const char kHelpHelp[] = "usage: ovnbr help [COMMAND]\n";

// A cursor over the words that moves forward only. It is passed by reference, so each stage goes
// on where the one before stopped. Peek and Take do not check the end: callers test More() or the
// number of words left first.
struct Args {
    std::vector<std::string> words;
    size_t next = 0;
    bool More() const { return next < words.size(); }
    const std::string &Peek() const { return words[next]; }
    std::string Take() { return words[next++]; }
};

// Returns the status so that a caller can refuse with a single return statement. The problem text
// often quotes what the user typed; it goes through %s, so a percent sign in it prints as it is.
int Usage(const std::string &problem, const char *help)
{
    std::fprintf(stderr, "ovnbr: %s\n%s", problem.c_str(), help);
    return EXIT_USAGE;
}

bool IsHelp(const std::string &word) { return word == "--help" || word == "-h"; }

// Looks ahead without moving the cursor. Help asked for anywhere among the remaining words counts,
// even behind an option the command would refuse.
bool WantsHelp(const Args &args)
{
    for (size_t i = args.next; i < args.words.size(); i++)
        if (IsHelp(args.words[i]))
            return true;
    return false;
}

int ShowHelp(const char *help)
{
    // Help that was asked for goes to standard output with status 0. The same text after a mistake
    // goes to standard error through Usage.
    std::fputs(help, stdout);
    return EXIT_OK;
}

bool TakeValue(Args &args, const std::string &option, std::string *value, const char *help,
               int *status)
{
    // On false *status already holds the usage status and *value is untouched, so callers just
    // return the status. The next word is taken whatever it looks like: an empty one, as from
    // --dir=, counts as a value.
    if (!args.More()) {
        *status = Usage(option + " needs a value", help);
        return false;
    }
    *value = args.Take();
    return true;
}

/* long long: a job number takes all 32 bits, beyond a 32-bit long. */
bool ParseNumber(const std::string &text, long long minimum, long long maximum, long long *value)
{
    // strtoll leaves end at the first character it did not use, so "9100x" stops at the x and is
    // refused below.
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success. Without this reset
    // an older error would make a good number fail.
    errno = 0;
    // Base 10 is fixed so that a leading zero does not mean octal: "010" is ten.
    long long n = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test: strtoll gives 0 for it with *end at the terminator, which
    // would pass where the minimum is 0. With the range 1 to 65535, "70000" parses but fails the
    // last comparison.
    if (text.empty() || *end != '\0' || errno != 0 || n < minimum || n > maximum)
        return false;
    *value = n;
    return true;
}

// The reverse of the mapping in PortSetup, for messages. It is called with a protocol that was
// set, so the default branch stands for 3.
const char *ProtocolOption(int protocol)
{
    switch (protocol) {
    case 1: return "--lpr";
    case 2: return "--lpr-stream";
    default: return "--raw";
    }
}

// Serves both add and config. In the request, protocol 0 and the has... flags mean "not given",
// which is how config can change just the settings that were named.
int PortSetup(Args &args, const std::string &root, bool adding)
{
    const char *help = adding ? kPortAddHelp : kPortConfigHelp;
    PortSetupRequest request;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take();
        // 0 means that the word is no protocol option, and the chain below goes on to the other
        // cases.
        int protocol = word == "--lpr" ? 1 : word == "--lpr-stream" ? 2 : word == "--raw" ? 3 : 0;
        if (word == "--address") {
            if (!TakeValue(args, word, &request.address, help, &status))
                return status;
            request.hasAddress = true;
        } else if (protocol != 0) {
            // Repeating the same protocol is accepted; two different ones, such as --lpr --raw,
            // are refused with both named.
            if (request.protocol != 0 && request.protocol != protocol)
                return Usage(std::string(ProtocolOption(request.protocol)) + " and " + word +
                                 " conflict: a port has one protocol",
                             help);
            request.protocol = protocol;
        } else if (word == "--raw-port") {
            if (!TakeValue(args, word, &request.rawPort, help, &status))
                return status;
            // The number serves the range check alone. The request keeps the text, because the
            // setup dialog is filled by typing. "00009100" therefore passes here as 9100 and is
            // stopped later by the five-character limit in CheckLengths.
            long long port = 0;
            if (!ParseNumber(request.rawPort, 1, 65535, &port))
                return Usage("--raw-port: '" + request.rawPort + "' is not a port number 1-65535",
                             help);
            request.hasRawPort = true;
        } else if (!word.empty() && word[0] == '-') {
            // Anything else that starts with a dash is taken for an option, so a port name that
            // begins with one cannot be given here.
            return Usage("unknown option " + word, help);
        } else if (request.name.empty()) {
            // An empty word leaves the name empty, so the next plain word still fills it, and the
            // check after the loop catches a name that stayed empty.
            request.name = word;
        } else {
            return Usage("one port at a time: unexpected '" + word + "'", help);
        }
    }
    if (request.name.empty())
        return Usage("name the port", help);
    if (adding && !request.hasAddress)
        return Usage("a new port needs --address HOST[:QUEUE]", help);
    // For a new port the command line settles the protocol, so this can be judged here. For config
    // it depends on the protocol the port has now, and ConfigurePortCommand decides.
    if (adding && request.hasRawPort && request.protocol != 3)
        return Usage("--raw-port applies to a raw port: add --raw", help);
    if (!adding && !request.hasAddress && request.protocol == 0 && !request.hasRawPort)
        return Usage("nothing to change for port '" + request.name +
                         "': give --address, --lpr, --lpr-stream, --raw or --raw-port",
                     help);
    // Only add gets a default. For config 0 has to stay, since it tells Drive to leave the
    // protocol buttons alone.
    if (adding && request.protocol == 0)
        request.protocol = 1;
    // The host is opened once the command line is known to be complete, so a mistyped option costs
    // nothing.
    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    if (!MayChangeMachine(root, "port '" + request.name + "' not " +
                                    (adding ? "added" : "changed")))
        return EXIT_ENVIRONMENT;
    return adding ? AddPortCommand(host, request) : ConfigurePortCommand(host, request);
}

// These two give both verbs the signature a Command row needs.
int PortAdd(Args &args, const std::string &root) { return PortSetup(args, root, true); }
int PortConfig(Args &args, const std::string &root) { return PortSetup(args, root, false); }

int PortDelete(Args &args, const std::string &root)
{
    // The count is tested first because Peek would read past the end with no word left. The
    // subtraction cannot wrap, as next does not go beyond the size. An empty name passes here:
    // index 0 of an empty string is its terminator, not a dash.
    if (args.words.size() - args.next != 1 || args.Peek()[0] == '-')
        return Usage("port delete takes one port name", kPortDeleteHelp);
    std::string name = args.Take();
    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    if (!MayChangeMachine(root, "port '" + name + "' not deleted"))
        return EXIT_ENVIRONMENT;
    return DeletePortCommand(host, name);
}

/* Reads a lone --json; false (with the status) for anything else. */
bool JsonFlag(Args &args, const char *help, bool *json, int *status)
{
    // Repeated --json is harmless. The flag is only set, not cleared, so the caller has to start
    // it at false.
    while (args.More()) {
        std::string word = args.Take();
        if (word != "--json") {
            *status = Usage("unexpected '" + word + "'", help);
            return false;
        }
        *json = true;
    }
    return true;
}

// Changes nothing, so unlike the other port verbs it does not ask MayChangeMachine.
int PortList(Args &args, const std::string &root)
{
    bool json = false;
    int status = EXIT_OK;
    if (!JsonFlag(args, kPortListHelp, &json, &status))
        return status;
    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    return ListPortsCommand(host, json);
}

// One row of a dispatch table. Rows that leave hasVerbs out get false, which makes Dispatch answer
// --help for them before run is called.
struct Command {
    const char *name;
    int (*run)(Args &args, const std::string &root);
    const char *help;
    bool hasVerbs = false; /* its own table answers --help after a verb */
};

const Command kPortVerbs[] = {
    {"add", PortAdd, kPortAddHelp},
    {"config", PortConfig, kPortConfigHelp},
    {"delete", PortDelete, kPortDeleteHelp},
    {"list", PortList, kPortListHelp},
};

/* Runs the row of `table` named by the next word, or its help. */
template <size_t N>
int Dispatch(const Command (&table)[N], Args &args, const std::string &root, const char *help,
             const char *what)
{
    // A bare "ovnbr" is a usage error with status 2, while "ovnbr --help" prints the same text
    // with status 0.
    if (!args.More())
        return Usage(std::string("name a ") + what, help);
    std::string word = args.Take();
    // This serves "port --help" and "port -h". At the top level main's option loop has already
    // answered those words.
    if (IsHelp(word))
        return ShowHelp(help);
    for (const Command &c : table) {
        if (word == c.name) {
            // For "port add --help" the port row has hasVerbs set, so the search is skipped and
            // Port dispatches again; there the add row matches and shows its own help. Without the
            // flag the user would get the general port text.
            if (!c.hasVerbs && WantsHelp(args))
                return ShowHelp(c.help);
            // The cursor now stands behind the command word, so the handler sees just its own
            // arguments.
            return c.run(args, root);
        }
    }
    return Usage("unknown " + std::string(what) + " '" + word + "'", help);
}

int Port(Args &args, const std::string &root)
{
    // A second round of Dispatch with the same cursor: the first took "port", this one takes the
    // verb.
    return Dispatch(kPortVerbs, args, root, kPortHelp, "port command");
}

// Words that are not options are gathered in order and sorted out after the loop, so options may
// stand before, between or after the port and the file.
int Print(Args &args, const std::string &root)
{
    PrintRequest request;
    std::vector<std::string> positional;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take(), value;
        if (word == "--title") {
            if (!TakeValue(args, word, &request.title, kPrintHelp, &status))
                return status;
        } else if (word == "--level") {
            long long level = 0;
            if (!TakeValue(args, word, &value, kPrintHelp, &status))
                return status;
            // The range also makes the cast to DWORD lossless.
            if (!ParseNumber(value, 1, 2, &level))
                return Usage("--level is 1 or 2", kPrintHelp);
            request.level = (DWORD)level;
        } else if (word == "--give-up-after") {
            if (!TakeValue(args, word, &value, kPrintHelp, &status))
                return status;
            char *end = nullptr;
            request.giveUpAfter = std::strtod(value.c_str(), &end);
            // The test is written as !(x > 0) because strtod also accepts "nan", for which every
            // ordering comparison is false; x <= 0 would let it through. The upper bound refuses
            // "inf" as well.
            if (value.empty() || *end != '\0' || !(request.giveUpAfter > 0) ||
                request.giveUpAfter > 1e9)
                return Usage("--give-up-after takes a number of seconds above 0", kPrintHelp);
        } else if (word == "--quiet") {
            request.quiet = true;
        } else if (word.size() > 1 && word[0] == '-') {
            // A lone "-" is one character long, so it does not come here but joins the positional
            // words, where it stands for standard input.
            return Usage("unknown option " + word, kPrintHelp);
        } else {
            positional.push_back(word);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return Usage("print takes a port and at most one file", kPrintHelp);
    // With a port and no second word, request.file keeps the default it was constructed with.
    request.port = positional[0];
    if (positional.size() == 2)
        request.file = positional[1];
    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    return PrintCommand(host, request);
}

int Jobs(Args &args, const std::string &root)
{
    bool json = false;
    int status = EXIT_OK;
    if (!JsonFlag(args, kJobsHelp, &json, &status))
        return status;
    // Listing takes the root folder rather than a Host, so no host is opened here.
    return ListJobsCommand(root, json);
}

// The common part of cancel, pause and resume, which differ in the control code and the help text.
int ControlJob(Args &args, const std::string &root, JobControl control, const char *help)
{
    long long id = 0;
    if (args.words.size() - args.next != 1)
        return Usage("name one job by its number ('ovnbr jobs' lists them)", help);
    std::string word = args.Take();
    // Job numbers run from 1 to 4294967295, so the cast to DWORD below loses nothing. A word such
    // as "-5" needs no option test, because the range already refuses it.
    if (!ParseNumber(word, 1, 0xFFFFFFFFLL, &id))
        return Usage("'" + word + "' is not a job number ('ovnbr jobs' lists them)", help);
    return ControlJobCommand(root, control, (DWORD)id);
}

int Cancel(Args &args, const std::string &root)
{
    return ControlJob(args, root, JOB_CANCEL, kCancelHelp);
}
int Pause(Args &args, const std::string &root)
{
    return ControlJob(args, root, JOB_PAUSE, kPauseHelp);
}
int Resume(Args &args, const std::string &root)
{
    return ControlJob(args, root, JOB_RESUME, kResumeHelp);
}

// The root folder is ignored: jobs go to the folder named by --dir.
int Receive(Args &args, const std::string &)
{
    ReceiveOptions options;
    int status = EXIT_OK;
    while (args.More()) {
        std::string word = args.Take(), value;
        long long number = 0;
        if (word == "--dir") {
            if (!TakeValue(args, word, &options.dir, kReceiveHelp, &status))
                return status;
        } else if (word == "--bind") {
            if (!TakeValue(args, word, &options.bind, kReceiveHelp, &status))
                return status;
        } else if (word == "--lpd-port" || word == "--raw-port") {
            if (!TakeValue(args, word, &value, kReceiveHelp, &status))
                return status;
            // Unlike a port's raw port, 0 is allowed here and switches that listener off. The
            // range keeps the cast to int lossless, and the conditional expression below then
            // selects which of the two members is assigned.
            if (!ParseNumber(value, 0, 65535, &number))
                return Usage(word + " takes a port number 0-65535", kReceiveHelp);
            (word == "--lpd-port" ? options.lpdPort : options.rawPort) = (int)number;
        } else if (word == "--jobs") {
            if (!TakeValue(args, word, &value, kReceiveHelp, &status))
                return status;
            // Zero is refused rather than read as "no limit"; leaving the option out keeps the
            // default in ReceiveOptions.
            if (!ParseNumber(value, 1, 1000000, &number))
                return Usage("--jobs takes a number above 0", kReceiveHelp);
            options.jobs = (int)number;
        } else {
            // receive has no positional words, so a stray word and an unknown option get the same
            // answer.
            return Usage("unexpected '" + word + "'", kReceiveHelp);
        }
    }
    // This also catches "--dir=", which arrives as the option followed by an empty value.
    if (options.dir.empty())
        return Usage("receive needs --dir DIR", kReceiveHelp);
    // One port may be 0, but with both at 0 there would be nothing to wait for.
    if (options.lpdPort == 0 && options.rawPort == 0)
        return Usage("nothing to listen on: both ports are 0", kReceiveHelp);
    return ReceiveCommand(options);
}

int Install(Args &args, const std::string &root)
{
    if (args.More())
        return Usage("install takes no arguments", kInstallHelp);
    // The line below is printed after the set-up has succeeded, so a script may rely on it
    // together with status 0.
    if (!InstallMachine(root))
        return EXIT_ENVIRONMENT;
    std::printf("machine ready in %s\n", root.c_str());
    return EXIT_OK;
}

int Demo(Args &args, const std::string &)
{
    if (args.More())
        return Usage("demo takes no arguments", kDemoHelp);
    return DemoCommand();
}

/* cups and registry read their own words, help included. */
std::vector<std::string> Rest(Args &args)
{
    // next is at most the number of words, so the range is valid, and empty when nothing is left.
    std::vector<std::string> rest(args.words.begin() + args.next, args.words.end());
    // Marks the words as used up, so the cursor agrees with what was handed over.
    args.next = args.words.size();
    return rest;
}
// cups, gateway and registry parse their own words. Their rows set hasVerbs so that a --help among
// those words reaches them instead of being answered by Dispatch.
int Cups(Args &args, const std::string &root) { return CupsCommand(Rest(args), root); }
int Gateway(Args &args, const std::string &) { return GatewayCommand(Rest(args)); }
int Registry(Args &args, const std::string &root) { return RegistryCommand(Rest(args), root); }
// This short text and the two after it are what "ovnbr help NAME" shows; the full ones come from
// the commands themselves.
const char kCupsHelp[] = "usage: ovnbr [--root DIR] cups install|uninstall [--backend-dir DIR]\n"
                         "'ovnbr cups --help' tells more.\n";
const char kGatewayHelpLine[] =
    "usage: ovnbr gateway [--config FILE] [--bind ADDRESS]... [--lpd-port N] [--raw PORT=QUEUE]...\n"
    "                     [--allow NETWORK]... [--queue LPD=CUPS]...\n"
    "'ovnbr gateway --help' tells more.\n";
const char kRegistryHelp[] = "usage: ovnbr [--root DIR] registry export [FILE] | import FILE\n"
                             "'ovnbr registry --help' tells more.\n";

// Declared ahead because the table holds a pointer to Help while Help searches the table.
int Help(Args &args, const std::string &root);

// Names are compared whole and are distinct, so the order of rows does not matter. A command that
// answers --help itself needs the trailing true.
const Command kCommands[] = {
    {"install", Install, kInstallHelp}, {"port", Port, kPortHelp, true},
    {"print", Print, kPrintHelp},       {"jobs", Jobs, kJobsHelp},
    {"cancel", Cancel, kCancelHelp},    {"pause", Pause, kPauseHelp},
    {"resume", Resume, kResumeHelp},    {"receive", Receive, kReceiveHelp},
    {"demo", Demo, kDemoHelp},          {"help", Help, kHelpHelp},
    {"cups", Cups, kCupsHelp, true},    {"registry", Registry, kRegistryHelp, true},
    {"gateway", Gateway, kGatewayHelpLine, true},
};

// Looks at one word. It reads the table's help text directly, so the command is not run.
int Help(Args &args, const std::string &)
{
    if (!args.More())
        return ShowHelp(kUsage);
    std::string word = args.Take();
    for (const Command &c : kCommands)
        if (word == c.name)
            return ShowHelp(c.help);
    return Usage("no command named '" + word + "'", kUsage);
}

/* --option=value becomes two words; a lone "-" (standard input) and
 * values after "=" are left alone. */
std::vector<std::string> SplitOptions(int argc, char **argv)
{
    std::vector<std::string> words;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        // The first "=" splits, so a value may contain more of them: "--raw=9100=office" becomes
        // "--raw" and "9100=office".
        size_t equals = word.find('=');
        // rfind with position 0 is a test for the prefix. Requiring equals > 2 keeps "--=x" in one
        // piece, since it has no option name.
        if (word.rfind("--", 0) == 0 && equals != std::string::npos && equals > 2) {
            words.push_back(word.substr(0, equals));
            words.push_back(word.substr(equals + 1));
        } else {
            // Words without the two dashes stay whole, so a file called "a=b" is not cut apart.
            words.push_back(word);
        }
    }
    return words;
}

} // namespace

int main(int argc, char **argv)
{
    Args args;
    args.words = SplitOptions(argc, argv);
    // Set before the options are read, so that --root replaces it; of several --root options the
    // last one counts.
    std::string root = DefaultRoot();
    // Stops at the first word that is no option, which is the command. In "ovnbr jobs --root /m"
    // the option is therefore left to jobs, which refuses it. A lone "-" also ends the loop.
    while (args.More() && args.Peek().size() > 1 && args.Peek()[0] == '-') {
        std::string word = args.Take();
        if (word == "--root") {
            if (!args.More())
                return Usage("--root needs a folder", kUsage);
            root = args.Take();
            // "--root=" yields an empty word. Refusing it here also means that root[0] below is a
            // real character.
            if (root.empty())
                return Usage("--root needs a folder", kUsage);
            // An absolute path means the same folder whatever the working directory is later: "m"
            // given in /srv becomes "/srv/m". If getcwd fails, the path stays relative.
            if (root[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd) != nullptr)
                    root = std::string(cwd) + "/" + root;
            }
        } else if (word == "--virtual-clock") {
            /* For the tests: the monitor's waits pass at once. */
            PlatClockSetVirtual(TRUE);
        } else if (word == "--fault") {
            /* For the tests: CALL:SKIP makes the named platform call fail
             * once, after SKIP calls went through (access denied). */
            std::string spec = args.More() ? args.Take() : "";
            // A missing value leaves spec empty, so it has no colon and is refused. The npos test
            // has to come first: npos + 1 wraps to 0, and the whole text would then be parsed as
            // the number.
            size_t colon = spec.find(':');
            long long skip = 0;
            if (colon == std::string::npos || colon == 0 ||
                !ParseNumber(spec.substr(colon + 1), 0, 1000000, &skip))
                return Usage("--fault takes CALL:SKIP", kUsage);
            PlatFaultSet(spec.substr(0, colon).c_str(), ERROR_ACCESS_DENIED, 1, (int)skip);
        } else if (IsHelp(word)) {
            // Options take effect from left to right, so help or the version ends the program
            // before later words are looked at.
            return ShowHelp(kUsage);
        } else if (word == "--version") {
            std::printf("%s\n", kVersion);
            return EXIT_OK;
        } else {
            return Usage("unknown option " + word, kUsage);
        }
    }
    // Also reached with no words left; Dispatch then asks for a command.
    return Dispatch(kCommands, args, root, kUsage, "command");
}
