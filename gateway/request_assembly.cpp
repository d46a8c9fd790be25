#include "gateway/request_assembly.h"

#include <cstring>

#include "common/wire_protocol.h"

namespace gateway {

void ClearRequest(Request* request) {
    std::memset(request->bytes, 0, sizeof request->bytes);
    request->stored = 0;
}

char* PieceSpace(Request* request) {
    return request->bytes + request->stored;
}

int PieceRoom(const Request& request) {
    return kMaxRequestLength - request.stored;
}

bool TakePiece(Request* request, int received) {
    const bool endsRequest = std::memchr(PieceSpace(request), wire::kRequestEnd, received) != nullptr;
    request->stored += received;
    request->bytes[request->stored] = '\0';
    return endsRequest || request->stored == kMaxRequestLength;
}

CommandRelay PlanRelay(const Request& request) {
    const char* command = Command(request);
    const std::size_t length = std::strlen(command);
    if (length == 0 || length > wire::kMaxCommandLength) {
        return {Relay::kAsItStands, length, 0};
    }
    const char* lastEnd = std::strrchr(command, wire::kRequestEnd);
    if (lastEnd == nullptr) {
        // The command is every byte behind the flag unless a zero byte came first. A flag byte that is
        // itself a carriage return ends the request, and the whole command stands behind it.
        if (length + 1 < static_cast<std::size_t>(request.stored)) {
            return {Relay::kEndedByZeroByte, 0, length};
        }
        if (ReplyFlag(request) == wire::kRequestEnd) {
            return {Relay::kUpToLastCarriageReturn, 0, length};
        }
        return {Relay::kEndedByClose, 0, length};
    }
    const std::size_t ended = static_cast<std::size_t>(lastEnd - command) + 1;
    if (ended == length) {
        return {Relay::kAsItStands, length, 0};
    }
    return {Relay::kUpToLastCarriageReturn, ended, length - ended};
}

void CutCommand(Request* request, std::size_t length) {
    request->bytes[1 + length] = '\0';
}

}  // namespace gateway
