// Console output: every message leaves the program in one write as it is printed, whatever the stream
// is connected to (a console, a pipe, a file, a journal), and keeps all its bytes whatever its length.
//
// Print writes to standard output, PrintError to standard error, each with the C library's formatting;
// WriteOutputAsItHappens, called once before the first message, sets the streams up for it.
#pragma once

// GCC checks the formats against its own printf, which the programs get on every platform; clang knows
// that one as plain printf.
#if defined(__clang__)
#define TEV_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define TEV_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#endif

namespace console {

void WriteOutputAsItHappens();
void Print(const char* format, ...) TEV_PRINTF_FORMAT;
void PrintError(const char* format, ...) TEV_PRINTF_FORMAT;

}  // namespace console
