/*
 * Escapes byte by byte in one pass, into a buffer sized for the worst case.
 */
#include "gateway/log_text.h"

namespace gateway {

void EscapeForLog(const char* text, char (&logText)[kLogTextCapacity]) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::size_t written = 0;
    for (std::size_t i = 0; text[i] != '\0' && i < kMaxRequestLength; ++i) {
        // Unsigned, so that bytes from 0x80 up cannot turn negative and index before kHexDigits.
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // Tested before the printable range, which contains the backslash and would let it through
        // undoubled.
        if (byte == '\\') {
            logText[written++] = '\\';
            logText[written++] = '\\';
        } else if (byte >= 0x20 && byte < 0x7f) {
            logText[written++] = static_cast<char>(byte);
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            logText[written++] = '\\';
            logText[written++] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
        } else {
            logText[written++] = '\\';
            logText[written++] = 'x';
            // High half first: 0xe9 gives 'e', then '9'.
            logText[written++] = kHexDigits[byte >> 4];
            logText[written++] = kHexDigits[byte & 0x0f];
        }
    }
    logText[written] = '\0';
}

}  // namespace gateway
