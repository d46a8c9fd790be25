/*
 * Answers every queue query from what the last Hold stored, whatever descriptor is asked about,
 * and goes by the steady clock to tell when the bytes are gone.
 */
#include "tests/unit/fake_output_queue.h"

#include "platform/clock.h"
#include "platform/posix/output_queue.h"

namespace {

unsigned long heldBytes = 0;
bool forEver = false;
steady::Deadline emptyAt{0};

}  // namespace

namespace fake_output_queue {

void Hold(unsigned long bytes, long long milliseconds) {
    heldBytes = bytes;
    forEver = milliseconds < 0;
    // With a negative time this deadline is not consulted, as forEver is tested first.
    emptyAt = steady::DeadlineAfter(milliseconds < 0 ? 0 : milliseconds);
}

}  // namespace fake_output_queue

namespace serial::posix {

unsigned long OutputQueueBytes(int) {
    return forEver || steady::MillisecondsLeft(emptyAt) > 0 ? heldBytes : 0;
}

}  // namespace serial::posix
