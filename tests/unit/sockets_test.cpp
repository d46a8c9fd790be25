// The POSIX socket layer's Winsock meaning where the programs rely on it.
#include "platform/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace {

TEST(Sockets, CloseOfASocketNotHeldClosesNothing) {
    ASSERT_EQ(net::NetStartup(), 0);
    const net::SocketHandle socket = net::CreateStreamSocket();
    ASSERT_NE(socket, net::kInvalidSocket);
    // The last clean-up closes the socket; its number may then name something else.
    ASSERT_EQ(net::NetCleanup(), 0);
    const int file = open("/dev/null", O_RDONLY);
    ASSERT_EQ(file, socket);
    EXPECT_EQ(net::CloseSocket(socket), net::kSocketError);
    EXPECT_NE(fcntl(file, F_GETFD), -1);

    ASSERT_EQ(net::NetStartup(), 0);
    EXPECT_EQ(net::CloseSocket(file), net::kSocketError);
    EXPECT_NE(fcntl(file, F_GETFD), -1);
    EXPECT_EQ(net::NetCleanup(), 0);
    close(file);
}

void IgnoreAlarm(int) {}

TEST(Sockets, WaitReadableLastsItsTimeThroughASignal) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval alarm{{0, 0}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &alarm, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::WaitReadable(pair[0], 300), 0);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 295);
    EXPECT_LE(waited.count(), 450);
    signal(SIGALRM, SIG_DFL);
    close(pair[0]);
    close(pair[1]);
}

TEST(Sockets, ReceiveFailsWithTheTimeOutErrorAtItsLimit) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(net::SetReceiveTimeLimit(pair[0], 200), 0);
    char bytes[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::Receive(pair[0], bytes, sizeof bytes), net::kSocketError);
    EXPECT_EQ(net::NetLastError(), net::TimedOutError());
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 195);
    EXPECT_LE(waited.count(), 350);
    ASSERT_EQ(write(pair[1], "ab", 2), 2);
    EXPECT_EQ(net::Receive(pair[0], bytes, sizeof bytes), 2);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
