// The one request Tevquery sends: the whole flag argument, the whole command argument and a carriage
// return, as long as the gateway can relay it.
#pragma once

#include <cstddef>

#include "common/wire_protocol.h"

namespace query {

// Flag and command together, as the card receives them: with the carriage return at most one byte more
// on the wire, and the zero byte behind.
constexpr std::size_t kMaxFlagAndCommand = wire::kMaxCommandLength;
constexpr std::size_t kRequestCapacity = kMaxFlagAndCommand + 2;

// The request's length without its terminator, or 0 when flag and command are too long to relay.
std::size_t BuildRequest(const char* flag, const char* command, char (&request)[kRequestCapacity]);

}  // namespace query
