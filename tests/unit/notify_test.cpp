// The gateway's word to systemd: who counts as a service manager, and a READY=1 that is not lost.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lifecycle.h"

namespace {

// NOTIFY_SOCKET for one test, unset again however the test ends.
struct NotifySocketSetting {
    ~NotifySocketSetting() {
        unsetenv("NOTIFY_SOCKET");
    }
};

// A notify socket of the test's own, in a folder of its own that NOTIFY_SOCKET names; it exists once
// Bind() has made it, so that a notice before is dropped. Removed however the test ends.
struct TestNotifySocket {
    TestNotifySocket() {
        if (mkdtemp(folder) != nullptr) {
            path = std::string(folder) + "/notify";
            setenv("NOTIFY_SOCKET", path.c_str(), 1);
        }
    }
    ~TestNotifySocket() {
        if (descriptor >= 0) {
            close(descriptor);
        }
        unlink(path.c_str());
        rmdir(folder);
    }
    bool Bind() {
        descriptor = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return !path.empty() && descriptor >= 0 &&
               bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    char folder[32] = "/tmp/tev-notify-XXXXXX";
    std::string path;
    int descriptor = -1;
    const NotifySocketSetting setting;
};

TEST(Notify, OnlyANamedNotifySocketIsAServiceManager) {
    const struct {
        const char* value;
        bool underServiceManager;
    } cases[] = {{nullptr, false}, {"", false}, {"/run/systemd/notify", true}, {"@notify", true}};
    const NotifySocketSetting setting;
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("NOTIFY_SOCKET");
        } else {
            setenv("NOTIFY_SOCKET", c.value, 1);
        }
        EXPECT_EQ(lifecycle::UnderServiceManager(), c.underServiceManager) << (c.value ? c.value : "unset");
        EXPECT_EQ(lifecycle::StatusLineShown(), c.underServiceManager) << (c.value ? c.value : "unset");
    }
}

// The next datagram on `notifier`, or "" when none comes within a second.
std::string NextNotice(int notifier) {
    timeval limit{1, 0};
    setsockopt(notifier, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char notice[1024];
    const ssize_t length = recv(notifier, notice, sizeof notice, 0);
    return length > 0 ? std::string(notice, static_cast<std::size_t>(length)) : std::string();
}

TEST(Notify, ReadyGoesWithTheNextNoticeUntilOneHasCarriedIt) {
    TestNotifySocket notify;
    // No socket there yet: the notice that would carry READY=1 is dropped.
    lifecycle::NotifyState(lifecycle::GatewayState::kWithoutCard, "first");

    ASSERT_TRUE(notify.Bind());
    const int notifier = notify.descriptor;

    lifecycle::NotifyState(lifecycle::GatewayState::kServing, "second");
    EXPECT_EQ(NextNotice(notifier), "READY=1\nSTATUS=second");
    lifecycle::NotifyState(lifecycle::GatewayState::kServing, "third");
    EXPECT_EQ(NextNotice(notifier), "STATUS=third");
    lifecycle::NotifyState(lifecycle::GatewayState::kStopping, "fourth");
    EXPECT_EQ(NextNotice(notifier), "STOPPING=1\nSTATUS=fourth");
}

// The notices that have come to `notifier` by now, each followed by "|".
std::string NoticesSoFar(int notifier) {
    std::string notices;
    char notice[1024];
    for (ssize_t length; (length = recv(notifier, notice, sizeof notice, MSG_DONTWAIT)) > 0;) {
        notices.append(notice, static_cast<std::size_t>(length)).append("|");
    }
    return notices;
}

// The stop's notice held during an exchange: the signal sends it at once, and only it; taken back, the
// signal sends nothing; held after the stop came, it goes at once. A run has one stop: each case is a
// process of its own, which ends with 0 when the notices were as expected.
TEST(NotifyDeathTest, AHeldStopNoticeGoesWithTheStopOnly) {
    TestNotifySocket notify;
    ASSERT_TRUE(notify.Bind());
    const int notifier = notify.descriptor;
    const auto expect = [notifier](const std::string& expected) {
        const std::string notices = NoticesSoFar(notifier);
        if (notices != expected) {
            std::fprintf(stderr, "notices: %s\n", notices.c_str());
            std::_Exit(1);
        }
    };
    EXPECT_EXIT(
        {
            lifecycle::WatchForStop();
            lifecycle::HoldStopNotice("stopping during the exchange");
            expect("");
            std::raise(SIGTERM);
            expect("STOPPING=1\nSTATUS=stopping during the exchange|");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            lifecycle::WatchForStop();
            lifecycle::HoldStopNotice("an exchange that is over");
            lifecycle::ReleaseStopNotice();
            std::raise(SIGTERM);
            expect("");
            lifecycle::HoldStopNotice("an exchange that began after the stop");
            expect("STOPPING=1\nSTATUS=an exchange that began after the stop|");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
