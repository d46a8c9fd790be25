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

bool EndsInsideCommand(const Request& request) {
    return request.stored < kMaxRequestLength && Command(request)[0] != '\0' &&
           std::memchr(request.bytes, wire::kRequestEnd, static_cast<std::size_t>(request.stored)) == nullptr;
}

}  // namespace gateway
