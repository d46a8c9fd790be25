// The serial link against a pseudo-terminal whose master side plays the card.
#include "gateway/serial/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/wire_protocol.h"
#include "platform/serial_device.h"

namespace {

using namespace serial_link;
using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Bytes the card sends after a delay, counted from the start of the read.
struct Burst {
    int afterMs;
    std::string bytes;
};

class SerialLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char slaveName[256];
        ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        deviceDir = std::filesystem::temp_directory_path() / ("serial-link-" + std::to_string(getpid()));
        std::filesystem::create_directories(deviceDir);
        std::filesystem::remove(deviceDir / "COM5");
        std::filesystem::create_symlink(slaveName, deviceDir / "COM5");
        setenv("TEVGATE_DEVICE_DIR", deviceDir.c_str(), 1);
    }

    void TearDown() override {
        if (cardThread.joinable()) {
            cardThread.join();
        }
        CloseComPort();
        close(master);
        close(slave);
        std::filesystem::remove_all(deviceDir);
    }

    void OpenAndForgetGreeting() {
        ASSERT_EQ(OpenComPort("5"), 1);
        EXPECT_EQ(ReadFromCard(), "*IDN?\r*IDN?\r");
    }

    // Everything written to the card so far.
    std::string ReadFromCard() {
        std::string data;
        char chunk[1024];
        pollfd watched{master, POLLIN, 0};
        while (poll(&watched, 1, 20) > 0) {
            const ssize_t count = read(master, chunk, sizeof chunk);
            if (count <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(count));
        }
        return data;
    }

    // Bursts due at once are queued before Play returns, so that no thread's start can delay them; the
    // others are sent by a thread at their times.
    void Play(std::vector<Burst> bursts) {
        if (cardThread.joinable()) {
            cardThread.join();
        }
        const Clock::time_point start = Clock::now();
        while (!bursts.empty() && bursts.front().afterMs == 0) {
            ASSERT_EQ(write(master, bursts.front().bytes.data(), bursts.front().bytes.size()),
                      static_cast<ssize_t>(bursts.front().bytes.size()));
            bursts.erase(bursts.begin());
        }
        cardThread = std::thread([this, bursts, start] {
            for (const Burst& burst : bursts) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(burst.afterMs));
                ASSERT_EQ(write(master, burst.bytes.data(), burst.bytes.size()),
                          static_cast<ssize_t>(burst.bytes.size()));
            }
        });
    }

    void WaitForCard() {
        cardThread.join();
    }

    int master = -1;
    int slave = -1;
    std::filesystem::path deviceDir;
    std::thread cardThread;
};

TEST_F(SerialLinkTest, OpenGreetsASilentCardTwiceAndConfiguresABinaryLine) {
    // A terminal's software flow control, as a fresh one has it and more, and two stop bits, which the
    // open must change (a pseudo-terminal keeps 8 data bits and no parity whatever it is told).
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_iflag |= IXON | IXOFF | IXANY | IMAXBEL;
    before.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    const Clock::time_point start = Clock::now();
    testing::internal::CaptureStderr();
    ASSERT_EQ(OpenComPort("5"), 1);
    const long elapsed = MillisecondsSince(start);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFromCard(), "*IDN?\r*IDN?\r");
    // Two greeting reads of six bytes wait 10 x 6 + 50 ms each, then a whole reply read of 10 x 128 +
    // 50 ms finds the card silent.
    EXPECT_GE(elapsed, 1545);
    EXPECT_LE(elapsed, 1750);

    termios line{};
    ASSERT_EQ(tcgetattr(slave, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    // No software flow control, as on a Windows port; hardware flow control stays as the driver had it.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | IUCLC | IMAXBEL), 0u);
    EXPECT_EQ(line.c_cflag & (CRTSCTS | HUPCL), before.c_cflag & (CRTSCTS | HUPCL));
}

// What a card answers to the greeting never waits in the line once the open is done: a slow card's
// answers, which come after the greeting's reads, are taken as soon as both have come.
TEST_F(SerialLinkTest, OpenTakesTheAnswersOfACardSlowerThanTheGreetingReads) {
    const std::string identity = "OXVEL,SLOW CARD,0,1.0\r";
    for (const int delayMs : {200, 400}) {
        SCOPED_TRACE(delayMs);
        // Each query is answered `delayMs` after it; the second query leaves 110 ms after the first.
        Play({{delayMs, identity}, {delayMs + 110, identity}});
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(OpenComPort("5"), 1);
        const long elapsed = MillisecondsSince(start);
        WaitForCard();
        EXPECT_GE(elapsed, delayMs + 110 + 45);
        EXPECT_LE(elapsed, delayMs + 110 + 250);
        int queued = -1;
        ASSERT_EQ(ioctl(slave, FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 0);
        EXPECT_EQ(ReadFromCard(), "*IDN?\r*IDN?\r");
        CloseComPort();
    }
}

// A card that never stops sending holds the start no longer than the drain's 3 s and the greeting's own
// transfers (two writes and two reads of six bytes, 110 ms each at the most), however it sends: here a
// byte every 30 ms, which keeps any read that asks for more than it gets going to its total time-out.
TEST_F(SerialLinkTest, OpenEndsWithinItsBoundWhateverTheCardSends) {
    std::vector<Burst> trickle;
    for (int atMs = 0; atMs < 3700; atMs += 30) {
        trickle.push_back({atMs + 1, "x"});
    }
    Play(trickle);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(OpenComPort("5"), 1);
    const long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 3000);
    EXPECT_LE(elapsed, 3000 + 4 * 110 + 100);
    WaitForCard();
}

TEST_F(SerialLinkTest, OpenThatFailsNamesThePortTheErrorAndItsSystemText) {
    // Another program holds COM5 with the lock the link takes.
    const int holder = open(std::filesystem::read_symlink(deviceDir / "COM5").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const struct {
        const char* port;
        const char* message;
    } failures[] = {
        {"6", "COM open failed: Port=COM6 Error=2 - No such file or directory\n"},
        {"5", "COM open failed: Port=COM5 Error=11 - Resource temporarily unavailable\n"},
    };
    for (const auto& failure : failures) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(OpenComPort(failure.port), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), failure.message);
        CloseComPort();
    }
    close(holder);
    EXPECT_EQ(ReadFromCard(), "");
}

TEST_F(SerialLinkTest, WithoutADeviceDirectoryOnlyNumberedPortsMapToDevices) {
    unsetenv("TEVGATE_DEVICE_DIR");
    for (const char* suffix : {"0", "x", "", "1x", "-1"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(OpenComPort(suffix), 0) << suffix;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "COM open failed: Port=COM" + std::string(suffix) +
                                                              " Error=2 - No such file or directory\n");
    }
}

TEST_F(SerialLinkTest, OpenOfANonTerminalFailsAtThePurge) {
    std::filesystem::create_symlink("/dev/null", deviceDir / "COM8");
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenComPort("8"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PurgeComm failed: Port=COM8 Error=25\n");
}

TEST_F(SerialLinkTest, WriteSendsTheCommandAsItStands) {
    OpenAndForgetGreeting();
    EXPECT_NE(WriteComPort("re\r"), 0);
    EXPECT_EQ(ReadFromCard(), "re\r");
}

TEST_F(SerialLinkTest, WriteRefusesEmptyAndOverlongCommands) {
    OpenAndForgetGreeting();
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteComPort(""), 0);
    const std::string emptyMessage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(emptyMessage.rfind("Write to serial port failed: RC=1, Bytes Written=0, Error=", 0), 0u)
        << emptyMessage;

    const std::string longest(wire::kMaxCommandLength, 'c');
    EXPECT_NE(WriteComPort(longest.c_str()), 0);
    EXPECT_EQ(ReadFromCard(), longest);

    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteComPort((longest + "c").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Write to serial port refused: the command has 512 characters, more than 511\n");
    EXPECT_EQ(ReadFromCard(), "");
}

// One read: what the card sends when, the capacity given, and what the read must give and when.
struct ReadCase {
    const char* name;
    std::vector<Burst> card;
    unsigned int capacity;
    int result;
    std::string text;
    long minMs;
    long maxMs;
};

TEST_F(SerialLinkTest, ReadEndsByCountIntervalOrTotalTimeOut) {
    const std::string twoHundred(200, 'x');
    const ReadCase cases[] = {
        {"answer then silence: 50 ms after its last byte", {{0, "123\r"}}, 256, 1, "123", 45, 110},
        {"late answer", {{100, "4567"}}, 256, 1, "456", 145, 220},
        {"one byte", {{0, "7"}}, 256, 1, "", 45, 110},
        {"silent card: 10 x 128 + 50 ms", {}, 256, 0, "", 1325, 1450},
        {"small capacity: 10 x 10 + 50 ms", {}, 10, 0, "", 145, 230},
        {"count reached at once", {{0, twoHundred}}, 256, 1, std::string(127, 'x'), 0, 40},
        {"pause over 50 ms ends the read", {{0, "ab"}, {150, "cd\r"}}, 256, 1, "a", 45, 110},
    };
    OpenAndForgetGreeting();
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        char answer[256];
        std::memset(answer, '#', sizeof answer);
        Play(c.card);
        const Clock::time_point start = Clock::now();
        const int result = ReadComPort(answer, c.capacity);
        const long elapsed = MillisecondsSince(start);
        WaitForCard();
        EXPECT_EQ(result != 0, c.result != 0);
        EXPECT_EQ(std::string(answer), c.text);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(elapsed, c.maxMs);
        // Leave nothing queued for the next case.
        tcflush(slave, TCIFLUSH);
    }
}

TEST_F(SerialLinkTest, ReadOfASlowTrickleEndsAtTheTotalTimeOut) {
    OpenAndForgetGreeting();
    std::vector<Burst> trickle;
    for (int i = 0; i < 60; ++i) {
        trickle.push_back({i * 30, "t"});
    }
    Play(trickle);
    char answer[256];
    const Clock::time_point start = Clock::now();
    EXPECT_NE(ReadComPort(answer, std::size(answer)), 0);
    const long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 1325);
    EXPECT_LE(elapsed, 1450);
    // About 1,330 / 30 bytes came in time; the last of them is dropped.
    EXPECT_GE(std::strlen(answer), 42u);
    EXPECT_LE(std::strlen(answer), 45u);
}

TEST_F(SerialLinkTest, ReadLeavesTheRestOfALongAnswerQueued) {
    OpenAndForgetGreeting();
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        answer += static_cast<char>('A' + i % 26);
    }
    Play({{0, answer}});
    WaitForCard();
    char first[256];
    char second[256];
    ASSERT_NE(ReadComPort(first, std::size(first)), 0);
    ASSERT_NE(ReadComPort(second, std::size(second)), 0);
    EXPECT_EQ(std::string(first), answer.substr(0, 127));
    EXPECT_EQ(std::string(second), answer.substr(128, 71));
}

TEST_F(SerialLinkTest, AnswerEndsAtItsFirstZeroByte) {
    OpenAndForgetGreeting();
    char answer[16];
    std::memset(answer, '#', sizeof answer);
    Play({{0, std::string("12\0"
                          "45\r",
                          6)}});
    ASSERT_NE(ReadComPort(answer, std::size(answer)), 0);
    EXPECT_STREQ(answer, "12");

    std::memset(answer, '#', sizeof answer);
    Play({{0, "123\r"}});
    ASSERT_NE(ReadComPort(answer, std::size(answer)), 0);
    EXPECT_STREQ(answer, "123");
}

TEST_F(SerialLinkTest, FailedReadLeavesOnlyTheEmptyText) {
    OpenAndForgetGreeting();
    char answer[16];
    std::memset(answer, '#', sizeof answer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadComPort(answer, 10), 0);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(answer, sizeof answer), std::string("\0###############", 16));
    EXPECT_EQ(message.rfind("Read of serial port failed: RC=1, Bytes read=0, Error=", 0), 0u) << message;
}

TEST_F(SerialLinkTest, FirstCommandDropsWhatTheCardAnsweredToTheGreeting) {
    OpenAndForgetGreeting();
    Play({{0, "OXVEL,SIMULATED CARD,0,1.0\r"}});
    WaitForCard();
    ASSERT_NE(WriteComPort("re\r"), 0);
    Play({{0, "101\r"}});
    char answer[256];
    ASSERT_NE(ReadComPort(answer, std::size(answer)), 0);
    EXPECT_EQ(std::string(answer), "101");

    // Only the first command purges: an answer nobody read still waits for the next read.
    Play({{0, "102\r"}});
    WaitForCard();
    ASSERT_NE(WriteComPort("nre\r"), 0);
    ASSERT_NE(ReadComPort(answer, std::size(answer)), 0);
    EXPECT_EQ(std::string(answer), "102");
}

// A card that stops taking bytes: commands fill the line until one goes only in part. That one is
// reported, and none of it reaches the card, so it cannot run into the next command.
TEST_F(SerialLinkTest, WriteThatMovesPartOfItsCommandFailsAndLeavesNothingOfIt) {
    OpenAndForgetGreeting();
    std::vector<std::string> written;
    std::string cut;
    std::string messages;
    long cutMs = 0;
    for (int number = 0; cut.empty() && number < 1000; ++number) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "<%04d>", number);
        const std::string command = tag + std::string(490, static_cast<char>('a' + number % 26)) + tag + "\r";
        testing::internal::CaptureStderr();
        const Clock::time_point start = Clock::now();
        const int result = WriteComPort(command.c_str());
        cutMs = MillisecondsSince(start);
        messages = testing::internal::GetCapturedStderr();
        if (result != 0) {
            written.push_back(command);
        } else {
            cut = command;
        }
    }
    ASSERT_FALSE(cut.empty());
    // The cut write waited out its whole time-out: 10 ms a byte and 50 ms.
    EXPECT_GE(cutMs, 10 * static_cast<long>(cut.size()) + 50 - 5);
    EXPECT_LE(cutMs, 10 * static_cast<long>(cut.size()) + 50 + 250);
    unsigned moved = 0;
    ASSERT_EQ(
        std::sscanf(messages.c_str(), "Write to serial port failed: RC=1, Bytes Written=%u, Error=", &moved),
        1)
        << messages;
    EXPECT_LT(moved, cut.size());

    const std::string card = ReadFromCard();
    EXPECT_EQ(card.find(cut.substr(0, 6)), std::string::npos);
    // The card has the commands before the cut one in order: whole, up to the one it was taking in when
    // the line was emptied, which alone may have lost its end.
    std::size_t at = 0;
    std::size_t whole = 0;
    while (whole < written.size() && card.compare(at, written[whole].size(), written[whole]) == 0) {
        at += written[whole++].size();
    }
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(card.substr(at), written[whole].substr(0, card.size() - at));

    EXPECT_NE(WriteComPort("Qnext\r"), 0);
    EXPECT_EQ(ReadFromCard(), "Qnext\r");
}

// An adapter unplugged and plugged in again between two exchanges: the transfer that finds the old
// device gone opens the name again at once and is made on the new device, with no message.
TEST_F(SerialLinkTest, CardReplacedBetweenTransfersCostsNoTransfer) {
    OpenAndForgetGreeting();
    char answer[256];
    for (const char* first : {"write", "read"}) {
        SCOPED_TRACE(first);
        close(master);
        close(slave);
        char slaveName[256];
        ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        std::filesystem::remove(deviceDir / "COM5");
        std::filesystem::create_symlink(slaveName, deviceDir / "COM5");
        testing::internal::CaptureStderr();
        if (std::strcmp(first, "read") == 0) {
            Play({{20, "5\r"}});
            EXPECT_NE(ReadComPort(answer, std::size(answer)), 0);
            EXPECT_STREQ(answer, "5");
            WaitForCard();
        } else {
            EXPECT_NE(WriteComPort("re\r"), 0);
            EXPECT_EQ(ReadFromCard(), "re\r");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(SerialLinkTest, CardThatHangsUpFailsTransfersUntilItComesBackUnderItsName) {
    constexpr console::Priority kError = console::Priority::kError;
    OpenAndForgetGreeting();
    EXPECT_EQ(serial_link::FailurePriority(kError), kError);
    close(master);
    close(slave);
    char answer[256];
    testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadComPort(answer, std::size(answer)), 0);
    // The device is gone: each later transfer tries to open it again, and fails with that open.
    EXPECT_EQ(WriteComPort("re\r"), 0);
    EXPECT_LE(MillisecondsSince(start), 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read of serial port failed: RC=0, Bytes read=0, Error=5\n"
              "Write to serial port failed: RC=0, Bytes Written=0, Error=2\n");
    // Its failures are below warning from the transfer that found it gone on: the gateway tells its going.
    EXPECT_EQ(serial_link::FailurePriority(kError), console::Priority::kNotice);

    // A new card under the same name is opened with the line settings and time-outs of the first.
    char slaveName[256];
    ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    termios fresh{};
    ASSERT_EQ(tcgetattr(slave, &fresh), 0);
    ASSERT_NE(fresh.c_iflag & IXON, 0u);
    std::filesystem::remove(deviceDir / "COM5");
    std::filesystem::create_symlink(slaveName, deviceDir / "COM5");
    EXPECT_NE(WriteComPort("re\r"), 0);
    EXPECT_EQ(ReadFromCard(), "re\r");
    EXPECT_EQ(serial_link::FailurePriority(kError), kError);
    termios line{};
    ASSERT_EQ(tcgetattr(slave, &line), 0);
    EXPECT_EQ(line.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(line.c_iflag & IXON, 0u);
    Play({{0,
           "\x11\x13"
           "9\r"}});
    const Clock::time_point read = Clock::now();
    ASSERT_NE(ReadComPort(answer, std::size(answer)), 0);
    EXPECT_EQ(std::string(answer),
              "\x11\x13"
              "9");
    EXPECT_GE(MillisecondsSince(read), 45);
    EXPECT_LE(MillisecondsSince(read), 110);
}

}  // namespace
