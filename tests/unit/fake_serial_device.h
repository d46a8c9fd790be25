// A serial device for the unit tests, linked in place of the platform's: every call succeeds unless the
// test has named it to fail, and the calls made are counted. Reads find a silent card, or a babbling one;
// writes move every byte. It brings the clock too (steady::NowMilliseconds), which moves only while a
// read waits: each read takes the longest that the time-outs set allow, its total.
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

// Forgets everything: no call fails, none has been made, the card is silent.
void Reset();
// From now on every read gets every byte it asks for, none of them a carriage return: a card that never
// stops sending.
void Babble();
// `call` fails from now on with `error` as the last error number.
void FailCall(Call call, int error);
int CallsMade(Call call);
// The most bytes that one read has asked for since the last Reset.
unsigned long LargestRead();
// True from an open that succeeded to the device's close.
bool DeviceHeld();
// What the driver reports of the line before the open sets it: none of the settings that the open makes.
constexpr serial::LineSettings kDriversLine{1200, 7, serial::kEvenParity, 2, true, {0xab, 0xcd}};
// The last line settings and time-outs set, zero before any.
serial::LineSettings LineSettingsSet();
serial::Timeouts TimeoutsSet();
// From now on no name maps to a device (serial::DevicePath is false); each maps to one after Reset.
void MapNoDevice();

}  // namespace fake_serial
