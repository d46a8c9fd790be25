// Whether a failed transfer's error number means that the COM device has gone: an adapter unplugged
// (its driver aborts the pending transfer or reports the device removed or not connected), or, under
// Wine, a pseudo-terminal whose other side closed (not ready). Such a device is closed, and the next
// transfer opens its name again. A header of its own, so that a unit test can check the list.
#pragma once

namespace serial::win32 {

bool IsDeviceGone(unsigned long error);

}  // namespace serial::win32
