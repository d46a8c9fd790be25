#include <gtest/gtest.h>

#include "wire_protocol.h"

TEST(IsHelpRequest, TakesExactlyTheEightTokens) {
    for (const char* token : {"-h", "-H", "-?", "/h", "/H", "/?", "help", "HELP"}) {
        EXPECT_TRUE(IsHelpRequest(token)) << token;
    }
    for (const char* other : {"", "h", "Help", "hELP", "-help", "--help", "/?x", " -h", "?", "2"}) {
        EXPECT_FALSE(IsHelpRequest(other)) << other;
    }
}
