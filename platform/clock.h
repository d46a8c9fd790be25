// A clock for deadlines: milliseconds since an arbitrary start, never set back.
#pragma once

namespace steady {

long long NowMilliseconds();

// One total that several waits share: each wait gets what is left of it, so the total holds however
// the waits are cut up.
struct Deadline {
    long long at;
};

inline Deadline DeadlineAfter(long long milliseconds) {
    return Deadline{NowMilliseconds() + milliseconds};
}

// What is left of the total, 0 once it has passed.
inline long long MillisecondsLeft(Deadline deadline) {
    const long long left = deadline.at - NowMilliseconds();
    return left > 0 ? left : 0;
}

}  // namespace steady
