#include "service/service_names.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace service {

char serviceName[kNameCapacity];
char portArgument[kMaxPortLength + 1];
char servicesEntry[kMaxEntryLength + 1];

bool TakePort(const char* argument) {
    const std::size_t length = std::strlen(argument);
    if (length == 0 || length > kMaxPortLength || std::strspn(argument, "0123456789") != length) {
        console::Print("%s: the COM port is its number, 1 to %zu digits: %s\n", kProgram, kMaxPortLength,
                       argument);
        return false;
    }
    std::memcpy(portArgument, argument, length + 1);
    std::snprintf(serviceName, sizeof serviceName, "%s%s", kServicePrefix, portArgument);
    return true;
}

bool TakeServicesEntry(const char* argument) {
    const std::size_t length = std::strlen(argument);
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
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    char* lastSlash = std::strrchr(folder, '\\');
    if (lastSlash == nullptr) {
        return false;
    }
    lastSlash[1] = '\0';
    return true;
}

void PrintLastError(const char* what) {
    const DWORD error = GetLastError();
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length != 0 && text != nullptr) {
        console::Print("%s: %s failed: error %lu - %s", kProgram, what, error, text);
        LocalFree(text);
    } else {
        console::Print("%s: %s failed: error %lu\n", kProgram, what, error);
    }
    if (error == ERROR_ACCESS_DENIED) {
        console::Print("%s: run it from an elevated command prompt (Run as administrator)\n", kProgram);
    }
}

}  // namespace service
