// Windows Sockets 1.1 meaning over BSD sockets.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "platform/backend/addresses.h"
#include "platform/clock.h"

namespace net {
namespace {

int outstandingStartups = 0;

// The sockets the program holds, so that the last clean-up can release them as Winsock does.
constexpr std::size_t kTrackedSocketCapacity = 64;
SocketHandle trackedSockets[kTrackedSocketCapacity];
std::size_t trackedSocketCount = 0;

int Descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

SocketHandle Track(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        return kInvalidSocket;
    }
    if (trackedSocketCount == std::size(trackedSockets)) {
        close(Descriptor(socket));
        errno = EMFILE;
        return kInvalidSocket;
    }
    trackedSockets[trackedSocketCount++] = socket;
    return socket;
}

// False when the program does not hold the socket.
bool Untrack(SocketHandle socket) {
    for (std::size_t i = 0; i < trackedSocketCount; ++i) {
        if (trackedSockets[i] == socket) {
            trackedSockets[i] = trackedSockets[--trackedSocketCount];
            return true;
        }
    }
    return false;
}

}  // namespace

int NetStartup() {
    ++outstandingStartups;
    return 0;
}

int NetCleanup() {
    if (outstandingStartups == 0) {
        errno = ENOTCONN;
        return kSocketError;
    }
    if (--outstandingStartups == 0) {
        while (trackedSocketCount > 0) {
            close(Descriptor(trackedSockets[--trackedSocketCount]));
        }
    }
    return 0;
}

int NetLastError() {
    return errno;
}

unsigned PortNumber(ServicePort port) {
    return ntohs(port);
}

bool LookupService(const char* name, const char* protocol, ServicePort* port) {
    const servent* entry = getservbyname(name, protocol);
    if (entry == nullptr) {
        errno = ENOENT;
        return false;
    }
    *port = static_cast<ServicePort>(entry->s_port);
    return true;
}

bool LookupHost(const char* name, HostAddress* address) {
    if (!TakeFirstAddress(gethostbyname(name), address)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

SocketHandle CreateStreamSocket() {
    return Track(socket(AF_INET, SOCK_STREAM, 0));
}

int SetNoDelay(SocketHandle socket, int value) {
    return setsockopt(Descriptor(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0
                                                                                               : kSocketError;
}

int BindAnyInterface(SocketHandle socket, ServicePort port) {
    // Windows binds a listener over the closed connections that a gateway ended a moment ago leaves in
    // TIME_WAIT; Linux does so only with SO_REUSEADDR, which still refuses a port that is listened on.
    const int reuse = 1;
    setsockopt(Descriptor(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(Descriptor(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               ? 0
               : kSocketError;
}

int Listen(SocketHandle socket, int backlog) {
    return listen(Descriptor(socket), backlog) == 0 ? 0 : kSocketError;
}

SocketHandle Accept(SocketHandle socket) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    SocketHandle connection;
    // Linux bounds accept by a receive time limit set on the listener (EAGAIN when it passes); Winsock's
    // accept waits on, and the limit is only for the receives of the sockets it accepts.
    do {
        connection = accept(Descriptor(socket), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    } while (connection < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
    return Track(connection < 0 ? kInvalidSocket : connection);
}

int Connect(SocketHandle socket, const HostAddress& address, ServicePort port) {
    sockaddr_in server;
    FillServerAddress(address, port, &server);
    return connect(Descriptor(socket), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0
               ? 0
               : kSocketError;
}

int Send(SocketHandle socket, const char* bytes, int count) {
    // A peer that has gone must fail the send, not end the program.
    const ssize_t sent = send(Descriptor(socket), bytes, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    return sent < 0 ? kSocketError : static_cast<int>(sent);
}

namespace {

// A signal ends a receive bounded by its time limit with EINTR, even under SA_RESTART, and receiving
// again would wait the whole limit again. Winsock's receive ends at its limit from its start: the
// receive goes on with the limit cut to what is left of it, and the socket gets its own back after.
ssize_t ReceiveForWhatIsLeft(int descriptor, char* bytes, int capacity, long long startedMs) {
    timeval whole{};
    socklen_t length = sizeof whole;
    if (getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &whole, &length) != 0) {
        return -1;
    }
    const bool limited = whole.tv_sec != 0 || whole.tv_usec != 0;
    const steady::Deadline deadline{startedMs + static_cast<long long>(whole.tv_sec) * 1000 +
                                    (whole.tv_usec + 999) / 1000};
    ssize_t received = -1;
    int error = EINTR;
    while (error == EINTR) {
        const long long left = steady::MillisecondsLeft(deadline);
        if (limited && left == 0) {
            error = EAGAIN;
            break;
        }
        const timeval cut{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        if (limited && setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &cut, sizeof cut) != 0) {
            error = errno;
            break;
        }
        received = recv(descriptor, bytes, static_cast<std::size_t>(capacity), 0);
        error = received < 0 ? errno : 0;
    }
    // A limit that cannot be put back leaves the later receives a shorter one, never a longer one.
    if (limited) {
        [[maybe_unused]] const int restored =
            setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &whole, sizeof whole);
    }
    errno = error;
    return error == 0 ? received : -1;
}

}  // namespace

int Receive(SocketHandle socket, char* bytes, int capacity) {
    const long long startedMs = steady::NowMilliseconds();
    ssize_t received = recv(Descriptor(socket), bytes, static_cast<std::size_t>(capacity), 0);
    if (received < 0 && errno == EINTR) {
        received = ReceiveForWhatIsLeft(Descriptor(socket), bytes, capacity, startedMs);
    }
    // A receive time limit that ran out is EAGAIN here, WSAETIMEDOUT under Winsock.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = ETIMEDOUT;
    }
    return received < 0 ? kSocketError : static_cast<int>(received);
}

int SetReceiveTimeLimit(SocketHandle socket, long milliseconds) {
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(Descriptor(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0
                                                                                              : kSocketError;
}

int WaitReadable(SocketHandle socket, long milliseconds) {
    const steady::Deadline deadline = steady::DeadlineAfter(milliseconds);
    for (;;) {
        const long long left = steady::MillisecondsLeft(deadline);
        pollfd watched{Descriptor(socket), POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready >= 0) {
            return ready > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            return kSocketError;
        }
    }
}

SocketHandle AdoptSocket(SocketHandle socket) {
    return Track(socket);
}

int CloseSocket(SocketHandle socket) {
    // As Winsock, a socket the program does not hold is not closed: its number may name something else.
    if (outstandingStartups == 0) {
        errno = ENOTCONN;
        return kSocketError;
    }
    if (!Untrack(socket)) {
        errno = ENOTSOCK;
        return kSocketError;
    }
    return close(Descriptor(socket)) == 0 ? 0 : kSocketError;
}

int TimedOutError() {
    return ETIMEDOUT;
}

bool EndedBeforeAccept(int error) {
    // accept(2): Linux passes the new connection's pending network errors to accept, to be retried.
    switch (error) {
        case ECONNABORTED:
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace net
