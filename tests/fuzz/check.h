// A property that must hold: a failure stops the fuzzer with the input that broke it.
#pragma once

#include <cstdlib>

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}
