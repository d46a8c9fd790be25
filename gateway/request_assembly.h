// A request as the gateway receives it: pieces stored one behind the other, the buffer always
// zero-terminated. Its first byte is the reply flag; the text behind it, up to the first zero byte, is
// the command for the card.
#pragma once

#include <cstddef>

namespace gateway {

// The most a request may have, all its pieces together; the buffer has room for the zero byte behind.
constexpr int kMaxRequestLength = 1024;
constexpr std::size_t kRequestCapacity = kMaxRequestLength + 1;

struct Request {
    char bytes[kRequestCapacity];
    int stored;
};

void ClearRequest(Request* request);
// Where the next piece is to be received, and how much room is left there.
char* PieceSpace(Request* request);
int PieceRoom(const Request& request);
// Takes the `received` bytes just stored at PieceSpace: true when they end the request (a carriage
// return among them) or the buffer is full.
bool TakePiece(Request* request, int received);

// What of a request's command the card receives. The card takes a command as ended by its carriage
// return: a command without one, or bytes behind the last one, would run into the next client's command.
enum class Relay {
    // Written as it stands: ended by its carriage return, or empty or longer than the link writes, which
    // the link refuses with its own message.
    kAsItStands,
    // Written up to and including its last carriage return, which may be the flag byte (nothing
    // written); the `leftOut` bytes behind it are not.
    kUpToLastCarriageReturn,
    // Not written: a zero byte ended the command before any carriage return.
    kEndedByZeroByte,
    // Not written: the client's close ended the request inside its command.
    kEndedByClose,
};

struct CommandRelay {
    Relay relay;
    // How many of the command's first bytes are written.
    std::size_t length;
    std::size_t leftOut;
};

CommandRelay PlanRelay(const Request& request);
// Ends the command after its first `length` bytes.
void CutCommand(Request* request, std::size_t length);

inline char ReplyFlag(const Request& request) {
    return request.bytes[0];
}

inline const char* Command(const Request& request) {
    return request.bytes + 1;
}

}  // namespace gateway
