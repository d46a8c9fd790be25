/*
 * Stands in for the link, device, clock and lifecycle functions at link time, all working on one
 * set of variables. A test sets the conditions, the code under test calls the replaced functions,
 * and these act on the conditions and record the clock's value at each call for the test to read
 * back. The variables outlive a test case, so Reset must come before each new scenario.
 */
#include "tests/unit/fake_card_surroundings.h"

#include <cstdio>

#include "gateway/serial/serial_link.h"
#include "platform/clock.h"
#include "platform/serial_device.h"

namespace {

long long now = 0;
bool opens = true;
bool failureLasts = false;
std::string failure;
bool portOpen = true;
bool deviceThere = true;
long deviceCheckPeriodMs = -1;
std::vector<long long> retries;
std::vector<long long> checks;
std::vector<long long> reopens;
std::vector<fake_card_surroundings::Notice> notices;
bool stopRequested = false;
std::string heldStopNotice;

// Sets both flags from the scripted outcome, so a successful open also brings an unplugged device
// back and a failed one leaves neither port nor device.
int Open() {
    portOpen = opens;
    deviceThere = opens;
    return opens ? 1 : 0;
}

}  // namespace

namespace fake_card_surroundings {

void Reset() {
    now = 0;
    SucceedOpens();
    portOpen = true;
    deviceThere = true;
    deviceCheckPeriodMs = -1;
    retries.clear();
    checks.clear();
    reopens.clear();
    notices.clear();
    stopRequested = false;
    heldStopNotice.clear();
}

void FailOpens(const char* message, bool lasts) {
    opens = false;
    failure = message;
    failureLasts = lasts;
}

void SucceedOpens() {
    opens = true;
    failure.clear();
    failureLasts = false;
}

void KeepPortOpen(bool open) {
    portOpen = open;
    deviceThere = open;
}

// Leaves portOpen as it is, so that the next ClosePortIfGone still sees an open port and reports
// the loss.
void UnplugDevice() {
    deviceThere = false;
}

void PlugDeviceBack() {
    deviceThere = true;
}

void SetDeviceCheckPeriod(long milliseconds) {
    deviceCheckPeriodMs = milliseconds;
}

const std::vector<long long>& Checks() {
    return checks;
}

const std::vector<long long>& Reopens() {
    return reopens;
}

void AdvanceClock(long long milliseconds) {
    now += milliseconds;
}

const std::vector<long long>& Retries() {
    return retries;
}

void RequestStop() {
    stopRequested = true;
}

const std::vector<Notice>& Notices() {
    return notices;
}

const std::string& HeldStopNotice() {
    return heldStopNotice;
}

}  // namespace fake_card_surroundings

namespace serial_link {

int OpenComPort(const char*) {
    return Open();
}

int RetryOpenComPort(const char*) {
    retries.push_back(now);
    return Open();
}

// The pointer is into `failure`, so it holds only until the next FailOpens, SucceedOpens or Reset.
const char* OpenFailure() {
    return failure.c_str();
}

bool OpenFailureLasts() {
    return failureLasts;
}

bool PortOpen() {
    return portOpen;
}

serial::DeviceHandle PortDevice() {
    return portOpen ? 3 : serial::kNoDevice;
}

// True only for the call that closes the port: `gone` is taken before portOpen changes, and a
// second call finds it closed and returns false, though its time is recorded too.
bool ClosePortIfGone() {
    checks.push_back(now);
    const bool gone = portOpen && !deviceThere;
    portOpen = portOpen && deviceThere;
    return gone;
}

// Depends on the device being there, not on the outcome set by FailOpens.
int ReopenComPort() {
    reopens.push_back(now);
    portOpen = deviceThere;
    return portOpen ? 1 : 0;
}

void CloseComPort() {
    portOpen = false;
}

}  // namespace serial_link

namespace serial {

// snprintf returns the full length even when it cuts the text: "COM5" gives 14 characters and
// needs a capacity of 15, so a length equal to the capacity fails.
bool DevicePath(const char* comName, char* path, std::size_t capacity) {
    const int length = std::snprintf(path, capacity, "/dev/fake/%s", comName);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

}  // namespace serial

namespace steady {

long long NowMilliseconds() {
    return now;
}

}  // namespace steady

namespace lifecycle {

void NotifyState(GatewayState state, const char* status) {
    notices.push_back({now, state, status});
}

bool StopRequested() {
    return stopRequested;
}

long DeviceCheckPeriodMs() {
    return deviceCheckPeriodMs;
}

void HoldStopNotice(const char* status) {
    heldStopNotice = status;
}

void ReleaseStopNotice() {
    heldStopNotice.clear();
}

}  // namespace lifecycle
