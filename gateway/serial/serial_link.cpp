#include "gateway/serial/serial_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/wire_protocol.h"
#include "gateway/exchange_time.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial_device.h"

namespace serial_link {
namespace {

constexpr std::size_t kComPortNameCapacity = 128;
constexpr std::size_t kMaxPortArgumentLength = kComPortNameCapacity - 1 - (std::size(serial::kComPrefix) - 1);

constexpr unsigned long kQueueBytes = 128;
constexpr unsigned long kBaudRate = 9600;
constexpr unsigned char kByteSize = 8;

// The identification query of IEEE 488.2; each is followed by a read of up to as many bytes.
constexpr char kGreeting[] = "*IDN?\r";
constexpr unsigned long kGreetingLength = std::size(kGreeting) - 1;
constexpr int kGreetingCount = 2;

// A card slower than the greeting's reads answers after them. Its answers are taken and dropped before
// the gateway serves anybody, until both have come, each ended by a carriage return, or the card has
// been silent for a whole reply read (1,330 ms: a card slower than that answers no client in time
// anyway), or this long has passed in all, for a card that never stops sending.
constexpr long long kGreetingDrainLimitMs = 3000;

char ComPortName[kComPortNameCapacity];
serial::DeviceHandle ComPortHandle = serial::kNoDevice;
// What the card sent after the greeting's answers and before the first command is no client's answer
// either.
bool greetingAnswerQueued = false;
char receiveBuffer[wire::kMaxAnswerRead];

long CountAnswerEnds(const char* bytes, unsigned long count) {
    return static_cast<long>(std::count(bytes, bytes + count, wire::kRequestEnd));
}

// A read of n bytes ends at the latest 10 x n + 50 ms after it began, however the card sends: the most a
// read may ask for to end within `milliseconds`, 0 when not even one byte fits.
unsigned long BytesReadWithin(long long milliseconds) {
    constexpr serial::Timeouts timeouts = gateway::kPortTimeouts;
    constexpr long long constant = timeouts.readTotalConstant;
    constexpr long long perByte = timeouts.readTotalMultiplier;
    const long long fitting = milliseconds < constant ? 0 : (milliseconds - constant) / perByte;
    return static_cast<unsigned long>(std::min<long long>(fitting, std::size(receiveBuffer)));
}

void GreetCard() {
    char answer[kGreetingLength];
    long answerEnds = 0;
    for (int i = 0; i < kGreetingCount; ++i) {
        unsigned long moved = 0;
        serial::WriteDevice(ComPortHandle, kGreeting, kGreetingLength, &moved);
        serial::ReadDevice(ComPortHandle, answer, std::size(answer), &moved);
        answerEnds += CountAnswerEnds(answer, moved);
    }
    const steady::Deadline drained = steady::DeadlineAfter(kGreetingDrainLimitMs);
    while (answerEnds < kGreetingCount) {
        const unsigned long wanted = BytesReadWithin(steady::MillisecondsLeft(drained));
        unsigned long moved = 0;
        if (wanted == 0 || serial::ReadDevice(ComPortHandle, receiveBuffer, wanted, &moved) == 0 ||
            moved == 0) {
            return;
        }
        answerEnds += CountAnswerEnds(receiveBuffer, moved);
    }
}

}  // namespace

namespace {

// The message of the last open that failed, which OpenComPort writes and RetryOpenComPort keeps; empty
// after an open that succeeded.
char openFailure[kOpenFailureCapacity];

// Opens, configures and greets the port, quietly: 1, or 0 with the failure's message in openFailure.
int OpenAndGreet(const char* portArgument) {
    openFailure[0] = '\0';
    const std::size_t argumentLength = std::strlen(portArgument);
    if (argumentLength > kMaxPortArgumentLength) {
        std::snprintf(openFailure, std::size(openFailure),
                      "COM open failed: the port argument has %zu characters, more than %zu\n",
                      argumentLength, kMaxPortArgumentLength);
        return 0;
    }
    std::snprintf(ComPortName, std::size(ComPortName), "%s%s", serial::kComPrefix, portArgument);

    int status = 1;
    ComPortHandle = serial::OpenDevice(ComPortName);
    if (ComPortHandle == serial::kNoDevice) {
        status = 0;
        const int error = serial::SerialLastError();
        char* text = serial::ErrorText(error);
        if (text != nullptr) {
            std::snprintf(openFailure, std::size(openFailure), "COM open failed: Port=%s Error=%d - %s\n",
                          ComPortName, error, text);
            serial::FreeErrorText(text);
        } else {
            std::snprintf(openFailure, std::size(openFailure), "COM open failed: Port=%s Error=%d\n",
                          ComPortName, error);
        }
        return status;
    }

    status = serial::PurgeDevice(ComPortHandle, serial::kInputQueue | serial::kOutputQueue);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "PurgeComm failed: Port=%s Error=%d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }
    status = serial::SetupQueues(ComPortHandle, kQueueBytes, kQueueBytes);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "SetupComm failed: Port=%s Error=%d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }
    serial::LineSettings line{};
    status = serial::GetLineSettings(ComPortHandle, &line);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "GetCommState failed: Port=%s Error=%d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }
    line.baudRate = kBaudRate;
    line.byteSize = kByteSize;
    line.parity = serial::kNoParity;
    line.stopBits = serial::kOneStopBit;
    line.abortOnError = false;
    status = serial::SetLineSettings(ComPortHandle, line);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "SetCommState failed: Port=%s Error = %d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }
    serial::Timeouts timeouts{};
    status = serial::GetTimeouts(ComPortHandle, &timeouts);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "GetCommTimeouts failed: Port=%s Error = %d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }
    status = serial::SetTimeouts(ComPortHandle, gateway::kPortTimeouts);
    if (status == 0) {
        std::snprintf(openFailure, std::size(openFailure), "SetCommTimeouts failed: Port=%s Error = %d\n",
                      ComPortName, serial::SerialLastError());
        return status;
    }

    GreetCard();
    greetingAnswerQueued = true;
    return status;
}

}  // namespace

int OpenComPort(const char* portArgument) {
    const int opened = OpenAndGreet(portArgument);
    if (opened == 0) {
        console::PrintToStderr(console::Priority::kError, "%s", openFailure);
    }
    return opened;
}

int RetryOpenComPort(const char* portArgument) {
    const int opened = OpenAndGreet(portArgument);
    if (opened == 0) {
        CloseComPort();
    }
    return opened;
}

const char* OpenFailure() {
    return openFailure;
}

bool PortOpen() {
    return ComPortHandle != serial::kNoDevice && serial::IsDeviceOpen(ComPortHandle);
}

int WriteComPort(const char* command) {
    if (greetingAnswerQueued) {
        serial::PurgeDevice(ComPortHandle, serial::kInputQueue);
        greetingAnswerQueued = false;
    }
    const std::size_t length = std::strlen(command);
    if (length > wire::kMaxCommandLength) {
        console::PrintToStderr(
            console::Priority::kWarning,
            "Write to serial port refused: the command has %zu characters, more than %zu\n", length,
            wire::kMaxCommandLength);
        return 0;
    }

    unsigned long written = 0;
    const int result = serial::WriteDevice(ComPortHandle, command, length, &written);
    // Only a whole command is written; an empty one, which moves nothing, is a failure too.
    if (result != 0 && length > 0 && written == length) {
        return result;
    }
    const int error = serial::SerialLastError();
    // An empty command is the client's doing: the card and the port are sound.
    console::PrintToStderr(length == 0 ? console::Priority::kWarning : console::Priority::kError,
                           "Write to serial port failed: RC=%d, Bytes Written=%d, Error=%d\n", result,
                           static_cast<int>(written), error);
    // The part that went out still waits in the line: dropped, it cannot run into the next command.
    if (written > 0) {
        serial::PurgeDevice(ComPortHandle, serial::kOutputQueue);
    }
    return 0;
}

void HandOverAnswer(char* received, unsigned long count, char* answer) {
    // The card ends its answer with one byte, normally a carriage return, that is not part of it.
    received[count - 1] = '\0';
    std::strncpy(answer, received, count);
}

int ReadComPort(char* answer, unsigned int capacity) {
    std::memset(receiveBuffer, 0, sizeof receiveBuffer);
    const unsigned long wanted = std::min<unsigned long>(capacity, std::size(receiveBuffer));

    unsigned long received = 0;
    const int result = serial::ReadDevice(ComPortHandle, receiveBuffer, wanted, &received);
    if (result != 0 && received > 0) {
        HandOverAnswer(receiveBuffer, received, answer);
        return result;
    }
    answer[0] = '\0';
    // A read that waited out its time-out is a card that gave no answer, which some commands never get.
    console::PrintToStderr(result != 0 ? console::Priority::kWarning : console::Priority::kError,
                           "Read of serial port failed: RC=%d, Bytes read=%d, Error=%d\n", result,
                           static_cast<int>(received), serial::SerialLastError());
    return 0;
}

void CloseComPort() {
    if (ComPortHandle != serial::kNoDevice) {
        serial::CloseDevice(ComPortHandle);
        ComPortHandle = serial::kNoDevice;
    }
}

}  // namespace serial_link
