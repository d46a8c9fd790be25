/*
 * Plays a serial device in memory, so that tests can fail chosen steps of an open and measure
 * waits without real time passing. Tests set the failures and the card's behaviour through
 * fake_serial; the code under test then calls the serial functions, which consult and update the
 * same file-wide state. Most device operations pass through Take, which counts them and decides
 * whether they fail. That state outlives a test, so each test calls Reset before it sets anything
 * up.
 */
#include "tests/unit/fake_serial_device.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>

namespace {

using fake_serial::Call;

constexpr serial::DeviceHandle kFakeDevice = 7;
// An error number with a system text, and the text Win32 gives it; any other number has none.
constexpr int kErrorWithText = 2;
char errorText[] = "The system cannot find the file specified.\r\n";

// Indexed by Call: zero lets the call succeed, any other value is the error it fails with.
int failing[static_cast<std::size_t>(Call::kCount)];
int made[static_cast<std::size_t>(Call::kCount)];
int lastError = 0;
bool babbling = false;
unsigned long largestRead = 0;
serial::Timeouts timeoutsSet{};
serial::LineSettings lineSet{};
long long now = 0;
// Whether the device is open: from a successful open to its close.
bool held = false;
bool mapsToNoDevice = false;

// Counts the call; false, with the error set, when it is to fail.
bool Take(Call call) {
    const auto index = static_cast<std::size_t>(call);
    // Counted before the failure check, so a call that fails is counted too.
    ++made[index];
    if (failing[index] != 0) {
        lastError = failing[index];
        return false;
    }
    return true;
}

}  // namespace

namespace fake_serial {

// The clock is left running on: a test must compare two readings of it, not expect it to start at
// zero.
void Reset() {
    std::fill(std::begin(failing), std::end(failing), 0);
    std::fill(std::begin(made), std::end(made), 0);
    lastError = 0;
    babbling = false;
    largestRead = 0;
    timeoutsSet = {};
    lineSet = {};
    held = false;
    mapsToNoDevice = false;
}

void Babble() {
    babbling = true;
}

void FailCall(Call call, int error) {
    failing[static_cast<std::size_t>(call)] = error;
}

int CallsMade(Call call) {
    return made[static_cast<std::size_t>(call)];
}

unsigned long LargestRead() {
    return largestRead;
}

bool DeviceHeld() {
    return held;
}

serial::LineSettings LineSettingsSet() {
    return lineSet;
}

serial::Timeouts TimeoutsSet() {
    return timeoutsSet;
}

void MapNoDevice() {
    mapsToNoDevice = true;
}

}  // namespace fake_serial

namespace serial {

bool DevicePath(const char* comName, char* path, std::size_t capacity) {
    const int length = std::snprintf(path, capacity, "/dev/fake/%s", comName);
    // snprintf returns the length the whole path needs, so a length equal to capacity already
    // means that the end was cut off.
    return !mapsToNoDevice && length > 0 && static_cast<std::size_t>(length) < capacity;
}

DeviceHandle OpenDevice(const char*) {
    held = Take(Call::kOpen);
    return held ? kFakeDevice : kNoDevice;
}

void CloseDevice(DeviceHandle device) {
    if (device == kFakeDevice) {
        held = false;
    }
}

bool IsDeviceOpen(DeviceHandle device) {
    return device == kFakeDevice && held;
}

// The device never goes: it is there for as long as it is held.
bool CloseDeviceIfGone(DeviceHandle) {
    return false;
}

// Neither counted nor failed through Take: it only tells whether the device is still held.
int ReopenDevice(DeviceHandle device) {
    return IsDeviceOpen(device) ? 1 : 0;
}

int SerialLastError() {
    return lastError;
}

char* ErrorText(int error) {
    return error == kErrorWithText ? errorText : nullptr;
}

// Nothing to release, since ErrorText hands out a static array.
void FreeErrorText(char*) {}

int PurgeDevice(DeviceHandle, unsigned) {
    return Take(Call::kPurge);
}

int SetupQueues(DeviceHandle, unsigned long, unsigned long) {
    return Take(Call::kSetupQueues);
}

int GetLineSettings(DeviceHandle, LineSettings* settings) {
    *settings = fake_serial::kDriversLine;
    return Take(Call::kGetLineSettings);
}

int SetLineSettings(DeviceHandle, const LineSettings& settings) {
    if (!Take(Call::kSetLineSettings)) {
        return 0;
    }
    // Stored only on success, so a refused setting leaves the last accepted one visible to the
    // test.
    lineSet = settings;
    return 1;
}

int GetTimeouts(DeviceHandle, Timeouts* current) {
    *current = {};
    return Take(Call::kGetTimeouts);
}

int SetTimeouts(DeviceHandle, const Timeouts& timeouts) {
    if (!Take(Call::kSetTimeouts)) {
        return 0;
    }
    timeoutsSet = timeouts;
    return 1;
}

int WriteDevice(DeviceHandle, const char*, unsigned long count, unsigned long* written) {
    *written = Take(Call::kWrite) ? count : 0;
    return *written == count;
}

int ReadDevice(DeviceHandle, char* bytes, unsigned long count, unsigned long* read) {
    *read = 0;
    if (!Take(Call::kRead)) {
        return 0;
    }
    largestRead = std::max(largestRead, count);
    // A read of 6 bytes at 10 ms a byte plus 50 ms moves the clock by 110 ms, whether or not bytes
    // come. A failed read returns earlier and takes no time.
    now += static_cast<long long>(timeoutsSet.readTotalMultiplier * count + timeoutsSet.readTotalConstant);
    if (babbling) {
        std::fill(bytes, bytes + count, 'x');
        *read = count;
    }
    // A silent card's read also succeeds, with zero bytes, as one that timed out.
    return 1;
}

}  // namespace serial

namespace steady {

long long NowMilliseconds() {
    return now;
}

}  // namespace steady
