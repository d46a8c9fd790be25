// Windows Sockets 1.1 as it is.
#include "platform/sockets.h"

#include <winsock.h>

#include <algorithm>
#include <cstring>

#include "platform/backend/addresses.h"
#include "platform/win32/gathered_output.h"

namespace net {
namespace {

constexpr WORD kWinsockVersion = 0x0101;

// A SOCKET travels through SocketHandle unchanged.
static_assert(sizeof(SOCKET) <= sizeof(SocketHandle));
// These equalities let the functions below return Winsock's results as they come, and let callers
// test them against kInvalidSocket and kSocketError.
static_assert(static_cast<SocketHandle>(INVALID_SOCKET) == kInvalidSocket);
static_assert(SOCKET_ERROR == kSocketError);

SOCKET Native(SocketHandle socketHandle) {
    return static_cast<SOCKET>(socketHandle);
}

}  // namespace

// WSAStartup returns its error code itself; after a failed startup NetLastError cannot be asked
// for it.
int NetStartup() {
    WSADATA startData;
    return WSAStartup(kWinsockVersion, &startData);
}

int NetCleanup() {
    return WSACleanup();
}

int NetLastError() {
    return WSAGetLastError();
}

// A ServicePort holds network byte order; this turns it into the host's number, so the bytes 0x1F
// 0x90 give 8080.
unsigned PortNumber(ServicePort port) {
    return ntohs(port);
}

// The entry's s_port is in network byte order, as sin_port needs it, so it is narrowed but not
// swapped. A failed lookup leaves the caller's port as it was.
bool LookupService(const char* name, const char* protocol, ServicePort* port) {
    const servent* entry = getservbyname(name, protocol);
    if (entry == nullptr) {
        return false;
    }
    *port = static_cast<ServicePort>(entry->s_port);
    return true;
}

bool LookupHost(const char* name, HostAddress* address) {
    return TakeFirstAddress(gethostbyname(name), address);
}

SocketHandle CreateStreamSocket() {
    return static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0));
}

int SetNoDelay(SocketHandle socketHandle, int value) {
    return setsockopt(Native(socketHandle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                      sizeof value);
}

int BindAnyInterface(SocketHandle socketHandle, ServicePort port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // No htons here: the port is in network byte order already.
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(Native(socketHandle), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int Listen(SocketHandle socketHandle, int backlog) {
    return listen(Native(socketHandle), backlog);
}

SocketHandle Accept(SocketHandle socketHandle) {
    console::WriteGathered();
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    return static_cast<SocketHandle>(
        accept(Native(socketHandle), reinterpret_cast<sockaddr*>(&peer), &peerLength));
}

int Connect(SocketHandle socketHandle, const HostAddress& address, ServicePort port) {
    sockaddr_in server;
    FillServerAddress(address, port, &server);
    return connect(Native(socketHandle), reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

int Send(SocketHandle socketHandle, const char* bytes, int count) {
    return send(Native(socketHandle), bytes, count, 0);
}

int Receive(SocketHandle socketHandle, char* bytes, int capacity) {
    // A receive whose bytes have come returns at once, and an exchange's lines go on gathering: under
    // Wine asking costs one request to its server (for the socket's descriptor), a write of the lines one
    // on each side of the host's pipe.
    u_long waiting = 0;
    if (console::AnythingGathered() &&
        (ioctlsocket(Native(socketHandle), FIONREAD, &waiting) != 0 || waiting == 0)) {
        console::WriteGathered();
    }
    return recv(Native(socketHandle), bytes, capacity, 0);
}

// Winsock takes this limit as a DWORD of milliseconds, not as a timeval.
int SetReceiveTimeLimit(SocketHandle socketHandle, long milliseconds) {
    const DWORD limit = static_cast<DWORD>(milliseconds);
    return setsockopt(Native(socketHandle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                      sizeof limit);
}

int WaitReadable(SocketHandle socketHandle, long milliseconds) {
    console::WriteGathered();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socketHandle), &readable);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // Winsock ignores the first argument; it is there for Berkeley sockets.
    const int ready = select(0, &readable, nullptr, nullptr, &limit);
    return ready == SOCKET_ERROR ? kSocketError : (ready > 0 ? 1 : 0);
}

SocketHandle AdoptSocket(SocketHandle socketHandle) {
    return socketHandle;
}

int CloseSocket(SocketHandle socketHandle) {
    return closesocket(Native(socketHandle));
}

// An expired select sets no error, so a caller that reports one takes its code from here.
int TimedOutError() {
    return WSAETIMEDOUT;
}

bool EndedBeforeAccept(int error) {
    // Winsock gives WSAECONNRESET for a connection reset before it was accepted; Wine, WSAENOTCONN.
    return error == WSAECONNRESET || error == WSAENOTCONN;
}

}  // namespace net
