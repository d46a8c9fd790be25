// A POSIX write completes as a Win32 one does, when its bytes have left the port: it waits for the
// terminal's output queue to empty, within its time-out, and bytes still queued at the end are not
// counted as written. The port is a pseudo-terminal; its output queue is a fake that holds bytes as long
// as each case says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/serial_device.h"
#include "tests/unit/fake_output_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct DrainCase {
    const char* name;
    serial::Timeouts timeouts;
    unsigned long queued;
    long long queuedForMs;
    unsigned long written;
    long minMs;
    long maxMs;
};

// Writes of 3 bytes: 10 ms a byte and 50 ms give a time-out of 80 ms.
constexpr serial::Timeouts kWriteTimeOut{0, 0, 0, 10, 50};
constexpr serial::Timeouts kNoTimeOut{0, 0, 0, 0, 0};

TEST(SerialWriteDrain, WriteWaitsForTheQueueAndCountsOnlyTheBytesThatLeft) {
    const DrainCase cases[] = {
        {"empty queue: done at once", kWriteTimeOut, 0, 0, 3, 0, 20},
        {"queue that empties within the time-out", kWriteTimeOut, 3, 40, 3, 35, 75},
        {"queue that never empties: no byte has left", kWriteTimeOut, 3, -1, 0, 75, 140},
        {"two bytes that never leave", kWriteTimeOut, 2, -1, 1, 75, 140},
        {"no time-out: waits until the queue is empty", kNoTimeOut, 3, 200, 3, 195, 270},
    };
    int master = -1;
    int slave = -1;
    char slaveName[256];
    ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    const std::filesystem::path deviceDir =
        std::filesystem::temp_directory_path() / ("serial-drain-" + std::to_string(getpid()));
    std::filesystem::create_directories(deviceDir);
    std::filesystem::create_symlink(slaveName, deviceDir / "COM5");
    setenv("TEVGATE_DEVICE_DIR", deviceDir.c_str(), 1);
    const serial::DeviceHandle device = serial::OpenDevice("COM5");
    ASSERT_NE(device, serial::kNoDevice);

    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(serial::SetTimeouts(device, c.timeouts), 0);
        fake_output_queue::Hold(c.queued, c.queuedForMs);
        unsigned long written = 99;
        const Clock::time_point start = Clock::now();
        EXPECT_NE(serial::WriteDevice(device, "abc", 3, &written), 0);
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        EXPECT_EQ(written, c.written);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(elapsed, c.maxMs);
        // The line had every byte; the count says which of them have left the port.
        char received[8];
        pollfd watched{master, POLLIN, 0};
        ASSERT_EQ(poll(&watched, 1, 1000), 1);
        EXPECT_EQ(std::string(received, static_cast<std::size_t>(read(master, received, sizeof received))),
                  "abc");
    }

    serial::CloseDevice(device);
    close(master);
    close(slave);
    std::filesystem::remove_all(deviceDir);
}

}  // namespace
