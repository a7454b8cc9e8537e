/*
 * `ovnbr gateway`: LPD and raw jobs into CUPS queues, so that a PC whose
 * port prints to this machine prints on any printer CUPS reaches.
 */
#ifndef OVNBR_CLI_GATEWAY_H
#define OVNBR_CLI_GATEWAY_H

#include <string>
#include <vector>

/* The command's help text (usage and options). */
const char *GatewayHelp();

/* The words after "gateway". */
int GatewayCommand(const std::vector<std::string> &words);

#endif
