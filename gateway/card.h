// The card's state, and with it what the gateway tells of itself: one struct that the main routine
// keeps, and the functions that change it.
//
// One function changes the state, and it is the one place that tells the outside of a change: a line
// on the console (none for the first kServing, nor for kNotServing, whose step has written its own)
// and, at once, a notice to the service manager (lifecycle::NotifyState, whose state is derived from
// this one). Of the card's own states the service manager hears from the moment the gateway listens
// (ServeCard), on Linux with READY=1 in that first notice; that the gateway stops or does not serve it
// hears whenever it comes.
//
// A port that cannot be opened ends the run, except under a service manager, where a failure that may
// pass (a device missing, held by another program, or refusing a configuration step) leaves the
// gateway serving without its card while the port is tried again: first 50 ms after the failure, then
// after twice as long each time, up to 200 ms. A failure that lasts as long as the run
// (serial_link::OpenFailureLasts) ends it as a service too. A try that fails for a new reason writes a
// line and tells it; one that succeeds greets the card and serves it.
//
// A card served is watched while the gateway waits for a client, without a byte read: on Linux the wait
// itself ends when the port's device hangs up, on Windows the wait ends in time to look at the port on
// a period (lifecycle::DeviceCheckPeriodMs). A port found gone, there or by an exchange, is kWithoutCard,
// told once at err; it is opened again on the tries' back-off, 50 ms after it went and then up to every
// 200 ms, and by every exchange, each time as a transfer opens it again: no greeting, the card's queued
// bytes kept. Once it opens, the card is served again and said to be.
//
// Between changes, the figures (the exchanges since the gateway started, the last answer) are told at most
// once a second where the service manager shows the status line as it stands, a change that came sooner once
// the second is up. The main routine's wait for a client ends in time for the next try and that notice
// (WaitMs), and TendCard then does what is due.
//
// A stop that comes during an exchange is told at once, where the service manager shows the status
// line as it stands: each exchange holds ready a "stopping: " line with the figures as the exchange
// began (lifecycle::HoldStopNotice), which the stop itself sends while the exchange is finished; the
// change to kStopping, after the exchange, tells the last line as ever.
#pragma once

#include <cstddef>
#include <ctime>

#include "gateway/serial/serial_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial_device.h"

namespace gateway {

enum class State {
    // Before the port is open: nothing is told yet. A Card{} is in this state.
    kStarting,
    // Clients are served with their card.
    kServing,
    // Clients are served, every reply "No Response", while the port, which could not be opened, is
    // tried again: a service only.
    kWaitingForPort,
    // Clients are served, every reply "No Response": the port went away since it was opened, and it is
    // opened again on the tries' back-off and by each exchange (platform/serial_device.h).
    kWithoutCard,
    // The gateway ends between two exchanges, on request.
    kStopping,
    // The gateway cannot serve and ends.
    kNotServing,
};

// What an exchange gave its client: the card's answer; "No Response" (the card's read failed, the port
// was not there, or no command was written); or no reply, which the client did not ask for.
enum class Reply {
    kAnswered,
    kNoResponse,
    kNone,
};

constexpr std::size_t kComNameCapacity = 128;
constexpr std::size_t kDeviceNameCapacity = 256;
// Room for one status line.
constexpr std::size_t kStatusCapacity = 448;

struct Card {
    State state;
    // When the state began.
    std::time_t since;
    // The port as an operator knows it: its "COM" name and the device that the name opens.
    const char* portArgument;
    char com[kComNameCapacity];
    char device[kDeviceNameCapacity];
    // Whether the gateway listens yet, and on which TCP port.
    bool listening;
    unsigned tcpPort;
    // When the gateway started (OpenCard): the exchanges are counted from then, by what they gave.
    std::time_t started;
    unsigned long answered;
    unsigned long noResponse;
    unsigned long withoutReply;
    // 0 while the card has answered no request.
    std::time_t lastAnswer;
    // The port's next try, how long after the last failure it came, and that failure's message
    // without its line ends; and when a port served is looked at next where the wait does not watch it.
    steady::Deadline nextRetry;
    long retryWaitMs;
    char openFailure[serial_link::kOpenFailureCapacity];
    steady::Deadline nextCheck;
    // Whether the service manager shows the status line as it stands, whether figures wait to be told,
    // and when they may be.
    bool figuresShown;
    bool figuresPending;
    steady::Deadline nextFigures;
    // Why the gateway does not serve, in kNotServing; once it listened, the figures follow.
    char notServing[kStatusCapacity];
};

// Names the port after `portArgument` and opens it (serial_link::OpenComPort, which writes why it
// failed). True when the gateway goes on: its card greeted and served, or, under a service manager
// (`asService`), the port waited for after a failure that may pass. `portArgument` lives as long as the
// card.
bool OpenCard(Card* card, const char* portArgument, bool asService);
// The gateway listens on `tcpPort`: the service manager hears of the card, first now. `figuresShown`
// is lifecycle::StatusLineShown().
void ServeCard(Card* card, unsigned tcpPort, bool figuresShown);
// Tries the port again, looks whether the port served has gone, and tells the figures, when each is
// due.
void TendCard(Card* card);
// How long the wait for a client may last so that TendCard comes in time: below 0 for no end.
long WaitMs(const Card& card);
// The device that the wait for a client watches (lifecycle::AcceptUnlessStopped): the port's while its
// card is served, serial::kNoDevice otherwise.
serial::DeviceHandle WatchedDevice(const Card& card);
// False while the port is waited for: nothing is written to the card then.
bool PortThere(const Card& card);
// One exchange was served, and gave its client `reply`. A port that the exchange found gone, or opened
// again, changes the state.
void CountExchange(Card* card, Reply reply);
// A client was accepted, and its exchange begins: a stop from now on is told at once. EndExchange: the
// exchange is over, its connection closed, and a stop ends the gateway at once.
void BeginExchange(const Card& card);
void EndExchange(const Card& card);
// A stop was requested: the gateway ends.
void StopServing(Card* card);
// The gateway cannot serve: the reason, formatted as printf does, is its status line.
TEV_PRINTF_FORMAT(2, 3) void EndServing(Card* card, const char* format, ...);

}  // namespace gateway
