// Stop requests by signal, a listener handed over by systemd, and notices to it, by the documented
// protocols of sd_listen_fds(3) and sd_notify(3): no library beyond the C library's.
#include "platform/lifecycle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/backend/handed_descriptors.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/posix/device_descriptor.h"

namespace lifecycle {
namespace {

// The first descriptor that a service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstHandedDescriptor = 3;

// Room for one notice: its assignments and the status line.
constexpr std::size_t kNoticeCapacity = 512;

volatile std::sig_atomic_t stopRequested = 0;
// The handler writes a byte here, so that a wait that began just before the signal still ends.
int stopPipe[2] = {-1, -1};

// Where NOTIFY_SOCKET, set and not empty, says notices go; false when it names no socket they can go to.
bool NotifyAddress(const char* named, sockaddr_un* address, socklen_t* addressLength) {
    const std::size_t length = std::strlen(named);
    if ((named[0] != '/' && named[0] != '@') || length >= sizeof address->sun_path) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, named, length);
    // "@" names a socket in the abstract namespace, whose name begins with a zero byte.
    if (address->sun_path[0] == '@') {
        address->sun_path[0] = '\0';
    }
    *addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return true;
}

// Sends one notice without waiting: 0, or the error. It makes only calls that a signal's handler may.
int SendNotice(const sockaddr_un& address, socklen_t addressLength, const char* text, std::size_t length) {
    const int notifier = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notifier < 0) {
        return errno;
    }
    const int error = sendto(notifier, text, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&address), addressLength) < 0
                          ? errno
                          : 0;
    close(notifier);
    return error;
}

// The notice that a stop sends at once during an exchange, made whole beforehand: the handler may send,
// but not format nor read the environment.
struct HeldNotice {
    sockaddr_un address;
    socklen_t addressLength;
    char text[kNoticeCapacity];
    std::size_t length;
};
HeldNotice heldNotice{};
// 1 while heldNotice is whole and not sent; whoever sends it clears this first.
volatile std::sig_atomic_t noticeHeld = 0;

// A notice that cannot go is not reported here: the gateway's last notice, once the exchange is over,
// goes to the same socket and reports it.
void SendHeldNotice() {
    if (noticeHeld == 0) {
        return;
    }
    noticeHeld = 0;
    [[maybe_unused]] const int error =
        SendNotice(heldNotice.address, heldNotice.addressLength, heldNotice.text, heldNotice.length);
}

extern "C" void NoteStop(int) {
    const int savedError = errno;
    // A second request, of either kind, ends the process at once.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    stopRequested = 1;
    SendHeldNotice();
    const char byte = 1;
    // A full pipe holds a byte already: nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t written = write(stopPipe[1], &byte, 1);
    errno = savedError;
}

bool IsListeningInternetStream(int descriptor, net::ServicePort* port) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    length = sizeof listening;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
        return false;
    }
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        address.sin_family != AF_INET) {
        return false;
    }
    *port = static_cast<net::ServicePort>(address.sin_port);
    return true;
}

}  // namespace

void WatchForStop() {
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    // Calls that the signal interrupts go on, so that the exchange in flight is not cut. The waits that
    // poll, and a receive bounded by its time limit (which the signal ends all the same), go on for what
    // is left of their time.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() {
    return stopRequested != 0;
}

net::SocketHandle AcceptUnlessStopped(net::SocketHandle listener, long waitMs, serial::DeviceHandle watched,
                                      bool* noClient) {
    *noClient = false;
    // Without its pipe no handler was installed: a stop ends the process, and the accept waits as it
    // always did, the device unwatched. Where descriptors have run out, it fails at once.
    if (stopPipe[0] < 0 && waitMs < 0) {
        return net::Accept(listener);
    }
    const int device = serial::posix::DeviceDescriptor(watched);
    const steady::Deadline deadline = steady::DeadlineAfter(waitMs);
    for (;;) {
        if (stopRequested != 0) {
            return net::kInvalidSocket;
        }
        const long long left = waitMs < 0 ? -1 : steady::MillisecondsLeft(deadline);
        // The device is polled for no event: a hang-up or an error is reported all the same, and the
        // bytes that the card sends between exchanges do not end the wait. Descriptors below 0 are
        // passed over.
        pollfd watchedFds[3] = {
            {static_cast<int>(listener), POLLIN, 0}, {stopPipe[0], POLLIN, 0}, {device, 0, 0}};
        const int ready =
            poll(watchedFds, std::size(watchedFds), static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (stopRequested != 0) {
            return net::kInvalidSocket;
        }
        if (ready == 0 || (ready > 0 && watchedFds[0].revents == 0)) {
            *noClient = true;
            return net::kInvalidSocket;
        }
        // A client waits, or the listener is not listening: the accept tells which.
        return net::Accept(listener);
    }
}

long DeviceCheckPeriodMs() {
    return -1;
}

void PauseUnlessStopped(long milliseconds) {
    const steady::Deadline deadline = steady::DeadlineAfter(milliseconds);
    // Without its pipe (-1, which poll passes over) the wait is a plain one: no handler was installed,
    // and a stop ends the process.
    pollfd watched{stopPipe[0], POLLIN, 0};
    for (long long left = milliseconds; stopRequested == 0 && left > 0;
         left = steady::MillisecondsLeft(deadline)) {
        poll(&watched, 1, static_cast<int>(left));
    }
}

HandedListener TakeHandedListener() {
    const int handed = backend::HandedCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid());
    if (handed == 0) {
        return {Handing::kNone, net::kInvalidSocket, 0};
    }
    net::ServicePort port = 0;
    if (handed != 1 || !IsListeningInternetStream(kFirstHandedDescriptor, &port)) {
        return {Handing::kUnusable, net::kInvalidSocket, 0};
    }
    // systemd passes its sockets non-blocking; the gateway's accept waits, as on a socket of its own (on
    // a listener left non-blocking, an accept that finds no client would spin). fcntl fails only on a
    // descriptor that is not open: no socket to take either.
    const int flags = fcntl(kFirstHandedDescriptor, F_GETFL);
    if (flags == -1 || fcntl(kFirstHandedDescriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return {Handing::kUnusable, net::kInvalidSocket, 0};
    }
    const net::SocketHandle listener = net::AdoptSocket(kFirstHandedDescriptor);
    return {listener == net::kInvalidSocket ? Handing::kUnusable : Handing::kTaken, listener, port};
}

bool UnderServiceManager() {
    const char* named = std::getenv("NOTIFY_SOCKET");
    return named != nullptr && named[0] != '\0';
}

bool StatusLineShown() {
    return UnderServiceManager();
}

namespace {

// Set once a dropped notice has been reported, until a notice gets through again.
bool dropReported = false;

// A notice is sent without waiting, and dropped when it cannot go at once: a full queue, or a socket
// that is missing or of the wrong kind, costs the gateway nothing. Its service manager then lacks the
// gateway's state, which the one warning says. True when the notice went.
bool NotifyServiceManager(const char* assignments) {
    const char* named = std::getenv("NOTIFY_SOCKET");
    if (named == nullptr || named[0] == '\0') {
        return false;
    }
    sockaddr_un address{};
    socklen_t addressLength = 0;
    const int error = NotifyAddress(named, &address, &addressLength)
                          ? SendNotice(address, addressLength, assignments, std::strlen(assignments))
                          : EINVAL;
    if (error != 0 && !dropReported) {
        console::PrintToStdout(console::Priority::kWarning,
                               "notice to the service manager dropped: error code is %d\n", error);
    }
    dropReported = error != 0;
    return error == 0;
}

bool readySent = false;

}  // namespace

void NotifyState(GatewayState state, const char* status) {
    char assignments[kNoticeCapacity];
    const bool serves = state == GatewayState::kServing || state == GatewayState::kWithoutCard;
    std::snprintf(assignments, sizeof assignments, "%s%sSTATUS=%s", serves && !readySent ? "READY=1\n" : "",
                  state == GatewayState::kStopping ? "STOPPING=1\n" : "", status);
    // READY=1 goes again with the next notice until one has carried it.
    const bool sent = NotifyServiceManager(assignments);
    readySent = readySent || (serves && sent);
}

void HoldStopNotice(const char* status) {
    // The handler finds no notice while this one is made.
    noticeHeld = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const char* named = std::getenv("NOTIFY_SOCKET");
    if (named == nullptr || named[0] == '\0' ||
        !NotifyAddress(named, &heldNotice.address, &heldNotice.addressLength)) {
        return;
    }
    const int length =
        std::snprintf(heldNotice.text, sizeof heldNotice.text, "STOPPING=1\nSTATUS=%s", status);
    heldNotice.length = std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof heldNotice.text - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    noticeHeld = 1;
    // A stop that came while the notice was made found none: it is sent now. The handler, which runs for
    // the first stop only, cannot send it again.
    if (stopRequested != 0) {
        SendHeldNotice();
    }
}

void ReleaseStopNotice() {
    noticeHeld = 0;
}

}  // namespace lifecycle
