#include "cli/registry_io.h"
int RegistryCommand(const std::vector<std::string> &, const std::string &) { return 2; }
