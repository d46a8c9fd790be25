/*
 * Looks the whole argument up in a fixed table, so "Help" or "-help" matches nothing.
 */
#include "common/help_request.h"

#include <string_view>

namespace command_line {
namespace {
constexpr std::string_view kHelpTokens[] = {"-h", "-H", "-?", "/h", "/H", "/?", "help", "HELP"};
}

bool IsHelpRequest(const char* argument) {
    // Measures up to the zero byte, so the argument must not be null.
    const std::string_view text(argument);
    for (std::string_view token : kHelpTokens) {
        if (text == token) {
            return true;
        }
    }
    return false;
}

}  // namespace command_line
