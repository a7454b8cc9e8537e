/*
 * The networks a server takes connections from (see allow.h).
 */
#include "server/allow.h"

#include <arpa/inet.h>

#include <cstdlib>

bool ParseNetwork(const std::string &text, AllowedNetwork *network, bool *hostBits)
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
    if (hostBits != nullptr)
        *hostBits = network->address != ntohl(parsed.s_addr);
    return true;
}

std::string NetworkText(const AllowedNetwork &network)
{
    in_addr address;
    address.s_addr = htonl(network.address);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    int bits = 0;
    for (uint32_t mask = network.mask; mask != 0; mask <<= 1)
        bits++;
    return std::string(text) + "/" + std::to_string(bits);
}

bool NetworkAllows(const std::vector<AllowedNetwork> &networks, uint32_t address)
{
    for (const AllowedNetwork &n : networks)
        if ((address & n.mask) == n.address)
            return true;
    return false;
}
