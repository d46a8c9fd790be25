// Win32 serial meaning over termios: a raw binary line, held exclusively, whose reads and writes end by
// the Win32 time-out rules. The descriptor stays non-blocking; the waiting is done here with poll and
// deadlines on the monotonic clock, since VTIME's tenths of a second cannot express the time-outs.
#include "serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "clock.h"

namespace serial {
namespace {

static_assert(sizeof(termios) <= sizeof(LineSettings::native));

constexpr const char* kDeviceDirVariable = "TEVGATE_DEVICE_DIR";
constexpr const char* kComPrefix = "COM";

struct BaudRate {
    speed_t speed;
    unsigned long bitsPerSecond;
};
constexpr BaudRate kBaudRates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                                   {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};

// The time-outs of the one open port.
Timeouts portTimeouts{};

// Where the "COM" name lives: an entry of the device directory when one is set, else the PC mapping
// COMn = /dev/ttyS(n-1). False for a name that maps to nothing.
bool FindDevicePath(const char* comName, char* path, std::size_t capacity) {
    const char* deviceDir = std::getenv(kDeviceDirVariable);
    if (deviceDir != nullptr) {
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

using Milliseconds = long long;

Milliseconds Now() {
    return steady::NowMilliseconds();
}

// A point in time after which a transfer ends, or none.
struct Deadline {
    bool set;
    Milliseconds at;
};

Deadline TotalDeadline(Milliseconds start, unsigned long multiplier, unsigned long constant,
                       unsigned long count) {
    if (multiplier == 0 && constant == 0) {
        return {false, 0};
    }
    return {true, start + static_cast<Milliseconds>(multiplier) * static_cast<Milliseconds>(count) +
                      static_cast<Milliseconds>(constant)};
}

Deadline Earlier(Deadline a, Deadline b) {
    if (!a.set) {
        return b;
    }
    if (!b.set) {
        return a;
    }
    return a.at <= b.at ? a : b;
}

// Waits until the descriptor is ready for `events` or the deadline passes. 1: ready, 0: deadline
// passed, -1: failed or hung up, with errno set.
int WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        int waitMs = -1;
        if (deadline.set) {
            const Milliseconds left = deadline.at - Now();
            if (left <= 0) {
                return 0;
            }
            waitMs = static_cast<int>(left);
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

}  // namespace

DeviceHandle OpenDevice(const char* comName) {
    constexpr std::size_t kPathCapacity = 4096;
    char path[kPathCapacity];
    if (!FindDevicePath(comName, path, sizeof path)) {
        errno = ENOENT;
        return kNoDevice;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return kNoDevice;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        close(fd);
        errno = lockError;
        return kNoDevice;
    }
    // Fails only on a device that is no terminal, which the purge then reports.
    ioctl(fd, TIOCEXCL);
    portTimeouts = Timeouts{};
    return fd;
}

void CloseDevice(DeviceHandle device) {
    if (device != kNoDevice) {
        close(static_cast<int>(device));
    }
}

int SerialLastError() {
    return errno;
}

char* ErrorText(int error) {
    return std::strerror(error);
}

void FreeErrorText(char*) {}

int PurgeDevice(DeviceHandle device) {
    return tcflush(static_cast<int>(device), TCIOFLUSH) == 0;
}

int SetupQueues(DeviceHandle, unsigned long, unsigned long) {
    return 1;
}

int GetLineSettings(DeviceHandle device, LineSettings* settings) {
    termios line{};
    if (tcgetattr(static_cast<int>(device), &line) != 0) {
        return 0;
    }
    const speed_t speed = cfgetospeed(&line);
    const BaudRate* rate = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                                        [&](const BaudRate& r) { return r.speed == speed; });
    settings->baudRate = rate == std::end(kBaudRates) ? 0 : rate->bitsPerSecond;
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
    settings->parity = (line.c_cflag & PARENB) == 0 ? kNoParity : ((line.c_cflag & PARODD) != 0 ? 1 : 2);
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
    // Flow control (IXON, IXOFF, CRTSCTS) and HUPCL stay as the driver reported them.
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    line.c_cflag |= characterSize | CREAD | CLOCAL;
    if (settings.parity != kNoParity) {
        line.c_cflag |= PARENB | (settings.parity == 1 ? PARODD : 0);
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
    const int fd = static_cast<int>(device);
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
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
        (applied.c_oflag & OPOST) != (line.c_oflag & OPOST) ||
        (applied.c_iflag & ICRNL) != (line.c_iflag & ICRNL) || cfgetospeed(&applied) != speed) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}

int GetTimeouts(DeviceHandle, Timeouts* timeouts) {
    *timeouts = portTimeouts;
    return 1;
}

int SetTimeouts(DeviceHandle, const Timeouts& timeouts) {
    portTimeouts = timeouts;
    return 1;
}

int WriteDevice(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written) {
    const int fd = static_cast<int>(device);
    const Deadline total =
        TotalDeadline(Now(), portTimeouts.writeTotalMultiplier, portTimeouts.writeTotalConstant, count);
    *written = 0;
    while (*written < count) {
        const ssize_t moved = write(fd, bytes + *written, count - *written);
        if (moved > 0) {
            *written += static_cast<unsigned long>(moved);
            continue;
        }
        if (moved < 0 && errno != EAGAIN && errno != EINTR) {
            return 0;
        }
        const int ready = WaitFor(fd, POLLOUT, total);
        if (ready < 0) {
            return 0;
        }
        if (ready == 0) {
            break;
        }
    }
    return 1;
}

int ReadDevice(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read) {
    const int fd = static_cast<int>(device);
    const Deadline total =
        TotalDeadline(Now(), portTimeouts.readTotalMultiplier, portTimeouts.readTotalConstant, count);
    Deadline interval{false, 0};
    *read = 0;
    while (*read < count) {
        const ssize_t moved = ::read(fd, bytes + *read, count - *read);
        if (moved > 0) {
            *read += static_cast<unsigned long>(moved);
            if (portTimeouts.readInterval != 0) {
                interval = {true, Now() + static_cast<Milliseconds>(portTimeouts.readInterval)};
            }
            continue;
        }
        if (moved == 0) {
            // End of file on a terminal: the other side has hung up.
            errno = EIO;
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return 0;
        }
        const int ready = WaitFor(fd, POLLIN, Earlier(total, interval));
        if (ready < 0) {
            return 0;
        }
        if (ready == 0) {
            break;
        }
    }
    return 1;
}

}  // namespace serial
