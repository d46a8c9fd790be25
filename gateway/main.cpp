// Tevgate: serves an Oxvel card on a serial port to TCP clients, one connection at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/help_request.h"
#include "common/service_name.h"
#include "common/version.h"
#include "common/wire_protocol.h"
#include "gateway/card.h"
#include "gateway/exchange_time.h"
#include "gateway/log_text.h"
#include "gateway/request_assembly.h"
#include "gateway/serial/serial_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/lifecycle.h"
#include "platform/sockets.h"

namespace {

constexpr int kListenBacklog = 5;
constexpr std::size_t kReplyCapacity = wire::kReplyBufferCapacity;
using gateway::kRequestTimeLimitMs;

void PrintUsage() {
    console::Print("Tevgate V" TEV_VERSION " by the Tevgate developers\n");
    console::Print("===================================\n");
    console::Print("This server program provides access to an Oxvel card over a TCP/IP network.\n\n");
    console::Print("Usage: Tevgate <comPort>\n");
    console::Print("Where: <comPort> is the serial port to which the Oxvel card is attached.\n");
    console::Print("Note: the Oxvellink service must be registered in the SERVICES file\n");
    console::Print("      on both the client and server computers.\n\n");
    console::Print("Example: Tevgate 2\n");
    console::Print("       will access the Oxvel card using the serial port named COM2\n");
    console::Print("       and listen for client connections over the Oxvellink.\n");
}

void PutNoResponse(char (&reply)[kReplyCapacity]) {
    std::memcpy(reply, wire::kNoResponse.data(), wire::kNoResponse.size());
    reply[wire::kNoResponse.size()] = '\0';
}

// The bytes that a client or the card sent, as an echo shows them: escaped where the output is a log
// that takes each line as an entry, so that none of them starts or ends a line there; elsewhere as
// they came.
const char* EchoText(const char* bytes, char (&echo)[gateway::kLogTextCapacity]) {
    if (!console::OutputIsLog()) {
        return bytes;
    }
    gateway::EscapeForLog(bytes, echo);
    return echo;
}

// Accept errors that were the connections' own, one after another (a network or a system at fault, or
// peers that reset one connection after another), would spin the loop and fill the log: after this
// many in a row each next accept waits first, and one line counts the rest once they end.
constexpr int kSkippedBeforePausing = 3;
constexpr long kFirstPauseMs = 10;
constexpr long kLongestPauseMs = 1000;

// Accepts again, each time after a wait that doubles from kFirstPauseMs up to kLongestPauseMs, as long
// as the accepts fail with errors of the connections' own, and then writes one line that counts them.
// `error` is the last such error. Ends with the connection; with kInvalidSocket and StopRequested()
// true; or with kInvalidSocket and an error of another kind, left in `error`.
net::SocketHandle AcceptAfterPauses(net::SocketHandle listener, int* error) {
    long more = 0;
    int lastSkipped = *error;
    net::SocketHandle connection = net::kInvalidSocket;
    for (long pause = kFirstPauseMs;; pause = std::min(2 * pause, kLongestPauseMs)) {
        lifecycle::PauseUnlessStopped(pause);
        bool timeUp = false;
        // The card is not watched here: each of these accepts ends with the next connection that comes,
        // and the main loop tends the card after them.
        connection = lifecycle::AcceptUnlessStopped(listener, -1, serial::kNoDevice, &timeUp);
        if (connection != net::kInvalidSocket || lifecycle::StopRequested()) {
            break;
        }
        *error = net::NetLastError();
        if (!net::EndedBeforeAccept(*error)) {
            break;
        }
        lastSkipped = *error;
        ++more;
    }
    if (more > 0) {
        console::PrintToStdout(console::Priority::kWarning,
                               "accept error: %ld more in a row, the last with error code %d: the gateway "
                               "waited up to %ld s before each next accept\n",
                               more, lastSkipped, kLongestPauseMs / 1000);
    }
    return connection;
}

// How receiving a request ended.
enum class Receiving { kComplete, kFailed, kTimedOut };

// Receives until the request is complete or the client closes its side; a client that does neither
// within the time limit is dropped. `limitInherited`: the connection came with the whole limit from
// the listener, so the first receive needs no setting of its own.
Receiving ReceiveRequest(net::SocketHandle connection, gateway::Request* request, bool limitInherited) {
    const steady::Deadline deadline = steady::DeadlineAfter(kRequestTimeLimitMs);
    char echo[gateway::kLogTextCapacity];
    for (bool first = true;; first = false) {
        // The receive itself waits, for what is left of the limit: a wait of its own before each
        // receive (select) costs Winsock two more round trips, and Wine a busy server while it waits.
        // A setting costs two as well, so only a later piece's receive has its limit cut to what is left.
        const long long left = steady::MillisecondsLeft(deadline);
        int received = net::kSocketError;
        if (left > 0 && ((first && limitInherited) ||
                         net::SetReceiveTimeLimit(connection, static_cast<long>(left)) == 0)) {
            received = net::Receive(connection, gateway::PieceSpace(request), gateway::PieceRoom(*request));
        }
        if (left <= 0 || (received < 0 && net::NetLastError() == net::TimedOutError())) {
            console::PrintToStdout(console::Priority::kWarning,
                                   "no complete request within %ld seconds: dropping the client\n",
                                   kRequestTimeLimitMs / 1000);
            return Receiving::kTimedOut;
        }
        if (received == 0) {
            return Receiving::kComplete;
        }
        if (received < 0) {
            const int error = net::NetLastError();
            console::PrintToStdout(console::Priority::kWarning, "error on read: %d error code is %d\n",
                                   received, error);
            return Receiving::kFailed;
        }
        const bool complete = gateway::TakePiece(request, received);
        console::Print(" Message received: LL:%d Data: %s \n", received, EchoText(request->bytes, echo));
        if (complete) {
            return Receiving::kComplete;
        }
    }
}

// Relays a complete request: its command to the card, and the card's answer, or "No Response", to the
// client when it asks for a reply. What the client was given.
gateway::Reply RelayRequest(net::SocketHandle connection, gateway::Request* request,
                            const gateway::Card& card) {
    const bool wantsReply = wire::WantsReply(gateway::ReplyFlag(*request));
    const gateway::CommandRelay relay = gateway::PlanRelay(*request);
    if (relay.relay == gateway::Relay::kEndedByClose) {
        console::PrintToStderr(console::Priority::kWarning,
                               "the client closed before its carriage return: its command is not sent to "
                               "the card\n");
    } else if (relay.relay == gateway::Relay::kEndedByZeroByte) {
        console::PrintToStderr(console::Priority::kWarning,
                               "a zero byte came before the carriage return: the command is not sent to the "
                               "card\n");
    } else if (relay.relay == gateway::Relay::kUpToLastCarriageReturn) {
        console::PrintToStderr(console::Priority::kWarning,
                               "%zu bytes after the last carriage return are not sent to the card\n",
                               relay.leftOut);
        gateway::CutCommand(request, relay.length);
    }
    // An empty command still goes to the link, which reports it; a command that was not ended has
    // nothing written, so there is nothing to read for it. Without a port nothing is written.
    const bool ended = relay.relay == gateway::Relay::kAsItStands || relay.length > 0;
    const bool portThere = gateway::PortThere(card);
    if (ended && !portThere) {
        console::PrintToStderr(serial_link::FailurePriority(console::Priority::kWarning),
                               "%s cannot be opened: the command is not sent to the card\n", card.com);
    }
    const bool writes = ended && portThere;
    // An empty or overlong command is the client's doing; a failed write of any other, the card's or
    // the port's, told at err only while the card has not been found gone.
    const bool clientsFault = relay.length == 0 || relay.length > wire::kMaxCommandLength;
    if (writes && serial_link::WriteComPort(gateway::Command(*request)) == 0) {
        console::PrintToStdout(clientsFault ? console::Priority::kWarning
                                            : serial_link::FailurePriority(console::Priority::kError),
                               "error invoking WriteComPort\n");
    }
    if (!wantsReply) {
        return gateway::Reply::kNone;
    }
    char reply[kReplyCapacity]{};
    gateway::Reply given = gateway::Reply::kNoResponse;
    if (!writes) {
        PutNoResponse(reply);
    } else if (serial_link::ReadComPort(reply, std::size(reply)) == 0) {
        console::PrintToStdout(serial_link::FailurePriority(console::Priority::kWarning),
                               "error invoking ReadComPort\n");
        PutNoResponse(reply);
    } else {
        given = gateway::Reply::kAnswered;
    }
    char echo[gateway::kLogTextCapacity];
    console::Print("Reply: %s\n", EchoText(reply, echo));
    const int sent = net::Send(connection, reply, static_cast<int>(std::strlen(reply)));
    if (sent < 0) {
        const int error = net::NetLastError();
        console::PrintToStdout(console::Priority::kWarning, "send reply error: RC = %d error code is %d\n",
                               sent, error);
    }
    return given;
}

}  // namespace

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();

    int status = 1;
    net::SocketHandle listener = net::kInvalidSocket;
    gateway::Card card{};

    if (argc < 2 || command_line::IsHelpRequest(argv[1])) {
        PrintUsage();
        status = 0;
    }
    // Run by a service manager, a gateway whose port cannot be opened for a reason that may pass serves
    // without its card and tries the port again, instead of ending to be started again and again;
    // started by hand, or for a reason that lasts, it ends.
    if (status == 1 && !gateway::OpenCard(&card, argv[1], lifecycle::UnderServiceManager())) {
        status = 0;
    }
    if (status == 1) {
        const int started = net::NetStartup();
        if (started != 0) {
            console::PrintToStdout(console::Priority::kError, "startup failed, rc= %d\n", started);
            status = 0;
        }
    }
    net::ServicePort port = 0;
    if (status == 1 && !net::LookupService(wire::ServiceName(), wire::kProtocolName, &port)) {
        const int error = net::NetLastError();
        console::PrintToStdout(console::Priority::kError, TEV_UNKNOWN_SERVICE_FORMAT "\n", argv[0],
                               wire::ServiceName(), error);
        net::NetCleanup();
        status = 0;
    }
    // A listener that the service manager holds across restarts is served as one of the gateway's own.
    const lifecycle::HandedListener handed =
        status == 1 ? lifecycle::TakeHandedListener() : lifecycle::HandedListener{};
    if (handed.handing == lifecycle::Handing::kUnusable) {
        console::PrintToStdout(console::Priority::kError,
                               "the service manager passed no single listening IPv4 TCP socket: check the "
                               "socket unit\n");
        gateway::EndServing(&card, "not serving: the socket unit passed no single listening IPv4 TCP socket");
        status = 0;
    } else if (handed.handing == lifecycle::Handing::kTaken) {
        listener = handed.listener;
        if (handed.port != port) {
            console::PrintToStdout(console::Priority::kError,
                                   "the socket unit listens on TCP port %u, the %s services entry names %u: "
                                   "make them agree\n",
                                   net::PortNumber(handed.port), wire::ServiceName(), net::PortNumber(port));
            gateway::EndServing(&card,
                                "not serving: the socket unit's TCP port %u is not the %u of the %s "
                                "services entry",
                                net::PortNumber(handed.port), net::PortNumber(port), wire::ServiceName());
            status = 0;
        }
    }
    if (status == 1 && handed.handing == lifecycle::Handing::kNone) {
        listener = net::CreateStreamSocket();
        const int bound = net::BindAnyInterface(listener, port);
        if (bound < 0) {
            const int error = net::NetLastError();
            console::PrintToStdout(console::Priority::kError, "bind error: rc is %d error code is %d\n",
                                   bound, error);
            gateway::EndServing(&card,
                                "not serving: TCP port %u of the %s service cannot be bound (error %d)",
                                net::PortNumber(port), wire::ServiceName(), error);
            status = 0;
        }
    }
    // Accepted sockets inherit the listener's receive time limit, on Linux and on Windows alike.
    const bool limitInherited = status == 1 && net::SetReceiveTimeLimit(listener, kRequestTimeLimitMs) == 0;
    if (status == 1) {
        if (handed.handing == lifecycle::Handing::kNone) {
            net::Listen(listener, kListenBacklog);
        }
        console::Print("server is now listening\n");
        // Where the service manager shows the status line as it stands, its figures are brought up to date.
        gateway::ServeCard(&card, net::PortNumber(port), lifecycle::StatusLineShown());
        lifecycle::WatchForStop();
    }

    gateway::Request request;
    int skippedInARow = 0;
    // A stop ends the loop between two exchanges: the one in flight is finished, no other is accepted.
    // The service manager hears of a stop during an exchange at once (BeginExchange).
    while (status == 1 && !lifecycle::StopRequested()) {
        console::Print(" accepting a socket \n");
        net::SocketHandle connection = net::kInvalidSocket;
        for (bool waitAgain = true; waitAgain;) {
            gateway::TendCard(&card);
            connection = lifecycle::AcceptUnlessStopped(listener, gateway::WaitMs(card),
                                                        gateway::WatchedDevice(card), &waitAgain);
        }
        int acceptError = connection == net::kInvalidSocket ? net::NetLastError() : 0;
        // A client that went while it waited in the backlog fails this accept with its own error: the
        // listener is sound, and the clients behind it are served. Any other failure ends the run.
        if (connection == net::kInvalidSocket && !lifecycle::StopRequested() &&
            net::EndedBeforeAccept(acceptError)) {
            console::PrintToStdout(console::Priority::kWarning, "accept error: error code is %d\n",
                                   acceptError);
            if (++skippedInARow == kSkippedBeforePausing) {
                connection = AcceptAfterPauses(listener, &acceptError);
                skippedInARow = 0;
            }
        }
        if (connection == net::kInvalidSocket && lifecycle::StopRequested()) {
            break;
        }
        Receiving receiving = Receiving::kFailed;
        if (connection == net::kInvalidSocket && !net::EndedBeforeAccept(acceptError)) {
            console::PrintToStdout(console::Priority::kError, "accept error: error code is %d\n",
                                   acceptError);
            gateway::EndServing(&card, "not serving: accepting a client failed (error %d)", acceptError);
            net::NetCleanup();
            status = 0;
        } else if (connection != net::kInvalidSocket) {
            skippedInARow = 0;
            console::Print("socket %d accepted as fd = %d\n", static_cast<int>(listener),
                           static_cast<int>(connection));
            gateway::BeginExchange(card);
            gateway::ClearRequest(&request);
            // A failed receive ends this client's pass only: one client's reset must not take the
            // service from the clients waiting behind it.
            receiving = ReceiveRequest(connection, &request, limitInherited);
        }
        if (status == 1 && receiving == Receiving::kComplete) {
            gateway::CountExchange(&card, RelayRequest(connection, &request, card));
        }
        console::Print("terminating socket %d\n", static_cast<int>(connection));
        if (connection != net::kInvalidSocket) {
            net::CloseSocket(connection);
            gateway::EndExchange(card);
        }
    }

    if (lifecycle::StopRequested()) {
        gateway::StopServing(&card);
    }
    serial_link::CloseComPort();
    if (listener != net::kInvalidSocket) {
        net::CloseSocket(listener);
    }
    return net::NetCleanup();
}
