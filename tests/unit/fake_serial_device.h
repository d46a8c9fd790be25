// A serial device for the unit tests, linked in place of the platform's: every call succeeds unless the
// test has named it to fail, and the calls made are counted. Reads find a silent card; writes move every
// byte.
#pragma once

#include "platform/serial_device.h"

namespace fake_serial {

enum class Call {
    kOpen,
    kPurge,
    kSetupQueues,
    kGetLineSettings,
    kSetLineSettings,
    kGetTimeouts,
    kSetTimeouts,
    kWrite,
    kRead,
    kCount,
};

// Forgets everything: no call fails, none has been made.
void Reset();
// `call` fails from now on with `error` as the last error number.
void FailCall(Call call, int error);
int CallsMade(Call call);

}  // namespace fake_serial
