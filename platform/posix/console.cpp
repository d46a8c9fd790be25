#include "platform/console.h"

#include <cstdio>

namespace console {

void WriteOutputAsItHappens() {
    // Each message ends in a newline, so line buffering delivers every one as it is written.
    static char outputBuffer[BUFSIZ];
    std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
}

}  // namespace console
