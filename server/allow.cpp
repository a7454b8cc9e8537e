/*
 * The networks a server takes connections from (see allow.h).
 */
#include "server/allow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

bool InNetwork6(const AllowedNetwork &n, const unsigned char address[16])
{
    int bits = n.bits6;
    for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : (unsigned char)(0xff << (8 - bits));
        if ((address[i] & mask) != n.address6[i])
            return false;
    }
    return true;
}

} // namespace

bool ParseNetwork(const std::string &text, AllowedNetwork *network, bool *hostBits)
{
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    bool v6 = address.find(':') != std::string::npos;
    int most = v6 ? 128 : 32, bits = most;
    if (slash != std::string::npos) {
        std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 3 ||
            length.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::atoi(length.c_str());
        if (bits > most)
            return false;
    }
    AllowedNetwork parsed;
    parsed.v6 = v6;
    bool masked = false;
    if (v6) {
        in6_addr a;
        if (inet_pton(AF_INET6, address.c_str(), &a) != 1)
            return false;
        parsed.bits6 = bits;
        for (int i = 0; i < 16; i++) {
            int left = bits - 8 * i;
            unsigned char mask =
                left >= 8 ? 0xff : left <= 0 ? 0 : (unsigned char)(0xff << (8 - left));
            parsed.address6[i] = a.s6_addr[i] & mask;
            masked = masked || parsed.address6[i] != a.s6_addr[i];
        }
    } else {
        in_addr a;
        if (inet_pton(AF_INET, address.c_str(), &a) != 1)
            return false;
        parsed.mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        parsed.address = ntohl(a.s_addr) & parsed.mask;
        masked = parsed.address != ntohl(a.s_addr);
    }
    *network = parsed;
    if (hostBits != nullptr)
        *hostBits = masked;
    return true;
}

std::string NetworkText(const AllowedNetwork &network)
{
    char text[INET6_ADDRSTRLEN] = "?";
    int bits = 0;
    if (network.v6) {
        in6_addr address;
        std::memcpy(address.s6_addr, network.address6, 16);
        inet_ntop(AF_INET6, &address, text, sizeof text);
        bits = network.bits6;
    } else {
        in_addr address;
        address.s_addr = htonl(network.address);
        inet_ntop(AF_INET, &address, text, sizeof text);
        for (uint32_t mask = network.mask; mask != 0; mask <<= 1)
            bits++;
    }
    return std::string(text) + "/" + std::to_string(bits);
}

bool NetworkAllows(const std::vector<AllowedNetwork> &networks, uint32_t address)
{
    for (const AllowedNetwork &n : networks)
        if (!n.v6 && (address & n.mask) == n.address)
            return true;
    return false;
}

bool PeerAllowed(const std::vector<AllowedNetwork> &networks, const sockaddr *peer,
                 std::string *text)
{
    char buffer[INET6_ADDRSTRLEN] = "?";
    if (peer->sa_family == AF_INET6) {
        const in6_addr &a = ((const sockaddr_in6 *)peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr v4;
            std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
            *text = buffer;
            return NetworkAllows(networks, ntohl(v4.s_addr));
        }
        inet_ntop(AF_INET6, &a, buffer, sizeof buffer);
        *text = buffer;
        for (const AllowedNetwork &n : networks)
            if (n.v6 && InNetwork6(n, a.s6_addr))
                return true;
        return false;
    }
    if (peer->sa_family != AF_INET) {
        *text = buffer;
        return false;
    }
    const in_addr &a = ((const sockaddr_in *)peer)->sin_addr;
    inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    *text = buffer;
    return NetworkAllows(networks, ntohl(a.s_addr));
}
