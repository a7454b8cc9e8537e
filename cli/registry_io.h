/*
 * `ovnbr registry export|import`: the monitor's key (ports and settings) as
 * a registry editor file that moves between Windows and ovnbr.
 */
#ifndef OVNBR_CLI_REGISTRY_IO_H
#define OVNBR_CLI_REGISTRY_IO_H

#include <string>
#include <vector>

/* The words after "registry". */
int RegistryCommand(const std::vector<std::string> &words, const std::string &root);

#endif
