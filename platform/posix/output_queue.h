// How many bytes a terminal holds in its output queue, written but not yet sent on the line; 0 when it
// cannot tell. A pseudo-terminal always reports 0: its bytes pass to the other side as they are written.
// A file of its own, so that the unit tests can link a queue that takes its time in its place.
#pragma once

namespace serial::posix {

unsigned long OutputQueueBytes(int fd);

}  // namespace serial::posix
