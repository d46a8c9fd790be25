#include "platform/console.h"

#include <cstdio>

namespace console {

void WriteOutputAsItHappens() {
    // msvcrt buffers a line-buffered stream fully, so only an unbuffered one delivers each message at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace console
