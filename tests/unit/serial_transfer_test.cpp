// The reopen rule both serial backends share: a transfer that finds the device gone before any byte
// moved is made once more, on the device opened again; never more than once, and never after bytes
// moved, which a second transfer would send or take again. The backend is a fake whose transfers do
// what each case scripts.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/backend/serial_backend.h"

namespace {

// One transfer of the backend: its result and count, whether the device is open after it, and the
// error it leaves.
struct Attempt {
    int result;
    unsigned long moved;
    bool openAfter;
    int error;
};

bool deviceOpen = true;
int lastError = 0;
std::vector<Attempt> script;
std::size_t attemptsMade = 0;

int Transfer(unsigned long* moved) {
    if (attemptsMade == script.size()) {
        ++attemptsMade;
        *moved = 0;
        lastError = -1;
        return 0;
    }
    const Attempt& attempt = script[attemptsMade++];
    *moved = attempt.moved;
    deviceOpen = attempt.openAfter;
    lastError = attempt.error;
    return attempt.result;
}

}  // namespace

namespace serial {

int SerialLastError() {
    return lastError;
}

bool IsDeviceOpen(DeviceHandle) {
    return deviceOpen;
}

namespace backend {

int WriteOnce(DeviceHandle, const char*, unsigned long, unsigned long* written) {
    return Transfer(written);
}

int ReadOnce(DeviceHandle, char*, unsigned long, unsigned long* read) {
    return Transfer(read);
}

void SetLastError(int error) {
    lastError = error;
}

}  // namespace backend
}  // namespace serial

namespace {

// Error numbers as the POSIX backend gives them: the loss, and a failed open.
constexpr int kDeviceLost = 5;
constexpr int kNoSuchDevice = 2;
constexpr int kOtherFailure = 31;

struct TransferCase {
    const char* name;
    bool openBefore;
    std::vector<Attempt> attempts;
    int result;
    unsigned long moved;
    int error;
};

TEST(SerialTransfer, ADeviceFoundGoneIsOpenedAgainForOneMoreTransferOnly) {
    const TransferCase cases[] = {
        {"success", true, {{1, 3, true, 0}}, 1, 3, 0},
        {"gone, back under its name: the second transfer counts",
         true,
         {{0, 0, false, kDeviceLost}, {1, 3, true, 0}},
         1,
         3,
         0},
        {"gone, and its open fails: the loss is reported, once",
         true,
         {{0, 0, false, kDeviceLost}, {0, 0, false, kNoSuchDevice}},
         0,
         0,
         kDeviceLost},
        {"gone, opened again, and that transfer fails: its own error",
         true,
         {{0, 0, false, kDeviceLost}, {0, 0, true, kOtherFailure}},
         0,
         0,
         kOtherFailure},
        {"gone after bytes moved: not made again", true, {{0, 2, false, kDeviceLost}}, 0, 2, kDeviceLost},
        {"a failure that leaves the device open", true, {{0, 0, true, kOtherFailure}}, 0, 0, kOtherFailure},
        {"gone before the transfer: its open fails, once",
         false,
         {{0, 0, false, kNoSuchDevice}},
         0,
         0,
         kNoSuchDevice},
    };
    for (const char* direction : {"write", "read"}) {
        for (const TransferCase& c : cases) {
            SCOPED_TRACE(std::string(direction) + ": " + c.name);
            deviceOpen = c.openBefore;
            script = c.attempts;
            attemptsMade = 0;
            char bytes[4] = "abc";
            unsigned long moved = 99;
            const int result = std::string(direction) == "write" ? serial::WriteDevice(1, bytes, 3, &moved)
                                                                 : serial::ReadDevice(1, bytes, 3, &moved);
            EXPECT_EQ(result != 0, c.result != 0);
            EXPECT_EQ(moved, c.moved);
            EXPECT_EQ(serial::SerialLastError(), c.error);
            EXPECT_EQ(attemptsMade, c.attempts.size());
        }
    }
}

}  // namespace
