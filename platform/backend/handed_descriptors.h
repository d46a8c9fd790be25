// What the LISTEN_PID and LISTEN_FDS variables of sd_listen_fds(3) say, decided without the system, so
// that every form of them can be tried in a table. Seen by the backends only.
#pragma once

namespace lifecycle::backend {

// The count of descriptors passed to the process `ownProcess`, from the two variables' values (nullptr
// when unset): 0 when either is unset, LISTEN_PID names another process, or either is no whole number
// (a count above 64, or below 0, is none either).
int HandedCount(const char* listenPid, const char* listenFds, long ownProcess);

}  // namespace lifecycle::backend
