// The gateway's dealings with whatever starts and stops it: a stop that lets the exchange in flight
// finish, a listening socket handed over by the service manager, and word to the service manager of
// what the gateway is doing.
//
// WatchForStop, called once the gateway listens, makes a stop request end the gateway between two
// exchanges instead of in one: on Linux SIGTERM (what a service manager's stop sends) and SIGINT (a
// terminal's Ctrl-C); on Windows a console's Ctrl-C or Ctrl-Break, or the stop event that a service host
// names in TEVGATE_STOP_EVENT. A second request ends the process at once, as an unwatched one did.
// AcceptUnlessStopped waits for the next client like net::Accept, and returns kInvalidSocket with
// StopRequested() true when a stop came first.
//
// TakeHandedListener takes the listening socket that a service manager passed (the LISTEN_PID and
// LISTEN_FDS protocol of sd_listen_fds(3)); where none can be passed (Windows) there is never one.
//
// UnderServiceManager tells whether a service manager runs the gateway: systemd (NOTIFY_SOCKET names
// its socket) on Linux, TevgateService (TEVGATE_SERVICE_HOST names the service) on Windows. A gateway
// started by hand is not.
//
// NotifyServiceManager sends newline-separated assignments ("READY=1\nSTATUS=...", sd_notify(3)) to the
// socket that NOTIFY_SOCKET names; without it, or on Windows, it does nothing.
#pragma once

#include "platform/sockets.h"

namespace lifecycle {

void WatchForStop();
bool StopRequested();
net::SocketHandle AcceptUnlessStopped(net::SocketHandle listener);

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
void NotifyServiceManager(const char* assignments);

}  // namespace lifecycle
