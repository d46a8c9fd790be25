// What each serial backend gives the transfers that both share (platform/backend/serial_transfer.cpp); seen
// by the backends only.
#pragma once

#include "platform/serial_device.h"

namespace serial::backend {

// One transfer with the meaning of WriteDevice and ReadDevice, on the device open now or opened again.
int WriteOnce(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written);
int ReadOnce(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read);
// Makes `error` the number SerialLastError returns.
void SetLastError(int error);

}  // namespace serial::backend
