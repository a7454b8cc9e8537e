/*
 * Text from an LPD control file as IPP takes it: UTF-8, at most a given
 * number of bytes.  Windows 95/98/Me write the J, N and P lines in their
 * ANSI code page, Windows-1252 on Western systems; CUPS turns a job name
 * or user that is not UTF-8 into "Untitled" or "anonymous", so such text
 * is read as Windows-1252 instead.  Text that already is UTF-8 is kept.
 * Control characters, which make CUPS drop the whole name too, and the
 * marks that override the text's direction are replaced.
 */
#ifndef OVNBR_SERVER_IPP_TEXT_H
#define OVNBR_SERVER_IPP_TEXT_H

#include <cstddef>
#include <string>

/* IPP's names are at most 255 bytes. */
const size_t kIppNameMax = 255;

/* `text` as UTF-8 without controls or direction overrides (a blank becomes
 * a space, another one '?'), cut to at most `limit` bytes on a
 * character's boundary. */
std::string IppText(const std::string &text, size_t limit);

#endif
