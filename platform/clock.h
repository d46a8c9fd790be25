// A clock for deadlines: milliseconds since an arbitrary start, never set back.
#pragma once

namespace steady {

long long NowMilliseconds();

}  // namespace steady
