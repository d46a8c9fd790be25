#include "common/port_number.h"

#include <cstring>

namespace port_number {

bool NamesComPort(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > kMaxLength || text[0] == '0' || std::strspn(text, "0123456789") != length) {
        return false;
    }
    unsigned number = 0;
    for (std::size_t i = 0; i < length; ++i) {
        number = 10 * number + static_cast<unsigned>(text[i] - '0');
    }
    return number <= kHighest;
}

}  // namespace port_number
