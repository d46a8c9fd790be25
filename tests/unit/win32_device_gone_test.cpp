// Which failures of a Win32 transfer mean that the COM device has gone, so that the next transfer opens
// it again: the errors a USB serial adapter's driver gives when the adapter is unplugged, and Wine's for
// a closed pseudo-terminal, against errors of a device that is still there. Run under Wine; a wrong
// answer prints the error number and fails.
#include <windows.h>

#include <cstdio>

#include "platform/win32/device_gone.h"

namespace {

struct ErrorCase {
    DWORD error;
    bool gone;
};

constexpr ErrorCase kCases[] = {
    {ERROR_OPERATION_ABORTED, true},  // the driver aborts the transfer that was pending at the unplug
    {ERROR_DEVICE_REMOVED, true},     // and later calls on the handle
    {ERROR_DEVICE_NOT_CONNECTED, true},
    {ERROR_GEN_FAILURE, true},
    {ERROR_BAD_COMMAND, true},
    {ERROR_ACCESS_DENIED, true},
    {ERROR_NOT_READY, true},  // Wine: the pseudo-terminal's other side closed
    {ERROR_SUCCESS, false},
    {ERROR_INVALID_HANDLE, false},
    {ERROR_INVALID_PARAMETER, false},
    {ERROR_SEM_TIMEOUT, false},
    {ERROR_IO_PENDING, false},
};

}  // namespace

int main() {
    int wrong = 0;
    for (const ErrorCase& c : kCases) {
        if (serial::win32::IsDeviceGone(c.error) != c.gone) {
            std::printf("error %lu: %s, should be %s\n", c.error, c.gone ? "not gone" : "gone",
                        c.gone ? "gone" : "not gone");
            ++wrong;
        }
    }
    std::printf("%d of %d error numbers wrong\n", wrong, static_cast<int>(sizeof kCases / sizeof kCases[0]));
    return wrong == 0 ? 0 : 1;
}
