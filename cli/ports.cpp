/*
 * port add / config / delete / list.
 *
 * Adding and configuring go through the monitor's own setup dialog: the
 * program calls AddPort or ConfigurePort from the table, and a driver
 * thread fills the dialog and presses OK through the dialog engine's input
 * driver, so every check, the host lookup and every message apply
 * unchanged.  A message box shown by the dialog is the refusal printed.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "platform/dialog.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/spooler.h"
#include "platform/window.h"

namespace {

// Runs the port commands against the table of an opened host and turns each outcome into one
// message and an exit status. Adding and configuring need two threads: the command's own thread
// blocks inside the table call while the dialog is up, and Drive, started just before, fills the
// dialog in and notes what happened in a DriveResult. The command joins that thread before it
// reads the result, then weighs it together with the call's return value and last error. Deleting
// and listing need no dialog and stay on one thread.
const UINT kAddDialog = 400, kConfigureDialog = 401;
// These numbers have to match the control ids in the monitor's dialog templates, because Drive
// addresses the fields by them.
const int kPortName = 410, kAddress = 413, kRawPort = 419, kByteCount = 420, kLpr = 425,
          kRaw = 426;
// CheckLengths repeats these limits as words in its messages, so a change has to be made in both
// places.
const size_t kPortNameLimit = 40, kAddressLimit = 128, kRawPortLimit = 5;
// Used both for the dialog to appear and for it to close after Escape.
const DWORD kOpenWaitMs = 10000;
const double kLookupWaitSeconds = 60;

// Written by the driver thread and read after join, which is why it needs no lock. result means
// something once finished is true.
struct DriveResult {
    bool finished = false; /* the dialog closed */
    INT_PTR result = 0;
    std::string refusal; /* what the dialog said, or why it could not be driven */
};

std::string OneLine(const char *text)
{
    // A CR LF pair becomes two spaces. ExplainRefusal compares its text, double space included,
    // with what this returns, so squeezing blanks here would break that match.
    std::string s(text);
    for (char &c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

// The click toggles the box, so the present state is read first and the click is left out when it
// is already right.
bool SetByteCount(HWND dialog, bool wanted)
{
    PLAT_CONTROL_STATE state;
    if (!PlatDialogControlState(dialog, kByteCount, &state))
        return false;
    return (state.checked != 0) == wanted || PlatDialogClick(dialog, kByteCount);
}

/* Closes the dialog with Cancel, so that nothing is saved. */
void Abandon(HWND dialog, DriveResult *out)
{
    // The command's thread stays inside the table call while the dialog is open, so every way out
    // of Drive with an open dialog has to close it or the join would wait. Callers set the refusal
    // first, as this function leaves it alone.
    PlatDialogPressEscape(dialog);
    INT_PTR result = 0;
    // If the dialog does not close in time, finished stays false and the command reports from the
    // refusal.
    if (PlatDialogWaitClosed(dialog, kOpenWaitMs, &result)) {
        out->finished = true;
        out->result = result;
    }
}

void Drive(UINT templateId, const PortSetupRequest &request, DriveResult *out)
{
    // The wait is needed because this thread starts before the table call that opens the dialog.
    HWND dialog = PlatDialogWaitOpen(templateId, nullptr, kOpenWaitMs);
    if (dialog == nullptr) {
        out->refusal = "the port setup dialog did not open";
        return;
    }
    // Turns false at the first step that fails, and the steps after it are then skipped.
    bool typed = true;
    // The configure dialog is opened for a port named in the call, so there is no name to type.
    if (templateId == kAddDialog)
        typed = PlatDialogType(dialog, kPortName, request.name.c_str());
    if (typed && request.hasAddress)
        typed = PlatDialogType(dialog, kAddress, request.address.c_str());
    // Protocols 1 and 2 share one button and differ in the byte count box, which is set after the
    // button is chosen.
    if (typed && request.protocol == 1)
        typed = PlatDialogClick(dialog, kLpr) && SetByteCount(dialog, true);
    if (typed && request.protocol == 2)
        typed = PlatDialogClick(dialog, kLpr) && SetByteCount(dialog, false);
    if (typed && request.protocol == 3)
        typed = PlatDialogClick(dialog, kRaw);
    // Typed after the protocol button, so the field is filled with the new protocol already
    // selected.
    if (typed && request.hasRawPort)
        typed = PlatDialogType(dialog, kRawPort, request.rawPort.c_str());
    if (!typed) {
        out->refusal = request.hasRawPort && request.protocol != 3
                           ? "--raw-port applies to a raw port: add --raw"
                           : "the setup dialog did not take the input";
        Abandon(dialog, out);
        return;
    }
    // Has to be read before OK is pressed. Boxes are numbered from 0, so the old count is the
    // index of the first new one: with 2 boxes before, the refusal is box 2.
    int boxes = PlatMessageBoxCount();
    if (!PlatDialogClick(dialog, IDOK)) {
        out->refusal = "the port name and the address are both required";
        Abandon(dialog, out);
        return;
    }
    /* OK either saves and closes, shows a message, or starts the host
     * lookup (every control but Cancel disabled) that does one of those. */
    for (double waited = 0; waited < kLookupWaitSeconds; waited += 0.1) {
        INT_PTR result = 0;
        // This wait paces the loop: 60 seconds in steps of 0.1 make about 600 rounds, and the time
        // spent in the sync below is not counted.
        if (PlatDialogWaitClosed(dialog, 100, &result)) {
            out->finished = true;
            out->result = result;
            return;
        }
        if (PlatMessageBoxCount() > boxes) {
            PLAT_MESSAGE_BOX box;
            PlatMessageBoxGet(boxes, &box);
            out->refusal = OneLine(box.text);
            Abandon(dialog, out);
            return;
        }
        PlatDialogSync(dialog, 1000);
        PLAT_CONTROL_STATE ok;
        // A running lookup keeps OK disabled, so an enabled OK in a dialog still open means that
        // the press ended without one. The box count is read again because a message may have come
        // up since the test above.
        if (PlatDialogIsOpen(dialog) && PlatDialogControlState(dialog, IDOK, &ok) && ok.enabled &&
            PlatMessageBoxCount() == boxes) {
            out->refusal = "the spooler's list of ports could not be read, so the name "
                           "could not be checked";
            Abandon(dialog, out);
            return;
        }
    }
    out->refusal = "the host lookup did not finish within a minute";
    Abandon(dialog, out);
}

const char kAddressSigns[] = "!#$@%&'()-.^_{}~"; /* besides letters and digits */

/* The first character of `text` that the address rules refuse, or 0. */
unsigned char RefusedAddressChar(const std::string &text)
{
    // Taken as unsigned so that bytes from 0x80 up do not turn negative, which would defeat the
    // comparison with 0xC0.
    for (unsigned char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0;
        bool digit = c >= '0' && c <= '9';
        // strchr also finds the terminator, so a zero byte is not reported, and a return value of
        // 0 can only mean that nothing was refused.
        if (!letter && !digit && std::strchr(kAddressSigns, c) == nullptr)
            return c;
    }
    return 0;
}

std::string Shown(unsigned char c)
{
    if (c == ' ')
        return "a space";
    // Named in words, since the raw byte would be invisible or disturb the terminal.
    if (c < 0x20 || c == 0x7F)
        return "control characters";
    return std::string("'") + (char)c + "'";
}

/* Which field and which rule the dialog's refusal was about, worked out
 * from what was typed: the dialog's own message names neither. */
std::string ExplainRefusal(const PortSetupRequest &request, bool adding,
                           const std::string &refusal)
{
    if (refusal == "Input error.  Please input again.") {
        // The name was typed only into the add dialog, so only there can it be the cause. It is
        // checked before the address, and the first rule that fits is the one reported.
        if (adding) {
            for (unsigned char c : request.name) {
                if (c == '\\')
                    return "NAME: a port name may not contain '\\'";
                if (c < 0x20)
                    return "NAME: a port name may not contain control characters";
            }
        }
        if (request.hasAddress) {
            std::string host = request.address, queue;
            // The first colon splits. "lab:q:1" gives host "lab" and queue "q:1", and the queue is
            // then refused for its second colon.
            size_t colon = host.find(':');
            if (colon != std::string::npos) {
                queue = host.substr(colon + 1);
                host = host.substr(0, colon);
            }
            if (host.empty())
                return "--address: a host name is needed before the ':'";
            // 0 counts as false, so the branch is taken just when a character was found, and c is
            // then ready for the message.
            if (unsigned char c = RefusedAddressChar(host))
                return "--address: a host name may not contain " + Shown(c) +
                       "; only letters, digits and " + kAddressSigns + " are allowed";
            if (unsigned char c = RefusedAddressChar(queue))
                return "--address: a queue name may not contain " + Shown(c) +
                       "; only letters, digits and " + kAddressSigns + " are allowed";
        }
    }
    // Matched by a part of the message, so the wording around it may vary.
    if (refusal.find("could not be found") != std::string::npos ||
        refusal.find("not available") != std::string::npos)
        return "--address: the host name does not resolve";
    return "";
}

/* The refusal, with the field and rule after the dialog's text. */
std::string Refusal(const PortSetupRequest &request, bool adding, const std::string &refusal)
{
    // An empty reason leaves the dialog's text on its own; otherwise the reason follows it in
    // brackets.
    std::string why = ExplainRefusal(request, adding, refusal);
    return why.empty() ? refusal : refusal + " (" + why + ")";
}

/* Refuses what the dialog's fields would silently cut. */
bool CheckLengths(const PortSetupRequest &request, bool adding)
{
    // Config looks the name up and does not type it, so its length matters only for add.
    if (adding && request.name.size() > kPortNameLimit) {
        Complain("a port name has at most 40 characters");
        return false;
    }
    if (request.address.size() > kAddressLimit) {
        Complain("an address has at most 128 characters");
        return false;
    }
    if (request.rawPort.size() > kRawPortLimit) {
        Complain("a raw port number has at most 5 digits");
        return false;
    }
    return true;
}

} // namespace

/* The queue an LPD port's jobs name: its own, or the port's name. */
static std::string UsedQueue(const PortInfo &info) { return info.queue.empty() ? info.name : info.queue; }

int AddPortCommand(Host &host, const PortSetupRequest &request)
{
    if (!CheckLengths(request, true))
        return EXIT_USAGE;
    HWND owner = PlatCreateWindow("ovnbr", "ovnbr");
    DriveResult driven;
    // Has to start before the table call, which does not return until the dialog is gone.
    // std::cref avoids a copy; request and driven both outlive the thread because it is joined
    // below.
    std::thread driver(Drive, kAddDialog, std::cref(request), &driven);
    // The table wants a writable character buffer, so the constant is copied into a string first.
    std::string monitor = kMonitorName;
    // Cleared so that a nonzero value afterwards comes from this call. It is read back at once,
    // before the join and DestroyWindow can change it.
    SetLastError(0);
    BOOL added = host.table.pfnAddPort(nullptr, owner, &monitor[0]);
    DWORD error = GetLastError(); /* set only when the store refused the port */
    // driven is complete from here on. Leaving the function without a join would end the program,
    // as std::thread requires.
    driver.join();
    DestroyWindow(owner);
    if (added) {
        /* An LPD port given no queue sends to a queue named after the port,
         * which a server may not have: say which queue its jobs go to. */
        PortInfo info;
        // Reads the port back, so the message shows what was stored and not what was typed. If
        // that fails, the last branch still reports success, because the port was added.
        if (FindPort(host, request.name, &info) && info.protocol != 3)
            std::printf("added port '%s': LPD jobs go to queue '%s' on %s%s\n",
                        request.name.c_str(), UsedQueue(info).c_str(), info.address.c_str(),
                        info.queue.empty() ? " (the port's name: no queue was given)" : "");
        else if (FindPort(host, request.name, &info))
            std::printf("added port '%s': raw jobs go to %s, TCP port %u\n",
                        request.name.c_str(), info.address.c_str(), (unsigned)info.rawPort);
        else
            std::printf("added port '%s'\n", request.name.c_str());
        return EXIT_OK;
    }
    // The dialog's own refusal comes first, then the store's error; with neither, the dialog was
    // closed without saving.
    Complain("port '" + request.name + "' not added: " +
             (!driven.refusal.empty() ? Refusal(request, true, driven.refusal)
              : error != 0 ? "the registry could not store it (error " + std::to_string(error) + ")"
                           : std::string("the setup was cancelled")));
    return EXIT_FAILED;
}

int ConfigurePortCommand(Host &host, const PortSetupRequest &request)
{
    PortInfo existing;
    // Looked up before any dialog is opened, and needed below for the protocol the port has now.
    if (!FindPort(host, request.name, &existing)) {
        Complain("there is no port named '" + request.name + "' (see 'ovnbr port list')");
        return EXIT_FAILED;
    }
    if (!CheckLengths(request, false))
        return EXIT_USAGE;
    // With --raw this passes. Without a protocol option it passes just for a port that is raw
    // already. With --lpr or --lpr-stream it is refused, even if the port is raw now.
    if (request.hasRawPort && request.protocol != 3 &&
        (existing.protocol != 3 || request.protocol != 0)) {
        Complain("--raw-port applies to a raw port: port '" + existing.name + "' is not one; "
                 "add --raw");
        return EXIT_USAGE;
    }
    HWND owner = PlatCreateWindow("ovnbr", "ovnbr");
    DriveResult driven;
    std::thread driver(Drive, kConfigureDialog, std::cref(request), &driven);
    std::string name = existing.name;
    BOOL stored = host.table.pfnConfigurePort(nullptr, owner, &name[0]);
    DWORD error = GetLastError();
    driver.join();
    DestroyWindow(owner);
    /* ConfigurePort fails when the dialog could not be shown or the store
     * refused the settings (the old ones are then kept); that the user
     * saved them, the dialog's result says. */
    if (!stored) {
        // A dialog that was seen to close means that the storing failed; otherwise the dialog was
        // not shown.
        Complain("port '" + existing.name + "' not changed: " +
                 (driven.finished ? "the registry could not store it"
                                  : "the setup dialog could not be shown") +
                 " (error " + std::to_string(error) + ")");
        return EXIT_FAILED;
    }
    // A successful call is not enough, since it also succeeds when the dialog was cancelled.
    // Result 1 is what tells that the settings were saved.
    if (driven.finished && driven.result == 1) {
        std::printf("configured port '%s'\n", existing.name.c_str());
        return EXIT_OK;
    }
    Complain("port '" + existing.name + "' not changed: " +
             (driven.refusal.empty() ? std::string("the setup was cancelled")
                                     : Refusal(request, false, driven.refusal)));
    return EXIT_FAILED;
}

int DeletePortCommand(Host &host, const std::string &name)
{
    std::string port = name;
    // After a failed call an error still at 0 is read below as "no such port", so an older value
    // must not remain.
    SetLastError(0);
    if (host.table.pfnDeletePort(nullptr, nullptr, &port[0])) {
        std::printf("deleted port '%s'\n", name.c_str());
        return EXIT_OK;
    }
    DWORD error = GetLastError();
    // Access denied has two causes here. Asking for the job list without a buffer tells them
    // apart: a negative answer means that the queue itself could not be read.
    if (error == ERROR_ACCESS_DENIED && PlatSpoolerListJobs(nullptr, 0) < 0)
        Complain("port '" + name + "' not deleted: cannot read the machine's queue: " +
                 PlatLastDiagnostic());
    else if (error == ERROR_ACCESS_DENIED)
        Complain("port '" + name + "' not deleted: a printer still has jobs queued ('ovnbr "
                 "jobs' lists them); wait until they are printed or cancel them");
    else if (error != 0)
        Complain("port '" + name + "' not deleted (error " + std::to_string(error) + ")");
    else
        Complain("there is no port named '" + name + "' (see 'ovnbr port list')");
    return EXIT_FAILED;
}

namespace {

// The same numbers as PortSetupRequest::protocol. A stored value outside 1 to 3 is shown as
// "unknown" and does not stop the list.
const char *ProtocolName(DWORD protocol)
{
    switch (protocol) {
    case 1: return "lpr";
    case 2: return "lpr-stream";
    case 3: return "raw";
    default: return "unknown";
    }
}

} // namespace

std::string JsonText(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up are copied as they are; as negative numbers they would
    // pass the test for control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}


int ListPortsCommand(Host &host, bool json)
{
    std::vector<PortInfo> ports = ListPorts(host);
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < ports.size(); i++) {
            const PortInfo &p = ports[i];
            // The comma is printed before each entry but the first, so none trails after the last.
            std::printf("%s\n  {\"name\": %s, \"address\": %s, \"queue\": %s, \"protocol\": \"%s\"",
                        i ? "," : "", JsonText(p.name).c_str(), JsonText(p.address).c_str(),
                        JsonText(p.queue).c_str(), ProtocolName(p.protocol));
            // A reader has to go by "protocol": raw ports carry raw_port, the others queue_used.
            if (p.protocol == 3)
                std::printf(", \"raw_port\": %u", (unsigned)p.rawPort);
            else
                std::printf(", \"queue_used\": %s", JsonText(UsedQueue(p)).c_str());
            std::printf("}");
        }
        // With no ports the output is "[]" on one line, still a valid array.
        std::printf("%s]\n", ports.empty() ? "" : "\n");
        return EXIT_OK;
    }
    // Comes after the JSON branch has returned, so this sentence cannot end up in JSON output.
    if (ports.empty()) {
        std::printf("no ports (add one with 'ovnbr port add NAME --address HOST')\n");
        return EXIT_OK;
    }
    std::printf("%-20s %-28s %-12s %-10s %s\n", "PORT", "ADDRESS", "QUEUE", "PROTOCOL",
                "RAW PORT");
    bool anyNamed = false;
    for (const PortInfo &p : ports) {
        /* The queue a job names; one taken from the port's name is marked. */
        std::string queue = p.protocol == 3      ? "-"
                            : p.queue.empty() ? UsedQueue(p) + "*"
                                              : p.queue;
        // The widths are minimums: a longer name or address is printed whole and pushes the
        // columns after it to the right.
        std::printf("%-20s %-28s %-12s %-10s %s\n", p.name.c_str(), p.address.c_str(),
                    queue.c_str(), ProtocolName(p.protocol),
                    p.protocol == 3 ? std::to_string(p.rawPort).c_str() : "-");
        // Matches the condition for the star above, so the footnote appears exactly when a star
        // was printed.
        anyNamed = anyNamed || (p.protocol != 3 && p.queue.empty());
    }
    if (anyNamed)
        std::printf("* no queue was given: the port's name is used (--address HOST:QUEUE sets one)\n");
    return EXIT_OK;
}
