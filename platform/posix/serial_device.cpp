// Win32 serial meaning over termios: a raw binary line, held exclusively, whose reads and writes end by
// the Win32 time-out rules. The descriptor stays non-blocking; the waiting is done here with poll and
// deadlines on the monotonic clock, since VTIME's tenths of a second cannot express the time-outs.
//
// Exclusivity is an flock on the open device, not TIOCEXCL: the system drops an flock with the process
// however it ends, as Windows closes an exclusive handle, while TIOCEXCL outlives the process as long as
// anything else holds the terminal open, and would refuse the port to the next unprivileged gateway.
// Programs that take the same lock are refused; programs that take none are not kept out.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/backend/serial_backend.h"
#include "platform/clock.h"
#include "platform/posix/device_descriptor.h"
#include "platform/posix/output_queue.h"

namespace serial {
namespace {

static_assert(sizeof(termios) <= sizeof(LineSettings::native));

constexpr const char* kDeviceDirVariable = "TEVGATE_DEVICE_DIR";

struct BaudRate {
    speed_t speed;
    unsigned long bitsPerSecond;
};
constexpr BaudRate kBaudRates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                                   {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};

// The bits per second of a terminal's speed, 0 for one the table does not name.
unsigned long BitsPerSecond(speed_t speed) {
    const BaudRate* rate = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                                        [&](const BaudRate& r) { return r.speed == speed; });
    return rate == std::end(kBaudRates) ? 0 : rate->bitsPerSecond;
}

constexpr std::size_t kPathCapacity = 4096;

// The one open port. `handle` is what the caller holds; `fd` is the descriptor behind it, -1 while the
// device is gone. `line` is the last line setting applied, so that a device that comes back gets it
// again; `timeouts` are kept here because a terminal has no such setting.
struct Port {
    DeviceHandle handle;
    int fd;
    char path[kPathCapacity];
    bool lineApplied;
    termios line;
    Timeouts timeouts;
};
const Port kNoPort{kNoDevice, -1, {}, false, {}, {}};
Port port = kNoPort;

// When a transfer ends by time, if it does: a Win32 total or interval of zero is no limit.
struct Limit {
    bool set;
    steady::Deadline deadline;
};
constexpr Limit kNoLimit{false, {}};

Limit TotalLimit(unsigned long multiplier, unsigned long constant, unsigned long count) {
    if (multiplier == 0 && constant == 0) {
        return kNoLimit;
    }
    return {true, steady::DeadlineAfter(static_cast<long long>(multiplier) * static_cast<long long>(count) +
                                        static_cast<long long>(constant))};
}

Limit IntervalLimit(unsigned long interval) {
    return interval == 0 ? kNoLimit : Limit{true, steady::DeadlineAfter(interval)};
}

Limit Earlier(Limit a, Limit b) {
    if (!a.set) {
        return b;
    }
    if (!b.set) {
        return a;
    }
    return a.deadline.at <= b.deadline.at ? a : b;
}

// What poll takes for what is left of `limit`: -1 for none.
int PollMilliseconds(Limit limit) {
    return limit.set
               ? static_cast<int>(std::min<long long>(steady::MillisecondsLeft(limit.deadline), INT_MAX))
               : -1;
}

// Waits until the descriptor is ready for `events` or the limit passes. 1: ready, 0: limit passed, -1:
// failed or hung up, with errno set.
int WaitFor(int fd, short events, Limit limit) {
    for (;;) {
        const int waitMs = PollMilliseconds(limit);
        if (waitMs == 0) {
            return 0;
        }
        pollfd watched{fd, events, 0};
        const int ready = poll(&watched, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready == 0) {
            continue;
        }
        if ((watched.revents & events) != 0) {
            return 1;
        }
        // Hung up or in error without being ready: the other side is gone.
        errno = EIO;
        return -1;
    }
}

// Closes a descriptor whose set-up failed, keeping the failure's errno; -1.
int CloseAfterFailure(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// Opens and locks the device at `path`: the descriptor, or -1 with errno set.
int OpenLocked(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return CloseAfterFailure(fd);
    }
    return fd;
}

bool IsDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// After a failed transfer: a device that is gone is closed, so that the next transfer opens it again.
int FailTransfer() {
    const int error = errno;
    if (IsDeviceGone(error) && port.fd >= 0) {
        close(port.fd);
        port.fd = -1;
    }
    errno = error;
    return 0;
}

// The descriptor of an open port, opening a device that was gone again with its line settings; -1 with
// errno set when there is none.
int TransferDescriptor(DeviceHandle device) {
    if (device != port.handle || device == kNoDevice) {
        errno = EBADF;
        return -1;
    }
    if (port.fd >= 0) {
        return port.fd;
    }
    const int fd = OpenLocked(port.path);
    if (fd < 0) {
        return -1;
    }
    if (port.lineApplied && tcsetattr(fd, TCSANOW, &port.line) != 0) {
        return CloseAfterFailure(fd);
    }
    port.fd = fd;
    return fd;
}

// The descriptor for a call that configures the port as it is now.
int SettingDescriptor(DeviceHandle device) {
    if (device != port.handle || port.fd < 0) {
        errno = EBADF;
        return -1;
    }
    return port.fd;
}

}  // namespace

// Where the "COM" name lives: an entry of the device directory when one is set, else the PC mapping
// COMn = /dev/ttyS(n-1). False for a name that maps to nothing. An empty directory counts as unset, as
// every setting does: it is the settings file's line uncommented as that shows it.
bool DevicePath(const char* comName, char* path, std::size_t capacity) {
    const char* deviceDir = std::getenv(kDeviceDirVariable);
    if (deviceDir != nullptr && deviceDir[0] != '\0') {
        const int length = std::snprintf(path, capacity, "%s/%s", deviceDir, comName);
        return length > 0 && static_cast<std::size_t>(length) < capacity;
    }
    if (std::strncmp(comName, kComPrefix, std::strlen(kComPrefix)) != 0) {
        return false;
    }
    const char* digits = comName + std::strlen(kComPrefix);
    if (*digits < '1' || *digits > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(digits, &end, 10);
    if (*end != '\0' || errno != 0) {
        return false;
    }
    const int length = std::snprintf(path, capacity, "/dev/ttyS%lu", number - 1);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

DeviceHandle OpenDevice(const char* comName) {
    char path[kPathCapacity];
    if (!DevicePath(comName, path, sizeof path)) {
        errno = ENOENT;
        return kNoDevice;
    }
    const int fd = OpenLocked(path);
    if (fd < 0) {
        return kNoDevice;
    }
    port = Port{fd, fd, {}, false, {}, {}};
    std::memcpy(port.path, path, sizeof path);
    return port.handle;
}

void CloseDevice(DeviceHandle device) {
    if (device != kNoDevice && device == port.handle) {
        if (port.fd >= 0) {
            close(port.fd);
        }
        port = kNoPort;
    }
}

int SerialLastError() {
    return errno;
}

char* ErrorText(int error) {
    return std::strerror(error);
}

void FreeErrorText(char*) {}

int PurgeDevice(DeviceHandle device, unsigned queues) {
    const int fd = SettingDescriptor(device);
    if (fd < 0) {
        return 0;
    }
    const bool input = (queues & kInputQueue) != 0;
    const bool output = (queues & kOutputQueue) != 0;
    return tcflush(fd, input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH)) == 0;
}

int SetupQueues(DeviceHandle, unsigned long, unsigned long) {
    return 1;
}

int GetLineSettings(DeviceHandle device, LineSettings* settings) {
    const int fd = SettingDescriptor(device);
    termios line{};
    if (fd < 0 || tcgetattr(fd, &line) != 0) {
        return 0;
    }
    settings->baudRate = BitsPerSecond(cfgetospeed(&line));
    switch (line.c_cflag & CSIZE) {
        case CS5:
            settings->byteSize = 5;
            break;
        case CS6:
            settings->byteSize = 6;
            break;
        case CS7:
            settings->byteSize = 7;
            break;
        default:
            settings->byteSize = 8;
            break;
    }
    settings->parity =
        (line.c_cflag & PARENB) == 0 ? kNoParity : ((line.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity);
    settings->stopBits = (line.c_cflag & CSTOPB) == 0 ? kOneStopBit : 2;
    settings->abortOnError = false;
    std::memcpy(settings->native, &line, sizeof line);
    return 1;
}

int SetLineSettings(DeviceHandle device, const LineSettings& settings) {
    const BaudRate* rate = std::find_if(std::begin(kBaudRates), std::end(kBaudRates), [&](const BaudRate& r) {
        return r.bitsPerSecond == settings.baudRate;
    });
    if (rate == std::end(kBaudRates)) {
        errno = EINVAL;
        return 0;
    }
    if (settings.parity != kNoParity && settings.parity != kOddParity && settings.parity != kEvenParity) {
        errno = EINVAL;
        return 0;
    }
    const speed_t speed = rate->speed;
    tcflag_t characterSize;
    switch (settings.byteSize) {
        case 5:
            characterSize = CS5;
            break;
        case 6:
            characterSize = CS6;
            break;
        case 7:
            characterSize = CS7;
            break;
        case 8:
            characterSize = CS8;
            break;
        default:
            errno = EINVAL;
            return 0;
    }
    termios line{};
    std::memcpy(&line, settings.native, sizeof line);

    // A Win32 port is always a binary line: no translation, echo, line editing or signal characters.
    // A fresh terminal has software flow control on, which a Windows port's default has not: the card's
    // answers may hold XON and XOFF bytes, and one XOFF would stop the line. Hardware flow control
    // (CRTSCTS) and HUPCL stay as the driver reported them.
    constexpr tcflag_t kTerminalInput =
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL | IXON | IXOFF | IXANY;
    line.c_iflag &= ~kTerminalInput;
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    line.c_cflag |= characterSize | CREAD | CLOCAL;
    if (settings.parity != kNoParity) {
        line.c_cflag |= PARENB | (settings.parity == kOddParity ? PARODD : 0);
    }
    if (settings.stopBits != kOneStopBit) {
        line.c_cflag |= CSTOPB;
    }
    // The descriptor is non-blocking; VMIN 1 makes an empty line report EAGAIN instead of end of file.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) {
        return 0;
    }
    const int fd = SettingDescriptor(device);
    if (fd < 0 || tcsetattr(fd, TCSANOW, &line) != 0) {
        return 0;
    }
    // tcsetattr succeeds when any one change took; check the ones relied on.
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) {
        return 0;
    }
    constexpr tcflag_t kCheckedControl = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL;
    constexpr tcflag_t kCheckedLocal = ECHO | ICANON | ISIG | IEXTEN;
    if ((applied.c_cflag & kCheckedControl) != (line.c_cflag & kCheckedControl) ||
        (applied.c_lflag & kCheckedLocal) != (line.c_lflag & kCheckedLocal) ||
        (applied.c_oflag & OPOST) != (line.c_oflag & OPOST) || (applied.c_iflag & kTerminalInput) != 0 ||
        cfgetospeed(&applied) != speed) {
        errno = EINVAL;
        return 0;
    }
    port.line = line;
    port.lineApplied = true;
    return 1;
}

int GetTimeouts(DeviceHandle device, Timeouts* timeouts) {
    if (SettingDescriptor(device) < 0) {
        return 0;
    }
    *timeouts = port.timeouts;
    return 1;
}

int SetTimeouts(DeviceHandle device, const Timeouts& timeouts) {
    if (SettingDescriptor(device) < 0) {
        return 0;
    }
    port.timeouts = timeouts;
    return 1;
}

namespace {

// The time `count` bytes take on the line at its baud rate (9600 where it names none), 10 bits a
// byte, at least 1 ms.
long long LineTimeMs(unsigned long count) {
    const unsigned long named = BitsPerSecond(cfgetospeed(&port.line));
    const unsigned long bitsPerSecond = named == 0 ? 9600 : named;
    return std::max<long long>(1, static_cast<long long>(count) * 10 * 1000 / bitsPerSecond);
}

// A Win32 write completes when the port has sent the bytes; a terminal's write, when they are in its
// output queue. Waits until the queue is empty or the limit passes, and takes what is still queued off
// the count written: the bytes that have not left are the only ones a purge may then discard.
void WaitUntilSent(int fd, Limit total, unsigned long* written) {
    for (;;) {
        const unsigned long queued = posix::OutputQueueBytes(fd);
        if (queued == 0) {
            return;
        }
        long long pauseMs = LineTimeMs(queued);
        if (total.set) {
            const long long leftMs = steady::MillisecondsLeft(total.deadline);
            if (leftMs == 0) {
                *written -= std::min(*written, queued);
                return;
            }
            pauseMs = std::min(pauseMs, leftMs);
        }
        poll(nullptr, 0, static_cast<int>(std::min<long long>(pauseMs, INT_MAX)));
    }
}

}  // namespace

bool IsDeviceOpen(DeviceHandle device) {
    return device == port.handle && port.fd >= 0;
}

bool CloseDeviceIfGone(DeviceHandle device) {
    if (!IsDeviceOpen(device)) {
        return false;
    }
    // No events asked for: poll reports only a hang-up or an error (a terminal whose other side has gone
    // reports both), never the bytes that wait to be read, which stay queued.
    pollfd watched{port.fd, 0, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        return false;
    }
    errno = EIO;
    FailTransfer();
    return true;
}

int ReopenDevice(DeviceHandle device) {
    return TransferDescriptor(device) >= 0 ? 1 : 0;
}

namespace posix {

int DeviceDescriptor(DeviceHandle device) {
    return IsDeviceOpen(device) ? port.fd : -1;
}

}  // namespace posix

namespace backend {

int WriteOnce(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written) {
    *written = 0;
    const int fd = TransferDescriptor(device);
    if (fd < 0) {
        return 0;
    }
    const Limit total =
        TotalLimit(port.timeouts.writeTotalMultiplier, port.timeouts.writeTotalConstant, count);
    while (*written < count) {
        const ssize_t moved = write(fd, bytes + *written, count - *written);
        if (moved > 0) {
            *written += static_cast<unsigned long>(moved);
            continue;
        }
        if (moved < 0 && errno != EAGAIN && errno != EINTR) {
            return FailTransfer();
        }
        const int ready = WaitFor(fd, POLLOUT, total);
        if (ready < 0) {
            return FailTransfer();
        }
        if (ready == 0) {
            break;
        }
    }
    WaitUntilSent(fd, total, written);
    return 1;
}

int ReadOnce(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read) {
    *read = 0;
    const int fd = TransferDescriptor(device);
    if (fd < 0) {
        return 0;
    }
    const Limit total = TotalLimit(port.timeouts.readTotalMultiplier, port.timeouts.readTotalConstant, count);
    Limit interval = kNoLimit;
    while (*read < count) {
        const ssize_t moved = ::read(fd, bytes + *read, count - *read);
        if (moved > 0) {
            *read += static_cast<unsigned long>(moved);
            interval = IntervalLimit(port.timeouts.readInterval);
            continue;
        }
        if (moved == 0) {
            // End of file on a terminal: the other side has hung up.
            errno = EIO;
            return FailTransfer();
        }
        if (errno != EAGAIN && errno != EINTR) {
            return FailTransfer();
        }
        const int ready = WaitFor(fd, POLLIN, Earlier(total, interval));
        if (ready < 0) {
            return FailTransfer();
        }
        if (ready == 0) {
            break;
        }
    }
    return 1;
}

void SetLastError(int error) {
    errno = error;
}

}  // namespace backend

}  // namespace serial
