// Bytes that a client or the card sent, written into a log that takes each line as an entry (the
// systemd journal, the Windows service host's log): none of them may start or end a line there, nor
// make one unreadable. Printable ASCII stays as it is, but for the backslash, which is doubled; a line
// feed, a carriage return and a tab are written as \n, \r and \t; every other byte (the other control
// bytes, DEL, and bytes of 0x80 and above) as \x and two lower-case hex digits, 0x1b as \x1b. So a byte
// takes at most four characters, and the text reads back to the bytes unchanged.
#pragma once

#include <cstddef>

#include "gateway/request_assembly.h"

namespace gateway {

constexpr std::size_t kMostCharactersPerByte = 4;
// Room for the longest text that is echoed, a whole request, escaped, and the zero byte behind.
constexpr std::size_t kLogTextCapacity = kMaxRequestLength * kMostCharactersPerByte + 1;

// `text`, up to its first zero byte and at most kMaxRequestLength bytes of it, escaped into `logText`.
void EscapeForLog(const char* text, char (&logText)[kLogTextCapacity]);

}  // namespace gateway
