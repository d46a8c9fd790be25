// A terminal's output queue for the unit tests, linked in place of the platform's: it reports the bytes
// the test says are waiting, for as long as the test says, as a real port does while its line sends them.
// A pseudo-terminal's own queue is always empty.
#pragma once

namespace fake_output_queue {

// From now on the queue holds `bytes` until `milliseconds` have passed, then none; a negative time
// holds them for ever.
void Hold(unsigned long bytes, long long milliseconds);

}  // namespace fake_output_queue
