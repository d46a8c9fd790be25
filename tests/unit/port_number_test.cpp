// The names of a service instance, every number a COM port can have: the tables of the packaging and
// Wine suites try the names at its edges through the programs.
#include "common/port_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PortNumber, NamesEveryComPortOfWindowsAndNothingElse) {
    for (unsigned number = 0; number <= 999; ++number) {
        const std::string decimal = std::to_string(number);
        EXPECT_EQ(port_number::NamesComPort(decimal.c_str()), number >= 1 && number <= port_number::kHighest)
            << decimal;
        EXPECT_FALSE(port_number::NamesComPort(("0" + decimal).c_str())) << decimal;
    }
}

}  // namespace
