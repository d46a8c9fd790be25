// Tevquery's request from its flag and command arguments. The input is the two arguments, separated
// by the first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "query/request_building.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string flag = input.substr(0, split);
    const std::string command = split == std::string::npos ? "" : input.substr(split + 1).c_str();

    // Exactly the buffer's size, so that the sanitizer sees any write past it.
    auto* buffer = new char[query::kRequestCapacity];
    auto& request = *reinterpret_cast<char(*)[query::kRequestCapacity]>(buffer);
    const std::size_t length = query::BuildRequest(flag.c_str(), command.c_str(), request);

    if (flag.size() + command.size() > query::kMaxFlagAndCommand) {
        Check(length == 0);
    } else {
        Check(length == flag.size() + command.size() + 1);
        Check(std::string(request, length) == flag + command + "\r");
        Check(request[length] == '\0');
    }
    delete[] buffer;
    return 0;
}
