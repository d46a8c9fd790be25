// The gateway's output under the service host, gathered between two waits (platform/console.h): each
// call of the Windows backend by which the gateway may wait (for a client, the card, a stop or a time)
// writes what is gathered first, so that no line waits with it. A reply's send does not wait: its 255
// bytes at most go into the empty send buffer of a new connection.
#pragma once

namespace console {

// Writes what is gathered in one write, in the order it was printed; nothing when nothing is.
void WriteGathered();
// True while something is gathered: a call that waits only at times asks whether it would only then.
bool AnythingGathered();

}  // namespace console
