/*
 * The rules a port name and a printer address must follow before the setup
 * dialog saves them.
 *
 *   IsPortNameTextAllowed    characters of a new port name
 *   CheckPortNameClash       a new name against every port the spooler has
 *   SplitAddress             address field -> host part, LPD queue name
 *   IsAddressTextAllowed     characters of a host part or queue name
 *   IsDottedAddress          whether a host part is a dotted IPv4 address
 *   NormalizeDottedAddress   a dotted address with every part in decimal
 *
 * None of them shows anything; the dialog turns their results into messages.
 */
#ifndef OVNBR_UI_RULES_H
#define OVNBR_UI_RULES_H

#include "platform/types.h"

/* Besides letters and digits, the only characters of a host part or a
 * queue name.  The blank, the colon, slashes and control characters are
 * not among them, so nothing typed can add to an LPD command line. */
#define ADDRESS_SIGNS "!#$@%&'()-.^_{}~"

/* Results of CheckPortNameClash. */
#define PORT_CLASH_NONE 0    /* no port of the spooler matches */
#define PORT_CLASH_SAME 1    /* a port of that name (or the spooler gave no list) */
#define PORT_CLASH_OVERLAP 2 /* one name is the beginning of the other */

#define RULES_TEXT_SIZE 256 /* the buffers SplitAddress fills */

/* TRUE when `name` holds no backslash outside a double-byte character and
 * no control character (it may become an LPD queue name on the wire). */
BOOL IsPortNameTextAllowed(LPCSTR name);

/* Compares `name` with the ports of the spooler's EnumPortsA, from
 * "SPOOLSS.DLL".  *error is 0, or the platform's error when the library or
 * its EnumPortsA could not be loaded (the result is then PORT_CLASH_NONE). */
int CheckPortNameClash(LPCSTR serverName, LPCSTR name, DWORD *error);

/* Frees the spooler library that CheckPortNameClash keeps loaded once it
 * has it, so that the next check loads it again.  The monitor never calls
 * it; a host that starts the monitor's world afresh inside one process
 * (its tests) does. */
void ReleaseSpoolerLibrary(void);

/* Host part: the text before the first colon (all of it without one);
 * queue name: everything after that colon.  Both buffers hold
 * RULES_TEXT_SIZE bytes; longer parts are cut. */
void SplitAddress(LPCSTR text, LPSTR hostPart, LPSTR queueName);

/* TRUE when every character is a letter, a digit or one of ADDRESS_SIGNS;
 * an empty text passes. */
BOOL IsAddressTextAllowed(LPCSTR text);

/* TRUE for three single dots between non-empty parts that inet_addr
 * accepts (not 255.255.255.255, which it cannot tell from an error). */
BOOL IsDottedAddress(LPCSTR hostPart);

/* Rewrites `hostPart` in place with each of its first four parts read as
 * decimal (a part longer than three characters by its last three) and
 * written without leading zeros; TRUE when rewritten.  FALSE, text
 * unchanged, for a text shorter than 7 characters, with anything but digits
 * and dots, or with fewer than four non-empty parts.  The result is never
 * longer than the text. */
BOOL NormalizeDottedAddress(LPSTR hostPart);

#endif
