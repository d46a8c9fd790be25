// Tevgate: serves an Oxvel card on a serial port to TCP clients, one connection at a time.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common/help_request.h"
#include "common/service_name.h"
#include "common/version.h"
#include "common/wire_protocol.h"
#include "gateway/exchange_time.h"
#include "gateway/log_text.h"
#include "gateway/request_assembly.h"
#include "gateway/serial/serial_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/lifecycle.h"
#include "platform/serial_device.h"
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

// Tells the service manager what the gateway does, in a line that `systemctl status` shows.
TEV_PRINTF_FORMAT(2, 3) void TellState(lifecycle::GatewayState state, const char* format, ...) {
    char status[448];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(status, sizeof status, format, arguments);
    va_end(arguments);
    lifecycle::NotifyState(state, status);
}

// The port as an operator knows it: its "COM" name and the device that the name opens.
struct PortNames {
    char com[128];
    char device[256];
};

PortNames NamePort(const char* portArgument) {
    PortNames names{};
    std::snprintf(names.com, sizeof names.com, "%s%s", serial::kComPrefix, portArgument);
    if (!serial::DevicePath(names.com, names.device, sizeof names.device)) {
        names.device[0] = '\0';
    }
    return names;
}

// As a service the gateway serves on while its port cannot be opened (kNotOpened), or has gone since
// it was opened (kGone), every reply "No Response" meanwhile.
enum class CardState { kServing, kNotOpened, kGone };

// What the status line tells of the card: its state and since when, and the figures of the run.
struct CardStatus {
    CardState state;
    std::time_t since;
    unsigned long exchanges;
    // 0 while the card has answered no request.
    std::time_t lastAnswer;
};

// A port that cannot be opened is tried again this long after the failure, twice as long after each
// later one, up to the ceiling: once it can be opened, the card is greeted and served within 2 s, even
// a silent card, whose greeting takes 1.55 s.
constexpr long kFirstRetryMs = 50;
constexpr long kRetryCeilingMs = 200;
// The figures of the status line change with every exchange; the service manager hears of them at most
// once in this long.
constexpr long kNoticeIntervalMs = 1000;

constexpr std::size_t kClockTextCapacity = 32;

void FormatClock(std::time_t at, char (&text)[kClockTextCapacity]) {
    const std::tm* local = std::localtime(&at);
    if (local == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local) == 0) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(at));
    }
}

void FormatLastAnswer(const CardStatus& card, char (&text)[kClockTextCapacity]) {
    if (card.lastAnswer == 0) {
        std::snprintf(text, sizeof text, "none yet");
    } else {
        FormatClock(card.lastAnswer, text);
    }
}

// The failure's message without the line ends that end it (Win32's texts bring their own).
void CopyWithoutLineEnds(const char* message, char (&text)[serial_link::kOpenFailureCapacity]) {
    std::snprintf(text, sizeof text, "%s", message);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
}

// Tells the service manager the card's state, with the figures as they are now.
void TellCard(const PortNames& names, net::ServicePort port, const CardStatus& card) {
    char since[kClockTextCapacity];
    FormatClock(card.since, since);
    char answered[kClockTextCapacity];
    FormatLastAnswer(card, answered);
    if (card.state == CardState::kServing) {
        TellState(lifecycle::GatewayState::kServing,
                  "serving %s (%s) on TCP port %u of the %s service; exchanges served: %lu; last answer from "
                  "the card: %s",
                  names.com, names.device, net::PortNumber(port), wire::ServiceName(), card.exchanges,
                  answered);
    } else if (card.state == CardState::kNotOpened) {
        char failure[serial_link::kOpenFailureCapacity];
        CopyWithoutLineEnds(serial_link::OpenFailure(), failure);
        TellState(lifecycle::GatewayState::kWithoutCard,
                  "waiting for %s (%s), which cannot be opened since %s: %s; TCP port %u of the %s service "
                  "answers No Response meanwhile; exchanges served: %lu; last answer from the card: %s",
                  names.com, names.device, since, failure, net::PortNumber(port), wire::ServiceName(),
                  card.exchanges, answered);
    } else {
        TellState(lifecycle::GatewayState::kWithoutCard,
                  "without its card since %s: %s (%s) went away, opened again at each exchange; TCP port %u "
                  "of the %s service answers No Response meanwhile; exchanges served: %lu; last answer from "
                  "the card: %s",
                  since, names.com, names.device, net::PortNumber(port), wire::ServiceName(), card.exchanges,
                  answered);
    }
}

// When the service manager next hears of the figures alone: at most once in kNoticeIntervalMs, a change
// that came sooner once that time is up.
struct FiguresNotice {
    bool pending;
    steady::Deadline next;
};

// Tells the card's state at once, with the figures as they are now, which starts their interval anew.
void TellCardNow(const PortNames& names, net::ServicePort port, const CardStatus& card,
                 FiguresNotice* figures) {
    TellCard(names, port, card);
    figures->pending = false;
    figures->next = steady::DeadlineAfter(kNoticeIntervalMs);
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
        connection = lifecycle::AcceptUnlessStopped(listener, -1, &timeUp);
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

}  // namespace

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();

    int status = 1;
    net::SocketHandle listener = net::kInvalidSocket;

    if (argc < 2 || command_line::IsHelpRequest(argv[1])) {
        PrintUsage();
        status = 0;
    }
    // Run by a service manager, a gateway whose port cannot be opened serves without its card and tries
    // the port again, instead of ending to be started again and again; started by hand, it ends.
    CardStatus card{CardState::kServing, std::time(nullptr), 0, 0};
    PortNames names{};
    if (status == 1) {
        names = NamePort(argv[1]);
        if (serial_link::OpenComPort(argv[1]) == 0) {
            if (lifecycle::UnderServiceManager()) {
                // A device that failed its configuration is not held between two tries.
                serial_link::CloseComPort();
                card.state = CardState::kNotOpened;
                console::PrintToStdout(console::Priority::kWarning,
                                       "%s (%s) cannot be opened: clients are served without the card, every "
                                       "reply No Response, while it is tried again\n",
                                       names.com, names.device);
            } else {
                status = 0;
            }
        }
    }
    char openFailure[serial_link::kOpenFailureCapacity];
    CopyWithoutLineEnds(serial_link::OpenFailure(), openFailure);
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
        console::PrintToStdout(console::Priority::kError,
                               "%s: unknown service %s: error code is %d - check SERVICES file\n", argv[0],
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
        TellState(lifecycle::GatewayState::kNotServing,
                  "not serving: the socket unit passed no single listening IPv4 TCP socket");
        status = 0;
    } else if (handed.handing == lifecycle::Handing::kTaken) {
        listener = handed.listener;
        if (handed.port != port) {
            console::PrintToStdout(console::Priority::kError,
                                   "the socket unit listens on TCP port %u, the %s services entry names %u: "
                                   "make them agree\n",
                                   net::PortNumber(handed.port), wire::ServiceName(), net::PortNumber(port));
            TellState(lifecycle::GatewayState::kNotServing,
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
            TellState(lifecycle::GatewayState::kNotServing,
                      "not serving: TCP port %u of the %s service cannot be bound (error %d), "
                      "most likely because another program listens on it",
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
        TellCard(names, port, card);
        lifecycle::WatchForStop();
    }

    // Where the service manager shows the status line as it stands, its figures are brought up to date.
    const bool figuresShown = lifecycle::StatusLineShown();
    FiguresNotice figures{false, steady::DeadlineAfter(kNoticeIntervalMs)};
    long retryWaitMs = kFirstRetryMs;
    steady::Deadline nextRetry = steady::DeadlineAfter(retryWaitMs);

    gateway::Request request;
    char reply[kReplyCapacity];
    char echo[gateway::kLogTextCapacity];
    int skippedInARow = 0;
    // A stop ends the loop between two exchanges: the one in flight is finished, no other is accepted.
    while (status == 1 && !lifecycle::StopRequested()) {
        console::Print(" accepting a socket \n");
        net::SocketHandle connection = net::kInvalidSocket;
        for (bool waitAgain = true; waitAgain;) {
            if (card.state == CardState::kNotOpened && steady::MillisecondsLeft(nextRetry) == 0) {
                if (serial_link::RetryOpenComPort(argv[1]) != 0) {
                    card.state = CardState::kServing;
                    card.since = std::time(nullptr);
                    console::Print("%s (%s) is open and its card greeted: serving it\n", names.com,
                                   names.device);
                    TellCardNow(names, port, card, &figures);
                } else {
                    retryWaitMs = std::min(2 * retryWaitMs, kRetryCeilingMs);
                    nextRetry = steady::DeadlineAfter(retryWaitMs);
                    char failure[serial_link::kOpenFailureCapacity];
                    CopyWithoutLineEnds(serial_link::OpenFailure(), failure);
                    if (std::strcmp(failure, openFailure) != 0) {
                        std::memcpy(openFailure, failure, sizeof openFailure);
                        console::PrintToStdout(console::Priority::kWarning,
                                               "%s (%s) still cannot be opened: %s\n", names.com,
                                               names.device, openFailure);
                        TellCardNow(names, port, card, &figures);
                    }
                }
            }
            if (figures.pending && steady::MillisecondsLeft(figures.next) == 0) {
                TellCardNow(names, port, card, &figures);
            }
            // The wait for a client ends in time for the next try of the port and the next notice.
            long long waitMs = card.state == CardState::kNotOpened ? steady::MillisecondsLeft(nextRetry) : -1;
            if (figures.pending && (waitMs < 0 || steady::MillisecondsLeft(figures.next) < waitMs)) {
                waitMs = steady::MillisecondsLeft(figures.next);
            }
            connection = lifecycle::AcceptUnlessStopped(listener, static_cast<long>(waitMs), &waitAgain);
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
            TellState(lifecycle::GatewayState::kNotServing,
                      "not serving: accepting a client failed (error %d); exchanges served: %lu", acceptError,
                      card.exchanges);
            net::NetCleanup();
            status = 0;
        } else if (connection != net::kInvalidSocket) {
            skippedInARow = 0;
            console::Print("socket %d accepted as fd = %d\n", static_cast<int>(listener),
                           static_cast<int>(connection));
            gateway::ClearRequest(&request);
            std::memset(reply, 0, sizeof reply);
            // A failed receive ends this client's pass only: one client's reset must not take the
            // service from the clients waiting behind it.
            receiving = ReceiveRequest(connection, &request, limitInherited);
        }
        if (status == 1 && receiving == Receiving::kComplete) {
            const bool wantsReply = wire::WantsReply(gateway::ReplyFlag(request));
            const gateway::CommandRelay relay = gateway::PlanRelay(request);
            if (relay.relay == gateway::Relay::kEndedByClose) {
                console::PrintToStderr(console::Priority::kWarning,
                                       "the client closed before its carriage return: its command is not "
                                       "sent to the card\n");
            } else if (relay.relay == gateway::Relay::kEndedByZeroByte) {
                console::PrintToStderr(console::Priority::kWarning,
                                       "a zero byte came before the carriage return: the command is not "
                                       "sent to the card\n");
            } else if (relay.relay == gateway::Relay::kUpToLastCarriageReturn) {
                console::PrintToStderr(console::Priority::kWarning,
                                       "%zu bytes after the last carriage return are not sent to the card\n",
                                       relay.leftOut);
                gateway::CutCommand(&request, relay.length);
            }
            // An empty command still goes to the link, which reports it; a command that was not ended
            // has nothing written, so there is nothing to read for it. Without a port nothing is written.
            const bool ended = relay.relay == gateway::Relay::kAsItStands || relay.length > 0;
            const bool portThere = card.state != CardState::kNotOpened;
            if (ended && !portThere) {
                console::PrintToStderr(console::Priority::kWarning,
                                       "%s cannot be opened: the command is not sent to the card\n",
                                       names.com);
            }
            const bool writes = ended && portThere;
            // An empty or overlong command is the client's doing; a failed write of any other, the card's
            // or the port's.
            const bool clientsFault = relay.length == 0 || relay.length > wire::kMaxCommandLength;
            if (writes && serial_link::WriteComPort(gateway::Command(request)) == 0) {
                console::PrintToStdout(clientsFault ? console::Priority::kWarning : console::Priority::kError,
                                       "error invoking WriteComPort\n");
            }
            if (wantsReply && !writes) {
                PutNoResponse(reply);
            } else if (wantsReply && serial_link::ReadComPort(reply, std::size(reply)) == 0) {
                console::PrintToStdout(console::Priority::kWarning, "error invoking ReadComPort\n");
                PutNoResponse(reply);
            } else if (wantsReply) {
                card.lastAnswer = std::time(nullptr);
            }
            if (wantsReply) {
                console::Print("Reply: %s\n", EchoText(reply, echo));
                const int sent = net::Send(connection, reply, static_cast<int>(std::strlen(reply)));
                if (sent < 0) {
                    const int error = net::NetLastError();
                    console::PrintToStdout(console::Priority::kWarning,
                                           "send reply error: RC = %d error code is %d\n", sent, error);
                }
            }
            ++card.exchanges;
            // A transfer that found the device gone closed it; one that opened it again brings it back.
            const CardState now = !portThere
                                      ? CardState::kNotOpened
                                      : (serial_link::PortOpen() ? CardState::kServing : CardState::kGone);
            if (now != card.state) {
                card.state = now;
                card.since = std::time(nullptr);
                if (now == CardState::kGone) {
                    console::PrintToStdout(console::Priority::kWarning,
                                           "%s (%s) went away: every reply is No Response until it is back\n",
                                           names.com, names.device);
                } else {
                    console::Print("%s (%s) is back: serving its card\n", names.com, names.device);
                }
                TellCardNow(names, port, card, &figures);
            } else if (figuresShown && steady::MillisecondsLeft(figures.next) == 0) {
                TellCardNow(names, port, card, &figures);
            } else {
                figures.pending = figuresShown;
            }
        }
        console::Print("terminating socket %d\n", static_cast<int>(connection));
        if (connection != net::kInvalidSocket) {
            net::CloseSocket(connection);
        }
    }

    if (lifecycle::StopRequested()) {
        console::Print("stop requested: the gateway ends, and no exchange was cut\n");
        char answered[kClockTextCapacity];
        FormatLastAnswer(card, answered);
        char stopped[kClockTextCapacity];
        FormatClock(std::time(nullptr), stopped);
        TellState(lifecycle::GatewayState::kStopping,
                  "stopped on request at %s; exchanges served: %lu; last answer from the card: %s", stopped,
                  card.exchanges, answered);
    }
    serial_link::CloseComPort();
    if (listener != net::kInvalidSocket) {
        net::CloseSocket(listener);
    }
    return net::NetCleanup();
}
