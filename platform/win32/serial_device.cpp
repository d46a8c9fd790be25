// The Win32 serial communications interface as it is.
#include "serial_device.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace serial {
namespace {

// A HANDLE travels through DeviceHandle unchanged: both are 32 bits on this target.
static_assert(sizeof(HANDLE) <= sizeof(DeviceHandle));
static_assert(sizeof(DCB) <= sizeof(LineSettings::native));
static_assert(kNoParity == NOPARITY);
static_assert(kOneStopBit == ONESTOPBIT);

// Ports above COM9 open only through the device namespace; it works for every other port too.
constexpr const char* kDeviceNamespace = "\\\\.\\";

HANDLE Native(DeviceHandle device) {
    return reinterpret_cast<HANDLE>(device);
}

}  // namespace

DeviceHandle OpenDevice(const char* comName) {
    char path[MAX_PATH];
    const int length = std::snprintf(path, sizeof path, "%s%s", kDeviceNamespace, comName);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return kNoDevice;
    }
    const HANDLE device =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return device == INVALID_HANDLE_VALUE ? kNoDevice : reinterpret_cast<DeviceHandle>(device);
}

void CloseDevice(DeviceHandle device) {
    if (device != kNoDevice) {
        CloseHandle(Native(device));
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

int PurgeDevice(DeviceHandle device) {
    return PurgeComm(Native(device), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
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
    return SetCommState(Native(device), &line);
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
    return SetCommTimeouts(Native(device), &native);
}

int WriteDevice(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written) {
    DWORD moved = 0;
    const BOOL completed = WriteFile(Native(device), bytes, count, &moved, nullptr);
    *written = moved;
    return completed;
}

int ReadDevice(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read) {
    DWORD moved = 0;
    const BOOL completed = ReadFile(Native(device), bytes, count, &moved, nullptr);
    *read = moved;
    return completed;
}

}  // namespace serial
