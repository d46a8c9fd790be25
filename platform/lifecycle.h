// The gateway's dealings with whatever starts and stops it: a stop that lets the exchange in flight
// finish, a listening socket handed over by the service manager, and word to the service manager of
// what the gateway is doing.
//
// WatchForStop, called once the gateway listens, makes a stop request end the gateway between two
// exchanges instead of in one: on Linux SIGTERM (what a service manager's stop sends) and SIGINT (a
// terminal's Ctrl-C); on Windows a console's Ctrl-C or Ctrl-Break, or the stop event that a service host
// names in TEVGATE_STOP_EVENT (a value that names no such event is ignored, with a line saying so). A
// second request ends the process at once, as an unwatched one did.
// AcceptUnlessStopped waits for the next client like net::Accept, and returns kInvalidSocket with
// StopRequested() true when a stop came first. Given a wait of 0 or more milliseconds, it also returns
// kInvalidSocket, with `*noClient` true, when that time passed with neither a client nor a stop; a wait
// below 0 has no end. Given an open serial device, `watched` (serial::kNoDevice for none), on Linux it
// also returns kInvalidSocket with `*noClient` true once the device hangs up or is in error; it reads
// nothing of it, and bytes that the device receives meanwhile neither end the wait nor leave its queue.
// DeviceCheckPeriodMs is how often the caller asks serial::CloseDeviceIfGone itself where the wait
// cannot watch a device (Windows), and below 0 where it does. PauseUnlessStopped waits `milliseconds`,
// and ends at once when a stop request comes first or has come (StopRequested() then tells).
//
// TakeHandedListener takes the listening socket that a service manager passed (the LISTEN_PID and
// LISTEN_FDS protocol of sd_listen_fds(3)); where none can be passed (Windows) there is never one.
//
// StatusLineShown tells whether the service manager shows NotifyState's line as it stands, so that
// bringing its figures up to date is worth a notice: true under systemd, false without a service
// manager and on Windows, where each change of state is an event of its own.
//
// UnderServiceManager tells whether a service manager runs the gateway: systemd (NOTIFY_SOCKET names
// its socket) on Linux, TevgateService (TEVGATE_SERVICE_HOST names the service) on Windows. A gateway
// started by hand is not.
//
// NotifyState tells the service manager what the gateway does now, with one line on it for an
// operator. It is called at each change of state, and again with the same state only to bring the
// figures in the line up to date. On Linux it sends STATUS= by the protocol of sd_notify(3) to the
// socket that NOTIFY_SOCKET names, with READY=1 when the gateway first serves and STOPPING=1 once it
// stops. On Windows, where a service has no status text, each change of state writes the line to the
// gateway's output, which TevgateService logs, and reports it as an event under the service's source
// in the Application log. Without a service manager it does nothing.
//
// HoldStopNotice, at the start of an exchange, makes ready the notice that a stop during the exchange
// gives at once, while the exchange is still finished: on Linux STOPPING=1 with `status`, sent by the
// stop's signal handler itself (or by HoldStopNotice, should the stop have come first), so that the
// service manager hears of the stop within moments whatever the exchange waits for. ReleaseStopNotice,
// once the exchange is over, takes it back: a stop then ends the gateway at once, and NotifyState says
// so. On Windows, whose service has no status line, nothing is held: the stop is told as the gateway ends.
#pragma once

#include "platform/serial_device.h"
#include "platform/sockets.h"

namespace lifecycle {

void WatchForStop();
bool StopRequested();
net::SocketHandle AcceptUnlessStopped(net::SocketHandle listener, long waitMs, serial::DeviceHandle watched,
                                      bool* noClient);
long DeviceCheckPeriodMs();
void PauseUnlessStopped(long milliseconds);

enum class Handing {
    kNone,
    // One IPv4 stream socket, listening: `listener`, on `port`, held like one the program made.
    kTaken,
    // Something was passed, but not exactly one listening IPv4 stream socket; nothing is taken.
    kUnusable,
};
struct HandedListener {
    Handing handing;
    net::SocketHandle listener;
    net::ServicePort port;
};
HandedListener TakeHandedListener();

bool UnderServiceManager();
bool StatusLineShown();

// On Windows: the variable in which TevgateService names the event it sets to stop the gateway, and
// the suffix that names the event's companion, which the gateway sets once it watches the stop event.
constexpr char kStopEventVariable[] = "TEVGATE_STOP_EVENT";
constexpr char kWatchedSuffix[] = ".watched";

enum class GatewayState {
    // Clients are served, with their card.
    kServing,
    // Clients are served, every reply "No Response": the card's port cannot be opened or has gone.
    kWithoutCard,
    // The gateway ends between two exchanges.
    kStopping,
    // The gateway cannot serve and ends: the line says why.
    kNotServing,
};
void NotifyState(GatewayState state, const char* status);
void HoldStopNotice(const char* status);
void ReleaseStopNotice();

}  // namespace lifecycle
