// The Win32 serial communications interface as it is.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/backend/serial_backend.h"
#include "platform/win32/device_gone.h"
#include "platform/win32/gathered_output.h"

namespace serial {
namespace {

// A HANDLE travels through DeviceHandle unchanged.
static_assert(sizeof(HANDLE) <= sizeof(DeviceHandle));
static_assert(sizeof(DCB) <= sizeof(LineSettings::native));
static_assert(kNoParity == NOPARITY);
static_assert(kOneStopBit == ONESTOPBIT);

// Ports above COM9 open only through the device namespace; it works for every other port too.
constexpr const char* kDeviceNamespace = "\\\\.\\";

// The one open port. `handle` is what the caller holds; `current` is the open device behind it,
// INVALID_HANDLE_VALUE while the device is gone. The line settings and time-outs last applied are kept,
// so that a device that comes back gets them again.
struct Port {
    DeviceHandle handle;
    HANDLE current;
    char path[MAX_PATH];
    bool lineApplied;
    DCB line;
    bool timeoutsApplied;
    COMMTIMEOUTS timeouts;
};
const Port kNoPort{kNoDevice, INVALID_HANDLE_VALUE, {}, false, {}, false, {}};
Port port = kNoPort;

HANDLE OpenExclusive(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// After a failed transfer: a device that is gone is closed, so that the next transfer opens it again.
BOOL FailTransfer() {
    const DWORD error = GetLastError();
    if (win32::IsDeviceGone(error) && port.current != INVALID_HANDLE_VALUE) {
        CloseHandle(port.current);
        port.current = INVALID_HANDLE_VALUE;
    }
    SetLastError(error);
    return FALSE;
}

// The device of the open port for a transfer, opening a device that was gone again with its settings;
// INVALID_HANDLE_VALUE, with the last error set, when there is none.
HANDLE TransferDevice(DeviceHandle device) {
    if (device != port.handle || device == kNoDevice) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (port.current != INVALID_HANDLE_VALUE) {
        return port.current;
    }
    const HANDLE reopened = OpenExclusive(port.path);
    if (reopened == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    if ((port.lineApplied && !SetCommState(reopened, &port.line)) ||
        (port.timeoutsApplied && !SetCommTimeouts(reopened, &port.timeouts))) {
        const DWORD error = GetLastError();
        CloseHandle(reopened);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    port.current = reopened;
    return reopened;
}

// The device for a call that configures the port as it is now.
HANDLE Native(DeviceHandle device) {
    return device == port.handle ? port.current : INVALID_HANDLE_VALUE;
}

// One WriteFile or ReadFile on the device open now or opened again, with the meaning of WriteDevice and
// ReadDevice.
template <typename Buffer>
int TransferOnce(BOOL(WINAPI* transfer)(HANDLE, Buffer, DWORD, LPDWORD, LPOVERLAPPED), DeviceHandle device,
                 Buffer bytes, unsigned long count, unsigned long* moved) {
    *moved = 0;
    const HANDLE current = TransferDevice(device);
    if (current == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD done = 0;
    const BOOL completed = transfer(current, bytes, count, &done, nullptr);
    *moved = done;
    return completed ? completed : FailTransfer();
}

}  // namespace

namespace win32 {

bool IsDeviceGone(unsigned long error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_NOT_READY:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
            return true;
        default:
            return false;
    }
}

}  // namespace win32

bool DevicePath(const char* comName, char* path, std::size_t capacity) {
    const int length = std::snprintf(path, capacity, "%s%s", kDeviceNamespace, comName);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
}

DeviceHandle OpenDevice(const char* comName) {
    char path[MAX_PATH];
    if (!DevicePath(comName, path, sizeof path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return kNoDevice;
    }
    const HANDLE device = OpenExclusive(path);
    if (device == INVALID_HANDLE_VALUE) {
        return kNoDevice;
    }
    port = Port{reinterpret_cast<DeviceHandle>(device), device, {}, false, {}, false, {}};
    std::memcpy(port.path, path, sizeof path);
    return port.handle;
}

void CloseDevice(DeviceHandle device) {
    if (device != kNoDevice && device == port.handle) {
        if (port.current != INVALID_HANDLE_VALUE) {
            CloseHandle(port.current);
        }
        port = kNoPort;
    }
}

int SerialLastError() {
    return static_cast<int>(GetLastError());
}

char* ErrorText(int error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text),
        0, nullptr);
    return length == 0 ? nullptr : text;
}

void FreeErrorText(char* text) {
    if (text != nullptr) {
        LocalFree(text);
    }
}

int PurgeDevice(DeviceHandle device, unsigned queues) {
    DWORD flags = 0;
    if ((queues & kInputQueue) != 0) {
        flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    }
    if ((queues & kOutputQueue) != 0) {
        flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    }
    return PurgeComm(Native(device), flags);
}

int SetupQueues(DeviceHandle device, unsigned long inputBytes, unsigned long outputBytes) {
    return SetupComm(Native(device), inputBytes, outputBytes);
}

int GetLineSettings(DeviceHandle device, LineSettings* settings) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(Native(device), &line)) {
        return 0;
    }
    settings->baudRate = line.BaudRate;
    settings->byteSize = line.ByteSize;
    settings->parity = line.Parity;
    settings->stopBits = line.StopBits;
    settings->abortOnError = line.fAbortOnError != 0;
    std::memcpy(settings->native, &line, sizeof line);
    return 1;
}

int SetLineSettings(DeviceHandle device, const LineSettings& settings) {
    DCB line{};
    std::memcpy(&line, settings.native, sizeof line);
    line.BaudRate = settings.baudRate;
    line.ByteSize = settings.byteSize;
    line.Parity = settings.parity;
    line.StopBits = settings.stopBits;
    line.fAbortOnError = settings.abortOnError ? 1 : 0;
    // A binary line whatever the port was left with (`mode COMn xon=on` is kept by Windows): XON and
    // XOFF in the card's answers are data, zero bytes are not dropped and no byte is replaced on a
    // parity error. Hardware flow control stays as the driver reported it.
    line.fOutX = 0;
    line.fInX = 0;
    line.fNull = 0;
    line.fErrorChar = 0;
    if (!SetCommState(Native(device), &line)) {
        return 0;
    }
    port.line = line;
    port.lineApplied = true;
    return 1;
}

int GetTimeouts(DeviceHandle device, Timeouts* timeouts) {
    COMMTIMEOUTS native{};
    if (!GetCommTimeouts(Native(device), &native)) {
        return 0;
    }
    timeouts->readInterval = native.ReadIntervalTimeout;
    timeouts->readTotalMultiplier = native.ReadTotalTimeoutMultiplier;
    timeouts->readTotalConstant = native.ReadTotalTimeoutConstant;
    timeouts->writeTotalMultiplier = native.WriteTotalTimeoutMultiplier;
    timeouts->writeTotalConstant = native.WriteTotalTimeoutConstant;
    return 1;
}

int SetTimeouts(DeviceHandle device, const Timeouts& timeouts) {
    COMMTIMEOUTS native{};
    native.ReadIntervalTimeout = timeouts.readInterval;
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    if (!SetCommTimeouts(Native(device), &native)) {
        return 0;
    }
    port.timeouts = native;
    port.timeoutsApplied = true;
    return 1;
}

bool IsDeviceOpen(DeviceHandle device) {
    return device == port.handle && device != kNoDevice && port.current != INVALID_HANDLE_VALUE;
}

bool CloseDeviceIfGone(DeviceHandle device) {
    if (!IsDeviceOpen(device)) {
        return false;
    }
    // ClearCommError neither reads nor purges: it reports the queue counts and clears the line's error
    // flags, which with fAbortOnError off hold up no transfer, and it fails once the device has gone.
    // Under Wine a pseudo-terminal whose other side closed fails it with ERROR_NOT_READY, as it fails a
    // write; GetCommModemStatus would not do, Wine refuses it on a pseudo-terminal that is there too.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(port.current, &errors, &status) || !win32::IsDeviceGone(GetLastError())) {
        return false;
    }
    FailTransfer();
    return true;
}

int ReopenDevice(DeviceHandle device) {
    return TransferDevice(device) != INVALID_HANDLE_VALUE ? 1 : 0;
}

namespace backend {

int WriteOnce(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written) {
    // Beyond the time its own bytes take on the line (at 9600 baud 3 ms for "re" and its carriage
    // return, about 0.5 s for the longest command), a write waits only behind bytes still queued, on a line
    // that flow control holds, or for a device that has gone and is opened again: ClearCommError tells the
    // first two and fails for the last.
    DWORD errors = 0;
    COMSTAT status{};
    if (console::AnythingGathered() &&
        (!ClearCommError(Native(device), &errors, &status) || status.cbOutQue > 0 || status.fCtsHold ||
         status.fDsrHold || status.fRlsdHold || status.fXoffHold)) {
        console::WriteGathered();
    }
    return TransferOnce<LPCVOID>(WriteFile, device, bytes, count, written);
}

int ReadOnce(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read) {
    console::WriteGathered();
    return TransferOnce<LPVOID>(ReadFile, device, bytes, count, read);
}

void SetLastError(int error) {
    ::SetLastError(static_cast<DWORD>(error));
}

}  // namespace backend

}  // namespace serial
