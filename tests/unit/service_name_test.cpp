// The services entry both programs look up: TEVGATE_SERVICE's, unless it is unset or empty.
#include "common/service_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kServiceVariable[] = "TEVGATE_SERVICE";

// A null value stands for the variable being unset, which an empty string could not tell apart.
struct Setting {
    const char* value;
    const char* entry;
    bool builtIn;
};

TEST(ServiceName, AnEmptyVariableIsTakenAsUnset) {
    const char* before = std::getenv(kServiceVariable);
    // Copied because the setenv and unsetenv calls below may invalidate the text getenv points to.
    const std::string saved = before != nullptr ? before : "";
    const Setting settings[] = {
        {nullptr, "Oxvellink", true},
        {"", "Oxvellink", true},
        {"Oxvellink3", "Oxvellink3", false},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.value != nullptr ? setting.value : "(unset)");
        if (setting.value == nullptr) {
            unsetenv(kServiceVariable);
        } else {
            setenv(kServiceVariable, setting.value, 1);
        }
        // The name must follow the environment at each call: one kept from the first row would
        // fail the third, which expects Oxvellink3.
        EXPECT_STREQ(wire::ServiceName(), setting.entry);
        EXPECT_EQ(wire::IsBuiltInServiceName(), setting.builtIn);
    }
    // An originally empty variable is set back to empty, not removed.
    if (before != nullptr) {
        setenv(kServiceVariable, saved.c_str(), 1);
    } else {
        unsetenv(kServiceVariable);
    }
}

}  // namespace
