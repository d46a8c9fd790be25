// The socket calls both programs make, with Windows Sockets 1.1 meaning on every platform.
//
// Start-ups are counted: `NetStartup` returns 0 and `NetCleanup` returns 0 when it ends a start that is
// still outstanding, `kSocketError` when none is. The clean-up that ends the last start closes every
// socket the program still holds, which ends its connections. Every call that fails leaves its number
// for `NetLastError`; read it right after the failure, before any other call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// Wide enough for a Winsock SOCKET on 32-bit and 64-bit Windows alike; printed as the int it holds.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kSocketError = -1;

// A TCP port exactly as the services database delivers it: in network byte order.
using ServicePort = std::uint16_t;

// The first address of a host entry, as resolution delivers it.
struct HostAddress {
    int family;
    int length;
    unsigned char bytes[16];
};

int NetStartup();
int NetCleanup();
int NetLastError();

// A service port as a number, for messages.
unsigned PortNumber(ServicePort port);

// False when the database has no such entry.
bool LookupService(const char* name, const char* protocol, ServicePort* port);
// False when the name does not resolve.
bool LookupHost(const char* name, HostAddress* address);

// An internet-family stream socket with the default protocol, or kInvalidSocket.
SocketHandle CreateStreamSocket();
// Sets TCP_NODELAY to `value`; returns 0 or kSocketError.
int SetNoDelay(SocketHandle socket, int value);
// Binds to `port` on every local IPv4 interface; returns 0 or kSocketError.
int BindAnyInterface(SocketHandle socket, ServicePort port);
int Listen(SocketHandle socket, int backlog);
// The connection's socket, or kInvalidSocket. The peer's address is not kept.
SocketHandle Accept(SocketHandle socket);
int Connect(SocketHandle socket, const HostAddress& address, ServicePort port);
// The count moved, 0 when the peer has closed its side (receive), or kSocketError.
int Send(SocketHandle socket, const char* bytes, int count);
int Receive(SocketHandle socket, char* bytes, int capacity);
// Bounds every later receive on the socket: one that has waited `milliseconds` (1 or more) fails with
// TimedOutError(). Set on a listening socket, it bounds the receives of the sockets it accepts from
// then on, and not the accept itself. Returns 0 or kSocketError.
int SetReceiveTimeLimit(SocketHandle socket, long milliseconds);
// 1 when a receive would not block, 0 when `milliseconds` passed first, kSocketError on failure.
int WaitReadable(SocketHandle socket, long milliseconds);
// Takes a socket that the program was handed (by a service manager) into its hold, as one it made: the
// last clean-up closes it. The socket, or kInvalidSocket when no more can be held.
SocketHandle AdoptSocket(SocketHandle socket);
// Fails, closing nothing, for a socket the program does not hold or after the last clean-up.
int CloseSocket(SocketHandle socket);

// The platform's number for an operation that timed out.
int TimedOutError();
// True when a failed accept's number is that of the connection it was taking, which ended (a reset, a
// network error) while it waited in the backlog: the listener is sound and the next accept can follow.
bool EndedBeforeAccept(int error);

}  // namespace net
