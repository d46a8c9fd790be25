// What both programs agree on across one TCP connection.
//
// A request is the reply flag, the command text and a carriage return; the gateway answers only when the
// flag is 'y' or 'Y', with the card's answer and no terminator, and then closes the connection. Both sides
// find the port under one services entry; the port is used exactly as the entry delivers it.
#pragma once

#include <cstddef>
#include <string_view>

namespace wire {

constexpr const char* kServiceName = "Oxvellink";
constexpr const char* kProtocolName = "tcp";

constexpr char kReplyWanted = 'y';
constexpr char kReplyWantedUpper = 'Y';
constexpr char kRequestEnd = '\r';

// The longest command the gateway writes to the card, carriage return included. The card receives the
// request's bytes after its first, the flag byte: so a client's flag and command together may be no
// longer, for every request a client builds to be relayed whole.
constexpr std::size_t kMaxCommandLength = 511;

// The text the gateway sends when the card gave no answer.
constexpr std::string_view kNoResponse = "No Response";

// The most bytes the gateway takes from the card for one reply; the reply is that read less its last
// byte, so a reply is at most 127 bytes of answer, or "No Response".
constexpr std::size_t kMaxAnswerRead = 128;
constexpr std::size_t kMaxReplyLength = kMaxAnswerRead - 1;
// Both programs' reply buffers: twice a read, room for any reply and its terminator.
constexpr std::size_t kReplyBufferCapacity = 2 * kMaxAnswerRead;
static_assert(kReplyBufferCapacity > kMaxReplyLength && kReplyBufferCapacity > kNoResponse.size());

// True when the flag byte asks the gateway for a reply.
constexpr bool WantsReply(char flag) {
    return flag == kReplyWanted || flag == kReplyWantedUpper;
}

}  // namespace wire
