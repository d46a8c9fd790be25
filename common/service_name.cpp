/*
 * Chooses the services entry's name, reading the environment anew on each call.
 */
#include "common/service_name.h"

#include <cstdlib>

#include "common/wire_protocol.h"

namespace wire {

namespace {
constexpr const char* kServiceVariable = "TEVGATE_SERVICE";
}  // namespace

const char* ServiceName() {
    const char* named = std::getenv(kServiceVariable);
    return named == nullptr || named[0] == '\0' ? kServiceName : named;
}

bool IsBuiltInServiceName() {
    // Compares addresses, not text: true only when ServiceName fell back to the constant.
    return ServiceName() == kServiceName;
}

}  // namespace wire
