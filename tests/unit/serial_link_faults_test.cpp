// The serial link's open against a device whose every call can be made to fail: each failure has its
// own message, exactly, and stops the open there. And the greeting's drain against a card that never
// stops sending, on the device's own clock. And the open tried again, which writes nothing and holds no
// device when it fails. And which failures last as long as the run, and what the open sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/wire_protocol.h"
#include "gateway/exchange_time.h"
#include "gateway/serial/serial_link.h"
#include "platform/clock.h"
#include "tests/unit/fake_serial_device.h"

namespace {

using fake_serial::Call;

struct OpenFailure {
    Call call;
    int error;
    const char* message;
};

const OpenFailure kFailures[] = {
    {Call::kOpen, 2, "COM open failed: Port=COM5 Error=2 - The system cannot find the file specified.\r\n\n"},
    {Call::kOpen, 10093, "COM open failed: Port=COM5 Error=10093\n"},
    {Call::kPurge, 6, "PurgeComm failed: Port=COM5 Error=6\n"},
    {Call::kSetupQueues, 87, "SetupComm failed: Port=COM5 Error=87\n"},
    {Call::kGetLineSettings, 31, "GetCommState failed: Port=COM5 Error=31\n"},
    {Call::kSetLineSettings, 87, "SetCommState failed: Port=COM5 Error = 87\n"},
    {Call::kGetTimeouts, 1, "GetCommTimeouts failed: Port=COM5 Error = 1\n"},
    {Call::kSetTimeouts, 87, "SetCommTimeouts failed: Port=COM5 Error = 87\n"},
};

void ExpectNoLaterStep(Call failed) {
    for (int later = static_cast<int>(failed) + 1; later < static_cast<int>(Call::kCount); ++later) {
        EXPECT_EQ(fake_serial::CallsMade(static_cast<Call>(later)), 0) << later;
    }
}

TEST(SerialLinkFaults, EachFailingStepOfTheOpenHasItsMessageAndEndsTheOpen) {
    for (const OpenFailure& failure : kFailures) {
        SCOPED_TRACE(failure.message);
        fake_serial::Reset();
        fake_serial::FailCall(failure.call, failure.error);
        testing::internal::CaptureStderr();
        EXPECT_EQ(serial_link::OpenComPort("5"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), failure.message);
        EXPECT_STREQ(serial_link::OpenFailure(), failure.message);
        // No later step runs, and the card is not greeted; a device that opened stays open.
        ExpectNoLaterStep(failure.call);
        EXPECT_EQ(fake_serial::DeviceHeld(), failure.call != Call::kOpen);
        serial_link::CloseComPort();
    }
}

// The open sets 9600 baud, 8 data bits, no parity, one stop bit and no abort on an error, and carries
// what else the driver reported as it was; and the link's time-outs.
TEST(SerialLinkFaults, TheOpenSetsTheLineAndTheTimeOutsAndKeepsTheRestAsReported) {
    fake_serial::Reset();
    ASSERT_EQ(serial_link::OpenComPort("5"), 1);
    const serial::LineSettings line = fake_serial::LineSettingsSet();
    EXPECT_EQ(line.baudRate, 9600u);
    EXPECT_EQ(line.byteSize, 8);
    EXPECT_EQ(line.parity, serial::kNoParity);
    EXPECT_EQ(line.stopBits, serial::kOneStopBit);
    EXPECT_FALSE(line.abortOnError);
    EXPECT_EQ(std::memcmp(line.native, fake_serial::kDriversLine.native, sizeof line.native), 0);
    const serial::Timeouts timeouts = fake_serial::TimeoutsSet();
    EXPECT_EQ(timeouts.readInterval, gateway::kPortTimeouts.readInterval);
    EXPECT_EQ(timeouts.readTotalMultiplier, gateway::kPortTimeouts.readTotalMultiplier);
    EXPECT_EQ(timeouts.readTotalConstant, gateway::kPortTimeouts.readTotalConstant);
    EXPECT_EQ(timeouts.writeTotalMultiplier, gateway::kPortTimeouts.writeTotalMultiplier);
    EXPECT_EQ(timeouts.writeTotalConstant, gateway::kPortTimeouts.writeTotalConstant);
    serial_link::CloseComPort();
}

// However the card sends, the greeting's answers are drained for 3 s at the most: each read of the drain
// asks for no more bytes than can come in what is left, a read of n bytes lasting up to 10 ms a byte
// plus 50 ms. The two greeting reads of six bytes before it take 110 ms each.
TEST(SerialLinkFaults, ABabblingCardDelaysTheStartByTheDrainsThreeSecondsAtMost) {
    constexpr long long kGreetingReadsMs = 2 * (10 * 6 + 50);
    constexpr long long kDrainMs = 3000;
    fake_serial::Reset();
    fake_serial::Babble();
    const long long begun = steady::NowMilliseconds();
    EXPECT_EQ(serial_link::OpenComPort("5"), 1);
    const long long took = steady::NowMilliseconds() - begun;
    EXPECT_LE(took, kGreetingReadsMs + kDrainMs);
    // Not a read less than fits: what is left at the end holds not even one byte's read.
    EXPECT_GT(took, kGreetingReadsMs + kDrainMs - (10 + 50));
    // And none asks for more than the link's buffer holds, one answer read.
    EXPECT_LE(fake_serial::LargestRead(), wire::kMaxAnswerRead);
    serial_link::CloseComPort();
}

TEST(SerialLinkFaults, OpenTriedAgainWritesNothingAndHoldsNoDeviceUntilItSucceeds) {
    for (const OpenFailure& failure : kFailures) {
        SCOPED_TRACE(failure.message);
        fake_serial::Reset();
        fake_serial::FailCall(failure.call, failure.error);
        testing::internal::CaptureStderr();
        EXPECT_EQ(serial_link::RetryOpenComPort("5"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(serial_link::OpenFailure(), failure.message);
        ExpectNoLaterStep(failure.call);
        EXPECT_FALSE(fake_serial::DeviceHeld());
        EXPECT_FALSE(serial_link::PortOpen());
    }
    fake_serial::Reset();
    EXPECT_EQ(serial_link::RetryOpenComPort("5"), 1);
    EXPECT_STREQ(serial_link::OpenFailure(), "");
    EXPECT_TRUE(serial_link::PortOpen());
    // Greeted twice, as at the first open.
    EXPECT_EQ(fake_serial::CallsMade(Call::kWrite), 2);
    serial_link::CloseComPort();
    EXPECT_FALSE(fake_serial::DeviceHeld());
    EXPECT_FALSE(serial_link::PortOpen());
}

// Only what nothing in the run can change lasts: an argument that does not fit, a name that maps to no
// device. A device that is missing or refuses a step may be mended; an open that succeeds clears it.
TEST(SerialLinkFaults, OnlyAnOverlongArgumentOrANameOfNoDeviceFailsLastingly) {
    const std::string longest(124, '9');
    const struct {
        std::string argument;
        bool mapsToNoDevice;
        Call failing;
        bool lasts;
    } kOpens[] = {
        {longest + "9", false, Call::kCount, true}, {"5", true, Call::kOpen, true},
        {"5", false, Call::kOpen, false},           {longest, false, Call::kOpen, false},
        {"5", false, Call::kPurge, false},          {"5", false, Call::kSetTimeouts, false},
        {"5", false, Call::kCount, false},
    };
    for (const auto& open : kOpens) {
        SCOPED_TRACE(open.argument + (open.mapsToNoDevice ? " of no device" : ""));
        for (int (*openPort)(const char*) : {serial_link::OpenComPort, serial_link::RetryOpenComPort}) {
            // After a lasting failure, which says nothing of the next open.
            serial_link::RetryOpenComPort((longest + "9").c_str());
            fake_serial::Reset();
            if (open.mapsToNoDevice) {
                fake_serial::MapNoDevice();
            }
            if (open.failing != Call::kCount) {
                fake_serial::FailCall(open.failing, 2);
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(openPort(open.argument.c_str()), open.failing == Call::kCount && !open.lasts ? 1 : 0);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(serial_link::OpenFailureLasts(), open.lasts);
            serial_link::CloseComPort();
        }
    }
}

}  // namespace
