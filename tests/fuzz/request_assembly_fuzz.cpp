// The gateway's request assembly from a sequence of received pieces. The input is a list of pieces,
// each a length byte and that many bytes; the end of the input is the client's close. Each piece is cut
// to the room that is left, as a receive would be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wire_protocol.h"
#include "gateway/log_text.h"
#include "gateway/request_assembly.h"
#include "tests/fuzz/check.h"

namespace {

// The request's text as a log shows it holds printable ASCII alone, and reads back to the bytes.
void CheckLogText(const char* text) {
    static char logText[gateway::kLogTextCapacity];
    gateway::EscapeForLog(text, logText);
    std::size_t at = 0;
    for (const char* shown = logText; *shown != '\0'; ++at) {
        Check(*shown >= 0x20 && *shown < 0x7f);
        char byte = *shown++;
        if (byte == '\\') {
            const char kind = *shown++;
            if (kind == 'x') {
                char digits[3] = {shown[0], shown[1], '\0'};
                Check(std::strspn(digits, "0123456789abcdef") == 2);
                byte = static_cast<char>(std::strtoul(digits, nullptr, 16));
                shown += 2;
            } else {
                Check(std::strchr("\\nrt", kind) != nullptr && kind != '\0');
                byte = kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : '\\';
            }
        }
        Check(text[at] == byte);
    }
    Check(text[at] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static gateway::Request request;
    static char received[gateway::kMaxRequestLength * 4];
    gateway::ClearRequest(&request);
    std::size_t receivedCount = 0;
    bool complete = false;
    bool sawCarriageReturn = false;
    std::size_t at = 0;
    while (!complete && at < size) {
        // Lengths up to 4 * 255: two pieces fill the whole buffer.
        const std::size_t wanted = static_cast<std::size_t>(data[at++]) * 4;
        const std::size_t available = std::min(wanted, size - at);
        const int piece = static_cast<int>(std::min<std::size_t>(available, gateway::PieceRoom(request)));
        if (piece == 0) {
            break;
        }
        std::memcpy(gateway::PieceSpace(&request), data + at, static_cast<std::size_t>(piece));
        std::memcpy(received + receivedCount, data + at, static_cast<std::size_t>(piece));
        sawCarriageReturn =
            std::memchr(data + at, wire::kRequestEnd, static_cast<std::size_t>(piece)) != nullptr;
        at += static_cast<std::size_t>(piece);
        receivedCount += static_cast<std::size_t>(piece);
        complete = gateway::TakePiece(&request, piece);

        Check(request.stored == static_cast<int>(receivedCount));
        Check(request.stored <= gateway::kMaxRequestLength);
        Check(request.bytes[request.stored] == '\0');
        // The receiving ends on a carriage return in the piece or a full buffer, and only then.
        Check(complete == (sawCarriageReturn || request.stored == gateway::kMaxRequestLength));
    }

    // The reply flag is the first byte received; the command is what followed it, up to a zero byte.
    Check(gateway::ReplyFlag(request) == (receivedCount > 0 ? static_cast<char>(received[0]) : '\0'));
    const char* command = gateway::Command(request);
    const std::size_t commandLength = std::strlen(command);
    Check(commandLength + 1 <= std::max<std::size_t>(receivedCount, 1));
    Check(receivedCount == 0 || std::memcmp(command, received + 1, commandLength) == 0);
    Check(commandLength + 1 >= receivedCount || received[commandLength + 1] == '\0');
    // What reaches the card is a prefix of the command that is empty or ends with a carriage return;
    // only a command the link refuses for its length is handed over otherwise.
    const gateway::CommandRelay relay = gateway::PlanRelay(request);
    Check(relay.length <= commandLength);
    Check(relay.relay == gateway::Relay::kAsItStands ? relay.length == commandLength && relay.leftOut == 0
                                                     : relay.length + relay.leftOut == commandLength);
    Check(relay.length == 0 || relay.length > wire::kMaxCommandLength ||
          command[relay.length - 1] == wire::kRequestEnd);
    const bool written =
        relay.relay == gateway::Relay::kAsItStands || relay.relay == gateway::Relay::kUpToLastCarriageReturn;
    Check(written || relay.length == 0);
    // Only a close can end a request inside a command that no zero byte cut short.
    Check(relay.relay != gateway::Relay::kEndedByClose || !complete);
    CheckLogText(request.bytes);
    return 0;
}
