// The serial link's hand-over of one read's bytes to the caller's buffer. The input is a capacity (two
// bytes, 1 up) and the bytes the card sent; the read takes what one read of min(capacity, 128) takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/wire_protocol.h"
#include "gateway/serial/serial_link.h"
#include "tests/fuzz/check.h"

namespace {

constexpr char kUntouched = '#';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t capacity = 1 + ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % 512);
    const std::uint8_t* card = data + 2;
    const std::size_t count = std::min({size - 2, capacity, wire::kMaxAnswerRead});

    char received[wire::kMaxAnswerRead] = {};
    std::memcpy(received, card, count);
    // Exactly the caller's capacity, so that the sanitizer sees any write past it.
    char* answer = new char[capacity];
    std::memset(answer, kUntouched, capacity);
    serial_link::HandOverAnswer(received, count, answer);

    const std::size_t textLength = strnlen(answer, count);
    Check(textLength < count);
    // The text is the card's bytes up to the first zero byte, never the last byte read.
    const std::size_t expected = strnlen(reinterpret_cast<const char*>(card), count - 1);
    Check(textLength == expected);
    Check(std::memcmp(answer, card, textLength) == 0);
    for (std::size_t i = textLength; i < count; ++i) {
        Check(answer[i] == '\0');
    }
    for (std::size_t i = count; i < capacity; ++i) {
        Check(answer[i] == kUntouched);
    }
    delete[] answer;
    return 0;
}
