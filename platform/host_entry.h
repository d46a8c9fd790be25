// The one step of host-name resolution that both socket layers share: taking the first address out of
// the host entry that the resolver returned.
#pragma once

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

}  // namespace net
