// The service's log: the gateway's output and the host's own lines, each line behind the local time to
// the millisecond, in %ProgramData%\Tevgate\Tevgate<comPort>.log, rotated by size.
#pragma once

#include <windows.h>

#include "platform/console.h"

namespace service {

// The logs' folder: found by install, handed to the service on its command line.
extern char logFolder[MAX_PATH];

// The current log's path.
void CurrentLogPath(char (&path)[MAX_PATH]);
// Opens the log; a log that cannot be opened or written is reported in the Application log, once
// until it can be written again, and opened again at each later line.
void OpenLog();
void CloseLog();
// Writes what the gateway or the host wrote as it came, each line behind the local time, a read's lines
// in one write; empty lines are left out.
void Log(const char* bytes, DWORD count);
// One line of the host's own, with the program's name in front.
TEV_PRINTF_FORMAT(1, 2) void LogLine(const char* format, ...);

}  // namespace service
