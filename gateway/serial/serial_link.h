// The gateway's access to the card on its serial port.
//
// OpenComPort opens "COM" followed by the port argument, configures it for 9600 baud, 8 data bits, no
// parity and one stop bit with fixed time-outs, greets the card and drops its answers to the greeting,
// however slow (up to a bound). WriteComPort writes a command as it stands; ReadComPort makes one read of at
// most 128 bytes and hands back all but its last byte. Each returns nonzero on success; on failure it writes
// one message to standard error and returns 0. The port stays open, also after a failed configuration step,
// until CloseComPort.
//
// A gateway run by a service manager does not end when the port cannot be opened: it tries the open
// again with RetryOpenComPort, which writes nothing and, when any step fails, closes the port again, so
// that nothing holds a device that failed its configuration between two tries. OpenFailure is the
// message of the last open that failed, as OpenComPort writes it, and empty after one that succeeded.
// OpenFailureLasts tells whether that failure lasts as long as the run, so that no try can cure it: a
// port argument too long for the link, or a name that the device layer maps to no device
// (serial::DevicePath), which depends on nothing that changes while the gateway runs.
// PortOpen is false while no port is open and once a transfer, or ClosePortIfGone, has found the device
// gone, until a transfer or ReopenComPort has opened it again (platform/serial_device.h).
//
// While the gateway waits for a client, the card's state watches the port: PortDevice is the device that
// the wait watches, ClosePortIfGone asks, without reading, whether it has gone and closes it if so, and
// ReopenComPort opens a device that went again by the transfers' own reopen: the same name, exclusivity,
// line settings and time-outs, and no greeting. What the card sent meanwhile stays queued.
//
// FailurePriority is the priority of a message of the card's or the port's failure: `whileOpen` while
// the port is open, notice while it is not. The gateway tells once, at err, that the card went away
// (gateway/card.h); the failures of that exchange and of every later one until the device is back, the
// link's own among them, are then below warning, so that a card polled every 50 ms fills neither
// `-p err` nor journald's budget for warnings. What a client's command caused keeps its warning.
//
// Two purges keep one client's bytes from reaching another: the first WriteComPort empties the input
// queue of what the card sent since the greeting, and a write that moves only part of its command
// empties the output queue, so that the part sent cannot run into the next command. Otherwise what the
// card sends and no read takes waits for the next ReadComPort.
#pragma once

#include <cstddef>

#include "platform/console.h"
#include "platform/serial_device.h"

namespace serial_link {

// Room for an open failure's message: the port's name and the system's text for its error number.
constexpr std::size_t kOpenFailureCapacity = 1024;

int OpenComPort(const char* portArgument);
int RetryOpenComPort(const char* portArgument);
const char* OpenFailure();
bool OpenFailureLasts();
bool PortOpen();
serial::DeviceHandle PortDevice();
bool ClosePortIfGone();
int ReopenComPort();
console::Priority FailurePriority(console::Priority whileOpen);
int WriteComPort(const char* command);
int ReadComPort(char* answer, unsigned int capacity);
void CloseComPort();

// ReadComPort's hand-over of one read's `count` bytes (1 or more) to the caller: the last byte is
// dropped, and exactly `count` bytes of `answer` are written, the text up to the first zero byte and
// zero bytes behind it.
void HandOverAnswer(char* received, unsigned long count, char* answer);

}  // namespace serial_link
