// The descriptor of the serial device open behind a handle (platform/serial_device.h), so that the wait
// for a client can poll it for a hang-up together with the listener; -1 while none is open, and once the
// device has gone, until it is opened again.
#pragma once

#include "platform/serial_device.h"

namespace serial::posix {

int DeviceDescriptor(DeviceHandle device);

}  // namespace serial::posix
