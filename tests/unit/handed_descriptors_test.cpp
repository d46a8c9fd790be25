// The hand-over of sd_listen_fds(3) as the gateway reads it: descriptors are taken only when LISTEN_PID
// names this very process and LISTEN_FDS is a whole count; anything else is no hand-over at all.
#include "platform/backend/handed_descriptors.h"

#include <gtest/gtest.h>

namespace {

constexpr long kOwnProcess = 4242;

struct Variables {
    const char* listenPid;
    const char* listenFds;
    int count;
};

TEST(HandedCount, OnlyWholeValuesForThisProcessPassDescriptors) {
    const Variables cases[] = {
        {"4242", "1", 1},
        {"4242", "2", 2},
        {"4242", "64", 64},
        {"4242", "0", 0},
        {nullptr, nullptr, 0},
        {nullptr, "1", 0},
        {"4242", nullptr, 0},
        // Meant for another process: the service manager's parent of this one, say.
        {"4241", "1", 0},
        {"42420", "1", 0},
        {"1", "1", 0},
        {"", "1", 0},
        {"4242x", "1", 0},
        {"4242", "", 0},
        {"4242", "1x", 0},
        {"4242", "-1", 0},
        {"4242", "65", 0},
        {"4242", "99999999999999999999", 0},
    };
    for (const Variables& variables : cases) {
        SCOPED_TRACE(testing::Message()
                     << "LISTEN_PID=" << (variables.listenPid ? variables.listenPid : "(unset)")
                     << " LISTEN_FDS=" << (variables.listenFds ? variables.listenFds : "(unset)"));
        EXPECT_EQ(lifecycle::backend::HandedCount(variables.listenPid, variables.listenFds, kOwnProcess),
                  variables.count);
    }
}

}  // namespace
