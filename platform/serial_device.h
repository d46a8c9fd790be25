// A serial port with Win32 meaning on every platform: opened by its "COM" name and held exclusively,
// configured through a line-settings record and five time-outs, read and written synchronously.
//
// Calls that return int give nonzero for success and 0 for failure, and leave the failure's number for
// `SerialLastError`. A read or write that ends by a time-out succeeds with the count moved so far, which
// may be 0. Only one port is open at a time.
//
// A transfer that finds the device gone (an adapter unplugged, a pseudo-terminal closed) fails and
// closes the device; every later transfer first opens the same name again, with the same exclusivity,
// line settings and time-outs, and fails while that open fails. The handle stays the same throughout.
// Between transfers, CloseDeviceIfGone asks whether the device has gone without reading or writing, so
// that what the card sent meanwhile stays queued for the next read, and closes a device that has gone;
// ReopenDevice opens it again as the next transfer would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serial {

// Wide enough for a Win32 HANDLE on 32-bit and 64-bit Windows alike.
using DeviceHandle = std::intptr_t;
constexpr DeviceHandle kNoDevice = -1;

// What every port's name begins with: "COM2" is the second port.
constexpr char kComPrefix[] = "COM";

constexpr unsigned char kNoParity = 0;
constexpr unsigned char kOddParity = 1;
constexpr unsigned char kEvenParity = 2;
constexpr unsigned char kOneStopBit = 0;

// What the link changes of the line settings; every other setting stays as the driver reported it,
// carried in `native`.
struct LineSettings {
    unsigned long baudRate;
    unsigned char byteSize;
    unsigned char parity;
    unsigned char stopBits;
    bool abortOnError;
    alignas(8) unsigned char native[96];
};

// All in milliseconds. Reads end when more than `readInterval` passes between two bytes (once the first
// has come), or `readTotalMultiplier` times the count asked for plus `readTotalConstant` after the call
// began; writes likewise by their total. A zero total means no limit.
struct Timeouts {
    unsigned long readInterval;
    unsigned long readTotalMultiplier;
    unsigned long readTotalConstant;
    unsigned long writeTotalMultiplier;
    unsigned long writeTotalConstant;
};

// The device that the port named `comName` opens: on Linux the path it maps to ("/dev/ttyS1", or the
// entry of TEVGATE_DEVICE_DIR when that is set and not empty), on Windows the device name. False when it
// maps to none or does not fit.
bool DevicePath(const char* comName, char* path, std::size_t capacity);
// Opens the port named `comName` ("COM2"), read-write, exclusively; kNoDevice on failure.
DeviceHandle OpenDevice(const char* comName);
void CloseDevice(DeviceHandle device);
// True while a device is open behind `device`: false for a handle the layer does not hold, and once a
// transfer has found the device gone and closed it, until a transfer opens it again.
bool IsDeviceOpen(DeviceHandle device);
// True when the device open behind `device` has gone (hung up, or in error): it is then closed, as a
// transfer that finds it gone closes it, and the last error says why. False while it is there, and for
// a device that is not open. Nothing is read, written or purged.
bool CloseDeviceIfGone(DeviceHandle device);
// Opens the device behind `device` again after it went, by the same name, with the same exclusivity,
// line settings and time-outs as a transfer does: nonzero when it is open now (also when it never
// closed), 0 with the last error set when it cannot be opened.
int ReopenDevice(DeviceHandle device);
int SerialLastError();

// The system's text for an error number, or nullptr when it has none; release it with FreeErrorText.
char* ErrorText(int error);
void FreeErrorText(char* text);

// Which queues a purge empties; pending transfers in them are aborted.
constexpr unsigned kInputQueue = 1;
constexpr unsigned kOutputQueue = 2;
int PurgeDevice(DeviceHandle device, unsigned queues);
int SetupQueues(DeviceHandle device, unsigned long inputBytes, unsigned long outputBytes);
int GetLineSettings(DeviceHandle device, LineSettings* settings);
int SetLineSettings(DeviceHandle device, const LineSettings& settings);
int GetTimeouts(DeviceHandle device, Timeouts* timeouts);
int SetTimeouts(DeviceHandle device, const Timeouts& timeouts);
// Both return nonzero when the call completed and store the count moved.
int WriteDevice(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written);
int ReadDevice(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read);

}  // namespace serial
