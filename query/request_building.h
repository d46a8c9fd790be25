// The one request Tevquery sends: the whole flag argument, the whole command argument and a carriage
// return, as long as the gateway can relay it.
#pragma once

#include <cstddef>

// Flag and command together; with the carriage return at most 512 bytes on the wire.
constexpr std::size_t kMaxFlagAndCommand = 511;
constexpr std::size_t kRequestCapacity = kMaxFlagAndCommand + 2;

// The request's length without its terminator, or 0 when flag and command are too long to relay.
std::size_t BuildRequest(const char* flag, const char* command, char (&request)[kRequestCapacity]);
