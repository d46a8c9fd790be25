/*
 * Holds IsHelpRequest to an exact match: mixed case, a doubled dash, a leading space or trailing
 * text each make it answer false.
 */
#include "common/help_request.h"

#include <gtest/gtest.h>

using command_line::IsHelpRequest;

TEST(IsHelpRequest, TakesExactlyTheEightTokens) {
    for (const char* token : {"-h", "-H", "-?", "/h", "/H", "/?", "help", "HELP"}) {
        EXPECT_TRUE(IsHelpRequest(token)) << token;
    }
    for (const char* other : {"", "h", "Help", "hELP", "-help", "--help", "/?x", " -h", "?", "2"}) {
        EXPECT_FALSE(IsHelpRequest(other)) << other;
    }
}
