#include "gateway/serial/serial_link.h"

#include <algorithm>
#include <cstdarg>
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

// The link's state for the whole run: the port's name and handle, which the link's design has always
// called so; what the card may still send of the greeting's answers; the buffer of every read; and the
// message of the last open that failed, empty after one that succeeded.
struct Link {
    char ComPortName[kComPortNameCapacity];
    serial::DeviceHandle ComPortHandle;
    // What the card sent after the greeting's answers and before the first command is no client's
    // answer either.
    bool greetingAnswerQueued;
    char receiveBuffer[wire::kMaxAnswerRead];
    char openFailure[kOpenFailureCapacity];
    // The last open failed for a reason that no later try can cure.
    bool failureLasts;
};
Link link{{}, serial::kNoDevice, false, {}, {}, false};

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
    return static_cast<unsigned long>(std::min<long long>(fitting, std::size(link.receiveBuffer)));
}

void GreetCard() {
    char answer[kGreetingLength];
    long answerEnds = 0;
    for (int i = 0; i < kGreetingCount; ++i) {
        unsigned long moved = 0;
        serial::WriteDevice(link.ComPortHandle, kGreeting, kGreetingLength, &moved);
        serial::ReadDevice(link.ComPortHandle, answer, std::size(answer), &moved);
        answerEnds += CountAnswerEnds(answer, moved);
    }
    const steady::Deadline drained = steady::DeadlineAfter(kGreetingDrainLimitMs);
    while (answerEnds < kGreetingCount) {
        const unsigned long wanted = BytesReadWithin(steady::MillisecondsLeft(drained));
        unsigned long moved = 0;
        if (wanted == 0 || serial::ReadDevice(link.ComPortHandle, link.receiveBuffer, wanted, &moved) == 0 ||
            moved == 0) {
            return;
        }
        answerEnds += CountAnswerEnds(link.receiveBuffer, moved);
    }
}

// Keeps the message of the open's failure, formatted as printf does, for OpenComPort to write.
TEV_PRINTF_FORMAT(1, 2) void RecordOpenFailure(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(link.openFailure, std::size(link.openFailure), format, arguments);
    va_end(arguments);
}

// What the configuration steps read and write between them.
struct Configuration {
    serial::LineSettings line;
    serial::Timeouts timeouts;
};

int PurgeQueues(Configuration*) {
    return serial::PurgeDevice(link.ComPortHandle, serial::kInputQueue | serial::kOutputQueue);
}

int SetupQueues(Configuration*) {
    return serial::SetupQueues(link.ComPortHandle, kQueueBytes, kQueueBytes);
}

int GetLineSettings(Configuration* configuration) {
    return serial::GetLineSettings(link.ComPortHandle, &configuration->line);
}

int SetLineSettings(Configuration* configuration) {
    serial::LineSettings& line = configuration->line;
    line.baudRate = kBaudRate;
    line.byteSize = kByteSize;
    line.parity = serial::kNoParity;
    line.stopBits = serial::kOneStopBit;
    line.abortOnError = false;
    return serial::SetLineSettings(link.ComPortHandle, line);
}

// Read before they are set, as the open always has; what it reads is not used.
int GetTimeouts(Configuration* configuration) {
    return serial::GetTimeouts(link.ComPortHandle, &configuration->timeouts);
}

int SetTimeouts(Configuration*) {
    return serial::SetTimeouts(link.ComPortHandle, gateway::kPortTimeouts);
}

// The open's configuration, step by step, each with the message of its failure, whose arguments are the
// port's name and the error number. The spacing around the second "=" differs between the steps, as
// it always has.
struct ConfigurationStep {
    int (*configure)(Configuration* configuration);
    const char* failureFormat;
};
constexpr ConfigurationStep kConfigurationSteps[] = {
    {PurgeQueues, "PurgeComm failed: Port=%s Error=%d\n"},
    {SetupQueues, "SetupComm failed: Port=%s Error=%d\n"},
    {GetLineSettings, "GetCommState failed: Port=%s Error=%d\n"},
    {SetLineSettings, "SetCommState failed: Port=%s Error = %d\n"},
    {GetTimeouts, "GetCommTimeouts failed: Port=%s Error = %d\n"},
    {SetTimeouts, "SetCommTimeouts failed: Port=%s Error = %d\n"},
};

// Room for the device that a name opens: as much as any backend gives it, so that a name that maps to
// no device here maps to none in the open either.
constexpr std::size_t kDevicePathCapacity = 4096;

// Opens, configures and greets the port, quietly: 1, or 0 with the failure's message in openFailure
// and whether it lasts in failureLasts.
int OpenAndGreet(const char* portArgument) {
    link.openFailure[0] = '\0';
    link.failureLasts = false;
    const std::size_t argumentLength = std::strlen(portArgument);
    if (argumentLength > kMaxPortArgumentLength) {
        RecordOpenFailure("COM open failed: the port argument has %zu characters, more than %zu\n",
                          argumentLength, kMaxPortArgumentLength);
        link.failureLasts = true;
        return 0;
    }
    std::snprintf(link.ComPortName, std::size(link.ComPortName), "%s%s", serial::kComPrefix, portArgument);

    int status = 1;
    link.ComPortHandle = serial::OpenDevice(link.ComPortName);
    if (link.ComPortHandle == serial::kNoDevice) {
        status = 0;
        const int error = serial::SerialLastError();
        char* text = serial::ErrorText(error);
        if (text != nullptr) {
            RecordOpenFailure("COM open failed: Port=%s Error=%d - %s\n", link.ComPortName, error, text);
            serial::FreeErrorText(text);
        } else {
            RecordOpenFailure("COM open failed: Port=%s Error=%d\n", link.ComPortName, error);
        }
        // The device layer's mapping of names depends on nothing that changes while the gateway runs.
        char device[kDevicePathCapacity];
        link.failureLasts = !serial::DevicePath(link.ComPortName, device, std::size(device));
        return status;
    }

    Configuration configuration{};
    for (const ConfigurationStep& step : kConfigurationSteps) {
        status = step.configure(&configuration);
        if (status == 0) {
            // The format comes from the table above, each with a string and an int to take.
            RecordOpenFailure(step.failureFormat, link.ComPortName, serial::SerialLastError());
            return status;
        }
    }

    GreetCard();
    link.greetingAnswerQueued = true;
    return status;
}

}  // namespace

int OpenComPort(const char* portArgument) {
    const int opened = OpenAndGreet(portArgument);
    if (opened == 0) {
        console::PrintToStderr(console::Priority::kError, "%s", link.openFailure);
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
    return link.openFailure;
}

bool OpenFailureLasts() {
    return link.failureLasts;
}

bool PortOpen() {
    return link.ComPortHandle != serial::kNoDevice && serial::IsDeviceOpen(link.ComPortHandle);
}

serial::DeviceHandle PortDevice() {
    return link.ComPortHandle;
}

bool ClosePortIfGone() {
    return link.ComPortHandle != serial::kNoDevice && serial::CloseDeviceIfGone(link.ComPortHandle);
}

int ReopenComPort() {
    return link.ComPortHandle != serial::kNoDevice ? serial::ReopenDevice(link.ComPortHandle) : 0;
}

console::Priority FailurePriority(console::Priority whileOpen) {
    return PortOpen() ? whileOpen : console::Priority::kNotice;
}

int WriteComPort(const char* command) {
    if (link.greetingAnswerQueued) {
        serial::PurgeDevice(link.ComPortHandle, serial::kInputQueue);
        link.greetingAnswerQueued = false;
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
    const int result = serial::WriteDevice(link.ComPortHandle, command, length, &written);
    // Only a whole command is written; an empty one, which moves nothing, is a failure too.
    if (result != 0 && length > 0 && written == length) {
        return result;
    }
    const int error = serial::SerialLastError();
    // An empty command is the client's doing: the card and the port are sound.
    console::PrintToStderr(
        length == 0 ? console::Priority::kWarning : FailurePriority(console::Priority::kError),
        "Write to serial port failed: RC=%d, Bytes Written=%d, Error=%d\n", result, static_cast<int>(written),
        error);
    // The part that went out still waits in the line: dropped, it cannot run into the next command.
    if (written > 0) {
        serial::PurgeDevice(link.ComPortHandle, serial::kOutputQueue);
    }
    return 0;
}

void HandOverAnswer(char* received, unsigned long count, char* answer) {
    // The card ends its answer with one byte, normally a carriage return, that is not part of it.
    received[count - 1] = '\0';
    std::strncpy(answer, received, count);
}

int ReadComPort(char* answer, unsigned int capacity) {
    std::memset(link.receiveBuffer, 0, sizeof link.receiveBuffer);
    const unsigned long wanted = std::min<unsigned long>(capacity, std::size(link.receiveBuffer));

    unsigned long received = 0;
    const int result = serial::ReadDevice(link.ComPortHandle, link.receiveBuffer, wanted, &received);
    if (result != 0 && received > 0) {
        HandOverAnswer(link.receiveBuffer, received, answer);
        return result;
    }
    answer[0] = '\0';
    // A read that waited out its time-out is a card that gave no answer, which some commands never get.
    console::PrintToStderr(
        FailurePriority(result != 0 ? console::Priority::kWarning : console::Priority::kError),
        "Read of serial port failed: RC=%d, Bytes read=%d, Error=%d\n", result, static_cast<int>(received),
        serial::SerialLastError());
    return 0;
}

void CloseComPort() {
    if (link.ComPortHandle != serial::kNoDevice) {
        serial::CloseDevice(link.ComPortHandle);
        link.ComPortHandle = serial::kNoDevice;
    }
}

}  // namespace serial_link
