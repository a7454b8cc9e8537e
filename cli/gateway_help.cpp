/*
 * The help of `ovnbr gateway`, one text for every build: a build without
 * libcups has the command too, to show it and say why it cannot serve.
 */
#include "cli/gateway.h"

static const char kGatewayHelp[] =
    "usage: ovnbr gateway [--config FILE] [--bind ADDRESS]... [--lpd-port N]\n"
    "                     [--raw PORT=QUEUE]... [--allow NETWORK]... [--queue LPD=CUPS]...\n"
    "                     [--pass-raw QUEUE]... [--check]\n"
    "Takes LPD jobs (counted and streamed) and raw jobs and submits each to a CUPS\n"
    "queue on the scheduler CUPS_SERVER or client.conf names.  An LPD job is\n"
    "acknowledged only once CUPS has all of it; a job CUPS refuses, or one for a\n"
    "stopped queue, is refused, so that the sender keeps it.\n"
    "  --config FILE      settings, one 'KEY VALUE' a line, keys as the options\n"
    "                     (default /etc/ovnbr/gateway.conf, if it exists)\n"
    "  --bind ADDRESS     an IPv4 or IPv6 address to listen on (repeatable;\n"
    "                     127.0.0.1); one this machine does not have yet is served\n"
    "                     once it is up\n"
    "  --lpd-port N       the LPD port (515; 0 for none)\n"
    "  --raw PORT=QUEUE   a raw (9100-style) port feeding one CUPS queue (repeatable)\n"
    "  --allow NETWORK    clients that may connect, A.B.C.D/N or X:X::X/N\n"
    "                     (repeatable; loopback)\n"
    "  --queue LPD=CUPS   the CUPS queue an LPD queue name means (else the same name)\n"
    "  --pass-raw QUEUE   a CUPS queue whose jobs go in raw (application/vnd.cups-raw),\n"
    "                     past its filters, for drivers that speak the printer's\n"
    "                     language (repeatable; others go in to be typed and filtered)\n"
    "  --check            serve nothing: ask CUPS about each queue these settings\n"
    "                     serve, say what the PC's port dialog takes, and exit 1\n"
    "                     when a queue would not print\n"
    "Options on the command line replace the file's settings of the same key.\n"
    "SIGHUP reads the settings again; jobs being taken go on to their end.  A\n"
    "reload that cannot listen keeps the settings in use and says why.\n";

const char *GatewayHelp() { return kGatewayHelp; }
