/*
 * The networks a server takes connections from: IPv4 "A.B.C.D/N" or a
 * single address.
 */
#ifndef OVNBR_SERVER_ALLOW_H
#define OVNBR_SERVER_ALLOW_H

#include <cstdint>
#include <string>
#include <vector>

struct AllowedNetwork {
    uint32_t address = 0; /* host order, masked */
    uint32_t mask = 0;
};

/* False when `text` is not an IPv4 network.  `hostBits`, when given, says
 * whether the address had bits set past the prefix (masked off). */
bool ParseNetwork(const std::string &text, AllowedNetwork *network, bool *hostBits = nullptr);
/* "A.B.C.D/N". */
std::string NetworkText(const AllowedNetwork &network);
/* Whether `address` (host order) lies in one of `networks`. */
bool NetworkAllows(const std::vector<AllowedNetwork> &networks, uint32_t address);

#endif
