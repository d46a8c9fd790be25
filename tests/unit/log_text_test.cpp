/*
 * Compares the log form of given bytes with the text expected for them. A backslash is itself
 * doubled, so a typed backslash and n stay distinct from a line feed, which is what lets a log
 * line be read back to its bytes.
 */
#include "gateway/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Escaped(const std::string& text) {
    // The next call overwrites this buffer, so the result is returned as a copy.
    static char logText[gateway::kLogTextCapacity];
    gateway::EscapeForLog(text.c_str(), logText);
    return logText;
}

TEST(EscapeForLog, WritesEveryByteThatIsNotPrintableAsciiVisibly) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"yre\r", "yre\\r"},
        {"", ""},
        {" ~az09 <0>", " ~az09 <0>"},
        {"a\nb\r\n\tc", "a\\nb\\r\\n\\tc"},
        {"\\n is not a line feed\\", "\\\\n is not a line feed\\\\"},
        {"\x1b[2J\x01\x1f\x7f", "\\x1b[2J\\x01\\x1f\\x7f"},
        {"\x80\xc3\xa9\xff", "\\x80\\xc3\\xa9\\xff"},
        {"nX\n<0>accept error: error code is 24\r", "nX\\n<0>accept error: error code is 24\\r"},
        // The text ends at its first zero byte, as the request's does.
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Escaped(each.bytes), each.text) << each.text;
    }
}

// The worst case for the buffer: each byte grows to four characters, so it needs four times
// kMaxRequestLength and one more for the closing zero.
TEST(EscapeForLog, HasRoomForAWholeRequestOfBytesThatTakeFourCharacters) {
    const std::string request(gateway::kMaxRequestLength, '\x1b');
    std::string expected;
    for (int i = 0; i < gateway::kMaxRequestLength; ++i) {
        expected += "\\x1b";
    }
    EXPECT_EQ(Escaped(request), expected);
    // Bytes beyond a request's length are not taken.
    EXPECT_EQ(Escaped(request + "more"), expected);
}

}  // namespace
