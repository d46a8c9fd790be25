/*
 * Joins flag and command without a separator and ends them with the request's end byte: "y" and
 * "re" give "yre" and that byte, length 4.
 */
#include "query/request_building.h"

#include <cstring>

#include "common/wire_protocol.h"

namespace query {

std::size_t BuildRequest(const char* flag, const char* command, char (&request)[kRequestCapacity]) {
    const std::size_t flagLength = std::strlen(flag);
    const std::size_t commandLength = std::strlen(command);
    // Tested before any copy; the capacity's two extra bytes hold the end byte and the zero.
    if (flagLength + commandLength > kMaxFlagAndCommand) {
        return 0;
    }
    std::memcpy(request, flag, flagLength);
    std::memcpy(request + flagLength, command, commandLength);
    request[flagLength + commandLength] = wire::kRequestEnd;
    request[flagLength + commandLength + 1] = '\0';
    return flagLength + commandLength + 1;
}

}  // namespace query
