// The POSIX socket layer's Winsock meaning where the programs rely on it.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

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

// accept(2) on Linux passes on the new connection's pending network errors, to be retried; the
// listener's own faults end the run.
TEST(Sockets, OnlyAConnectionsOwnErrorsAreTakenAsEndedBeforeAccept) {
    for (const int error : {ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                            EOPNOTSUPP, ENETUNREACH}) {
        EXPECT_TRUE(net::EndedBeforeAccept(error)) << error;
    }
    for (const int error : {0, EMFILE, ENFILE, ENOBUFS, ENOMEM, EINVAL, EBADF, ENOTSOCK, EINTR, EPERM}) {
        EXPECT_FALSE(net::EndedBeforeAccept(error)) << error;
    }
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

void SleepPastTheLimit(int) {
    timespec pause{0, 300 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// A signal ends a receive bounded by its limit with EINTR even under SA_RESTART (the gateway's stop is
// one): the receive goes on for what is left of its limit from its start, ends at once when a handler
// has outlasted the limit, and the socket keeps its own limit after.
struct SignalDuringReceive {
    long limitMs;
    long signalAtMs;
    void (*handler)(int);
    long endsAtMs;
};

class ReceiveCutByASignal : public testing::TestWithParam<SignalDuringReceive> {};

TEST_P(ReceiveCutByASignal, EndsAtItsLimitFromItsStart) {
    const SignalDuringReceive& cut = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(net::SetReceiveTimeLimit(pair[0], cut.limitMs), 0);
    struct sigaction action {};
    action.sa_handler = cut.handler;
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval alarm{{0, 0}, {0, cut.signalAtMs * 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &alarm, nullptr), 0);

    char bytes[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::Receive(pair[0], bytes, sizeof bytes), net::kSocketError);
    EXPECT_EQ(net::NetLastError(), net::TimedOutError());
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), cut.endsAtMs - 5);
    EXPECT_LE(waited.count(), cut.endsAtMs + 150);
    timeval limit{};
    socklen_t length = sizeof limit;
    ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, cut.limitMs);
    signal(SIGALRM, SIG_DFL);
    close(pair[0]);
    close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReceiveCutByASignal,
                         testing::Values(SignalDuringReceive{400, 200, IgnoreAlarm, 400},
                                         // The signal at 100 ms, its handler's 300 ms.
                                         SignalDuringReceive{200, 100, SleepPastTheLimit, 400}));

// The gateway sets its request's time limit once, on the listener, for every connection's first receive.
TEST(Sockets, ListenersReceiveTimeLimitBoundsTheAcceptedSocketsNotTheAccept) {
    ASSERT_EQ(net::NetStartup(), 0);
    const net::SocketHandle listener = net::CreateStreamSocket();
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
    ASSERT_EQ(net::Listen(listener, 1), 0);
    ASSERT_EQ(net::SetReceiveTimeLimit(listener, 200), 0);
    // The accept itself waits on past the limit, as Winsock's does.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    std::thread connector([client, loopback] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        connect(client, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
    });
    const net::SocketHandle connection = net::Accept(listener);
    connector.join();
    ASSERT_NE(connection, net::kInvalidSocket);

    // Without the limit the receive would end only at the client's close, a second later.
    std::thread closer([client] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        shutdown(client, SHUT_WR);
    });
    char bytes[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::Receive(connection, bytes, sizeof bytes), net::kSocketError);
    EXPECT_EQ(net::NetLastError(), net::TimedOutError());
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 195);
    EXPECT_LE(waited.count(), 350);
    closer.join();
    close(client);
    EXPECT_EQ(net::NetCleanup(), 0);
}

}  // namespace
