// A device found gone before a byte of a transfer moved may be back under its name already (an adapter
// replugged between two exchanges): the transfer is made once more, on the device opened again. When
// that open fails too, the transfer fails with the error that found the device gone.
#include "platform/backend/serial_backend.h"

namespace serial {
namespace {

template <typename Buffer>
int TransferWithReopen(int (*transfer)(DeviceHandle, Buffer, unsigned long, unsigned long*),
                       DeviceHandle device, Buffer bytes, unsigned long count, unsigned long* moved) {
    const bool wasOpen = IsDeviceOpen(device);
    const int result = transfer(device, bytes, count, moved);
    if (result != 0 || *moved != 0 || !wasOpen || IsDeviceOpen(device)) {
        return result;
    }
    const int lost = SerialLastError();
    const int again = transfer(device, bytes, count, moved);
    if (again == 0 && !IsDeviceOpen(device)) {
        backend::SetLastError(lost);
    }
    return again;
}

}  // namespace

int WriteDevice(DeviceHandle device, const char* bytes, unsigned long count, unsigned long* written) {
    return TransferWithReopen(backend::WriteOnce, device, bytes, count, written);
}

int ReadDevice(DeviceHandle device, char* bytes, unsigned long count, unsigned long* read) {
    return TransferWithReopen(backend::ReadOnce, device, bytes, count, read);
}

}  // namespace serial
