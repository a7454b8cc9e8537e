/*
 * The networks a server takes connections from: IPv4 "A.B.C.D/N", IPv6
 * "X:X::X/N", or a single address of either.
 */
#ifndef OVNBR_SERVER_ALLOW_H
#define OVNBR_SERVER_ALLOW_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct AllowedNetwork {
    bool v6 = false;
    uint32_t address = 0; /* IPv4: host order, masked */
    uint32_t mask = 0;
    unsigned char address6[16] = {}; /* IPv6: masked */
    int bits6 = 0;
};

/* False when `text` is not an IPv4 or IPv6 network.  `hostBits`, when
 * given, says whether the address had bits set past the prefix (masked
 * off). */
bool ParseNetwork(const std::string &text, AllowedNetwork *network, bool *hostBits = nullptr);
/* "A.B.C.D/N" or "X:X::X/N". */
std::string NetworkText(const AllowedNetwork &network);
/* Whether IPv4 `address` (host order) lies in one of `networks`. */
bool NetworkAllows(const std::vector<AllowedNetwork> &networks, uint32_t address);
/* Whether a peer's address (IPv4, or IPv6: one that maps an IPv4 address
 * counts as that address) lies in one of `networks`; `text` gets it as text. */
bool PeerAllowed(const std::vector<AllowedNetwork> &networks, const sockaddr *peer,
                 std::string *text);

#endif
