/*
 * Turns the two variables' text into a descriptor count, checking the process before the count is
 * parsed.
 */
#include "platform/backend/handed_descriptors.h"

#include <cstdlib>

namespace lifecycle::backend {

int HandedCount(const char* listenPid, const char* listenFds, long ownProcess) {
    if (listenPid == nullptr || listenFds == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long named = std::strtol(listenPid, &end, 10);
    if (*end != '\0' || named != ownProcess) {
        return 0;
    }
    const long handed = std::strtol(listenFds, &end, 10);
    // strtol clamps an overflowing number to LONG_MAX or LONG_MIN, so the range test makes it 0
    // before the cast narrows it.
    return *end != '\0' || handed < 0 || handed > 64 ? 0 : static_cast<int>(handed);
}

}  // namespace lifecycle::backend
