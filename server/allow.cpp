/*
 * The networks a server takes connections from (see allow.h).
 */
#include "server/allow.h"

#include <arpa/inet.h>

#include <cstdlib>

bool ParseNetwork(const std::string &text, AllowedNetwork *network)
{
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) {
        std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 2 ||
            length.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::atoi(length.c_str());
        if (bits > 32)
            return false;
    }
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return false;
    network->mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    network->address = ntohl(parsed.s_addr) & network->mask;
    return true;
}

bool NetworkAllows(const std::vector<AllowedNetwork> &networks, uint32_t address)
{
    for (const AllowedNetwork &n : networks)
        if ((address & n.mask) == n.address)
            return true;
    return false;
}
