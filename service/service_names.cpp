#include "service/service_names.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace service {

char serviceName[kNameCapacity];
char portArgument[kMaxPortLength + 1];
// Empty until an entry is taken; install then falls back to the built-in one.
char servicesEntry[kMaxEntryLength + 1];
char portName[kPortNameCapacity];

bool TakePort(const char* argument) {
    if (!port_number::NamesComPort(argument)) {
        console::Print("%s: " TEV_NO_COM_PORT_FORMAT "\n", kProgram, argument, port_number::kHighest);
        return false;
    }
    std::memcpy(portArgument, argument, std::strlen(argument) + 1);
    std::snprintf(serviceName, sizeof serviceName, "%s%s", kServicePrefix, portArgument);
    std::snprintf(portName, sizeof portName, "%s%s", serial::kComPrefix, portArgument);
    return true;
}

bool TakeServicesEntry(const char* argument) {
    const std::size_t length = std::strlen(argument);
    // No space or quote: install puts the entry unquoted behind the log folder's closing quote,
    // and it is read back from there as one word.
    const char* allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    if (length == 0 || length > kMaxEntryLength || std::strspn(argument, allowed) != length) {
        console::Print(
            "%s: a services entry is a word of letters, digits, '-', '_' and '.', 1 to %zu "
            "characters: %s\n",
            kProgram, kMaxEntryLength, argument);
        return false;
    }
    std::memcpy(servicesEntry, argument, length + 1);
    return true;
}

bool FindOwnFolder(char (&folder)[MAX_PATH]) {
    const DWORD length = GetModuleFileNameA(nullptr, folder, MAX_PATH);
    // A path cut to fit returns the full buffer size, so MAX_PATH counts as failure.
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    char* lastSlash = std::strrchr(folder, '\\');
    if (lastSlash == nullptr) {
        return false;
    }
    // The backslash stays, as install appends the program's name directly: "C:\Apps\host.exe"
    // gives "C:\Apps\".
    lastSlash[1] = '\0';
    return true;
}

void FindSystemText(DWORD error, char (&text)[kSystemTextCapacity]) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    // System texts end in a line break of their own: the messages put theirs where they end.
    while (length > 0 && std::strchr("\r\n ", text[length - 1]) != nullptr) {
        --length;
    }
    // With no text found the length is 0, which leaves an empty string.
    text[length] = '\0';
}

void PrintLastError(const char* what) {
    // Read first, before another system call can replace it.
    const DWORD error = GetLastError();
    char text[kSystemTextCapacity];
    FindSystemText(error, text);
    if (text[0] != '\0') {
        console::Print("%s: %s failed: error %lu - %s\n", kProgram, what, error, text);
    } else {
        console::Print("%s: %s failed: error %lu\n", kProgram, what, error);
    }
    if (error == ERROR_ACCESS_DENIED) {
        console::Print("%s: run it from an elevated command prompt (Run as administrator)\n", kProgram);
    }
}

}  // namespace service
