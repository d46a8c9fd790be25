// The time-outs that bound one exchange, and from them the longest an exchange can take: what a stop,
// which lets the exchange in flight finish, may have to wait for. The service manager's stop time-outs
// are derived from kLongestExchangeMs, so that a stop never cuts an exchange that keeps to its bounds.
#pragma once

#include "common/wire_protocol.h"
#include "platform/serial_device.h"

namespace gateway {

// A client that has neither ended its request nor closed by then is dropped.
constexpr long kRequestTimeLimitMs = 10000;

// The card's port, in milliseconds: a read ends 50 ms after its last byte, and a transfer of n bytes at
// the latest after 10 x n + 50 ms.
constexpr serial::Timeouts kPortTimeouts{50, 10, 50, 10, 50};

constexpr long long WriteLimitMs(std::size_t bytes) {
    return static_cast<long long>(kPortTimeouts.writeTotalMultiplier) * static_cast<long long>(bytes) +
           static_cast<long long>(kPortTimeouts.writeTotalConstant);
}

constexpr long long ReadLimitMs(std::size_t bytes) {
    return static_cast<long long>(kPortTimeouts.readTotalMultiplier) * static_cast<long long>(bytes) +
           static_cast<long long>(kPortTimeouts.readTotalConstant);
}

// A transfer that finds the device gone before a byte moved is made once more on the device opened again
// (platform/backend/serial_transfer.cpp), with its whole time-out: should the device go while a transfer
// waits and be back at once, that transfer takes twice its time-out.
constexpr int kTriesOfATransfer = 2;

// The longest command's write and the reply's read, each made once: 6,490 ms.
constexpr long long kLongestTransfersMs =
    WriteLimitMs(wire::kMaxCommandLength) + ReadLimitMs(wire::kMaxAnswerRead);

// The whole request limit, then those transfers, each tried twice: 22,980 ms.
constexpr long long kLongestExchangeMs = kRequestTimeLimitMs + kTriesOfATransfer * kLongestTransfersMs;

}  // namespace gateway
