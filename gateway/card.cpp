#include "gateway/card.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/service_name.h"
#include "platform/lifecycle.h"
#include "platform/serial_device.h"

namespace gateway {
namespace {

// Once the port can be opened, the card is greeted and served within 2 s, even a silent card, whose
// greeting takes 1.55 s. A card that went and is back is served on the same tries, without a greeting.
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

// Room for the figures with three counts of 20 digits each.
constexpr std::size_t kFiguresCapacity = 256;

// The figures that every status line of a gateway that listens ends with.
void FormatFigures(const Card& card, char (&figures)[kFiguresCapacity]) {
    char started[kClockTextCapacity];
    FormatClock(card.started, started);
    char lastAnswer[kClockTextCapacity] = "none yet";
    if (card.lastAnswer != 0) {
        FormatClock(card.lastAnswer, lastAnswer);
    }
    std::snprintf(figures, sizeof figures,
                  "exchanges since the gateway started at %s: %lu answered, %lu No Response, %lu without "
                  "reply; last answer from the card: %s",
                  started, card.answered, card.noResponse, card.withoutReply, lastAnswer);
}

// The failure's message without the line ends that end it (Win32's texts bring their own).
void CopyWithoutLineEnds(const char* message, char (&text)[serial_link::kOpenFailureCapacity]) {
    std::snprintf(text, sizeof text, "%s", message);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
}

// What the platform layer is told of each state.
lifecycle::GatewayState ToldState(State state) {
    switch (state) {
        case State::kServing:
            return lifecycle::GatewayState::kServing;
        case State::kWaitingForPort:
        case State::kWithoutCard:
            return lifecycle::GatewayState::kWithoutCard;
        case State::kStopping:
            return lifecycle::GatewayState::kStopping;
        case State::kStarting:
        case State::kNotServing:
            break;
    }
    return lifecycle::GatewayState::kNotServing;
}

// A status line, formatted as printf does, and cut short should it not fit.
TEV_PRINTF_FORMAT(2, 3) void FormatLine(char (&status)[kStatusCapacity], const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(status, sizeof status, format, arguments);
    va_end(arguments);
}

void FormatStatus(const Card& card, char (&status)[kStatusCapacity]) {
    char since[kClockTextCapacity];
    FormatClock(card.since, since);
    char figures[kFiguresCapacity];
    FormatFigures(card, figures);
    switch (card.state) {
        case State::kServing:
            FormatLine(status, "serving %s (%s) on TCP port %u of the %s service since %s; %s", card.com,
                       card.device, card.tcpPort, wire::ServiceName(), since, figures);
            break;
        case State::kWaitingForPort:
            FormatLine(status,
                       "waiting for %s (%s), which cannot be opened since %s: %s; TCP port %u of the %s "
                       "service answers No Response meanwhile; %s",
                       card.com, card.device, since, card.openFailure, card.tcpPort, wire::ServiceName(),
                       figures);
            break;
        case State::kWithoutCard:
            FormatLine(status,
                       "without its card since %s: %s (%s) went away, opened again at each exchange; TCP "
                       "port %u of the %s service answers No Response meanwhile; %s",
                       since, card.com, card.device, card.tcpPort, wire::ServiceName(), figures);
            break;
        case State::kStopping:
            FormatLine(status, "stopped on request at %s; %s", since, figures);
            break;
        case State::kStarting:
        case State::kNotServing:
            if (card.listening) {
                FormatLine(status, "%s; %s", card.notServing, figures);
            } else {
                FormatLine(status, "%s", card.notServing);
            }
            break;
    }
}

// Tells the service manager the state, with the figures as they are now, which starts their interval
// anew. Of the card's own states it hears only once the gateway listens, and, where it shows the status
// line as it stands, no more once a stop was requested: it has heard that the gateway stops
// (BeginExchange), and the last notice comes with the end.
void TellState(Card* card) {
    const bool cardsOwn = card->state != State::kStopping && card->state != State::kNotServing;
    const bool stopTold = card->figuresShown && lifecycle::StopRequested();
    if (cardsOwn && (!card->listening || stopTold)) {
        card->figuresPending = false;
        return;
    }
    char status[kStatusCapacity];
    FormatStatus(*card, status);
    lifecycle::NotifyState(ToldState(card->state), status);
    card->figuresPending = false;
    card->nextFigures = steady::DeadlineAfter(kNoticeIntervalMs);
}

void WaitForPort(Card* card, long waitMs) {
    card->retryWaitMs = waitMs;
    card->nextRetry = steady::DeadlineAfter(waitMs);
}

// Where the wait for a client does not watch the port itself, the port is checked this often.
void ScheduleCheck(Card* card) {
    card->nextCheck = steady::DeadlineAfter(std::max(lifecycle::DeviceCheckPeriodMs(), 0L));
}

// The one place where the state changes: the change's line, its notice, and when the port is looked
// at next: a card served is watched, one gone is tried again from kFirstRetryMs on.
void SetState(Card* card, State state) {
    const State was = card->state;
    card->state = state;
    card->since = std::time(nullptr);
    switch (state) {
        case State::kServing:
            ScheduleCheck(card);
            if (was == State::kWaitingForPort) {
                console::Print("%s (%s) is open and its card greeted: serving it\n", card->com, card->device);
            } else if (was == State::kWithoutCard) {
                console::Print("%s (%s) is back: serving its card\n", card->com, card->device);
            }
            break;
        case State::kWaitingForPort:
            console::PrintToStdout(console::Priority::kWarning,
                                   "%s (%s) cannot be opened: clients are served without the card, every "
                                   "reply No Response, while it is tried again\n",
                                   card->com, card->device);
            break;
        case State::kWithoutCard:
            WaitForPort(card, kFirstRetryMs);
            // The one line at err while the card is gone: the failures of its exchanges are at notice
            // (serial_link::FailurePriority).
            console::PrintToStdout(console::Priority::kError,
                                   "%s (%s) went away: every reply is No Response until it is back\n",
                                   card->com, card->device);
            break;
        case State::kStopping:
            console::Print("stop requested: the gateway ends, and no exchange was cut\n");
            break;
        case State::kStarting:
        case State::kNotServing:
            break;
    }
    TellState(card);
}

void RetryPort(Card* card) {
    if (serial_link::RetryOpenComPort(card->portArgument) != 0) {
        SetState(card, State::kServing);
        return;
    }
    WaitForPort(card, std::min(2 * card->retryWaitMs, kRetryCeilingMs));
    char failure[serial_link::kOpenFailureCapacity];
    CopyWithoutLineEnds(serial_link::OpenFailure(), failure);
    if (std::strcmp(failure, card->openFailure) != 0) {
        std::memcpy(card->openFailure, failure, sizeof failure);
        console::PrintToStdout(console::Priority::kWarning, "%s (%s) still cannot be opened: %s\n", card->com,
                               card->device, card->openFailure);
        TellState(card);
    }
}

bool Due(const steady::Deadline& deadline) {
    return steady::MillisecondsLeft(deadline) == 0;
}

// A card that went is opened again as an exchange opens it: without a greeting, quietly while it fails.
void ReopenPort(Card* card) {
    if (serial_link::ReopenComPort() != 0) {
        SetState(card, State::kServing);
        return;
    }
    WaitForPort(card, std::min(2 * card->retryWaitMs, kRetryCeilingMs));
}

// Where the wait watches the port, it ends when the port goes, and every end is worth a look, which
// reads nothing; elsewhere the port is looked at on its period.
void CheckPort(Card* card) {
    if (lifecycle::DeviceCheckPeriodMs() >= 0 && !Due(card->nextCheck)) {
        return;
    }
    if (serial_link::ClosePortIfGone()) {
        SetState(card, State::kWithoutCard);
    } else {
        ScheduleCheck(card);
    }
}

bool FiguresDue(const Card& card) {
    return card.figuresPending && Due(card.nextFigures);
}

}  // namespace

bool OpenCard(Card* card, const char* portArgument, bool asService) {
    card->started = std::time(nullptr);
    card->portArgument = portArgument;
    std::snprintf(card->com, sizeof card->com, "%s%s", serial::kComPrefix, portArgument);
    if (!serial::DevicePath(card->com, card->device, sizeof card->device)) {
        card->device[0] = '\0';
    }
    const bool opened = serial_link::OpenComPort(portArgument) != 0;
    CopyWithoutLineEnds(serial_link::OpenFailure(), card->openFailure);
    if (opened) {
        SetState(card, State::kServing);
        return true;
    }
    if (!asService || serial_link::OpenFailureLasts()) {
        return false;
    }
    // A device that failed its configuration is not held between two tries.
    serial_link::CloseComPort();
    WaitForPort(card, kFirstRetryMs);
    SetState(card, State::kWaitingForPort);
    return true;
}

void ServeCard(Card* card, unsigned tcpPort, bool figuresShown) {
    card->listening = true;
    card->tcpPort = tcpPort;
    card->figuresShown = figuresShown;
    TellState(card);
}

void TendCard(Card* card) {
    if (card->state == State::kWaitingForPort && Due(card->nextRetry)) {
        RetryPort(card);
    } else if (card->state == State::kWithoutCard && Due(card->nextRetry)) {
        ReopenPort(card);
    } else if (card->state == State::kServing) {
        CheckPort(card);
    }
    if (FiguresDue(*card)) {
        TellState(card);
    }
}

long WaitMs(const Card& card) {
    long long waitMs = -1;
    if (card.state == State::kWaitingForPort || card.state == State::kWithoutCard) {
        waitMs = steady::MillisecondsLeft(card.nextRetry);
    } else if (card.state == State::kServing && lifecycle::DeviceCheckPeriodMs() >= 0) {
        waitMs = steady::MillisecondsLeft(card.nextCheck);
    }
    if (card.figuresPending && (waitMs < 0 || steady::MillisecondsLeft(card.nextFigures) < waitMs)) {
        waitMs = steady::MillisecondsLeft(card.nextFigures);
    }
    return static_cast<long>(waitMs);
}

serial::DeviceHandle WatchedDevice(const Card& card) {
    return card.state == State::kServing ? serial_link::PortDevice() : serial::kNoDevice;
}

bool PortThere(const Card& card) {
    return card.state != State::kWaitingForPort;
}

void CountExchange(Card* card, Reply reply) {
    switch (reply) {
        case Reply::kAnswered:
            ++card->answered;
            card->lastAnswer = std::time(nullptr);
            break;
        case Reply::kNoResponse:
            ++card->noResponse;
            break;
        case Reply::kNone:
            ++card->withoutReply;
            break;
    }
    // A transfer that found the device gone closed it; one that opened it again brings it back.
    const State now =
        !PortThere(*card) ? card->state : (serial_link::PortOpen() ? State::kServing : State::kWithoutCard);
    if (now != card->state) {
        SetState(card, now);
    } else if (card->figuresShown && steady::MillisecondsLeft(card->nextFigures) == 0) {
        TellState(card);
    } else {
        card->figuresPending = card->figuresShown;
    }
}

void BeginExchange(const Card& card) {
    if (!card.figuresShown) {
        return;
    }
    char figures[kFiguresCapacity];
    FormatFigures(card, figures);
    char status[kStatusCapacity];
    FormatLine(status, "stopping: finishing the exchange of the connected client; %s", figures);
    lifecycle::HoldStopNotice(status);
}

void EndExchange(const Card& card) {
    if (card.figuresShown) {
        lifecycle::ReleaseStopNotice();
    }
}

void StopServing(Card* card) {
    SetState(card, State::kStopping);
}

void EndServing(Card* card, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(card->notServing, sizeof card->notServing, format, arguments);
    va_end(arguments);
    SetState(card, State::kNotServing);
}

}  // namespace gateway
