// The address steps that both socket backends share: taking the first address out of the host entry
// that the resolver returned, and filling a server's address from it. Seen by the backends only.
#pragma once

#include <algorithm>
#include <cstring>

#include "platform/sockets.h"

namespace net {

// False when there is no entry, it holds no address, or the address does not fit.
template <typename HostEntry>
bool TakeFirstAddress(const HostEntry* entry, HostAddress* address) {
    if (entry == nullptr || entry->h_addr_list[0] == nullptr ||
        entry->h_length > static_cast<int>(sizeof address->bytes)) {
        return false;
    }
    address->family = entry->h_addrtype;
    address->length = entry->h_length;
    std::memcpy(address->bytes, entry->h_addr_list[0], static_cast<std::size_t>(entry->h_length));
    return true;
}

// The family and the first address as the host entry gave them, the port as the services entry did.
template <typename InternetAddress>
void FillServerAddress(const HostAddress& address, ServicePort port, InternetAddress* server) {
    *server = {};
    server->sin_family = static_cast<decltype(server->sin_family)>(address.family);
    server->sin_port = port;
    std::memcpy(&server->sin_addr, address.bytes,
                std::min(static_cast<std::size_t>(address.length), sizeof server->sin_addr));
}

}  // namespace net
