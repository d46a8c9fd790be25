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

// True when the client's close ended the request inside its command: a command of one byte or more, and
// neither a carriage return nor a full buffer. Written to the card, it would run into the next one.
bool EndsInsideCommand(const Request& request);

inline char ReplyFlag(const Request& request) {
    return request.bytes[0];
}

inline const char* Command(const Request& request) {
    return request.bytes + 1;
}

}  // namespace gateway
