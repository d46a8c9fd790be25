// Prints, as CMake settings, how long a stop of the systemd unit may take: the longest exchange that a
// stop lets finish, from the gateway's own time-outs, and the unit's TimeoutStopSec= in whole seconds,
// which leaves the gateway room to end after it. The build runs it on the machine it builds for and puts
// both into Tevgate@.service, so that the unit's time-out follows the time-outs wherever they change.
// It also prints the longest exchange's transfers, each made once, for the tests to check against.
#include <cstdio>

#include "gateway/exchange_time.h"

namespace {

// After the exchange the gateway closes its port and listener, tells systemd it stops and exits, which
// takes milliseconds; the rest is for timers that wake late on a loaded machine.
constexpr long long kEndingRoomMs = 2000;

constexpr long long kStopTimeOutSeconds = (gateway::kLongestExchangeMs + kEndingRoomMs + 999) / 1000;

static_assert(kStopTimeOutSeconds * 1000 >= gateway::kLongestExchangeMs + kEndingRoomMs,
              "systemd would end a gateway that is still finishing an exchange within its bounds");

}  // namespace

int main() {
    std::printf(
        "set(TEV_LONGEST_EXCHANGE_MS %lld)\n"
        "set(TEV_LONGEST_TRANSFERS_MS %lld)\n"
        "set(TEV_STOP_TIME_OUT_SEC %lld)\n",
        gateway::kLongestExchangeMs, gateway::kLongestTransfersMs, kStopTimeOutSeconds);
    return 0;
}
