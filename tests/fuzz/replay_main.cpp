// Runs a fuzz target once on each file named on the command line, so that the committed seed corpus
// and the target's property checks run in every build, without libFuzzer. A broken property aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
// Larger than any input the fuzzers are run with.
constexpr std::size_t kInputCapacity = 8192;
std::uint8_t input[kInputCapacity];
}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        std::FILE* file = std::fopen(argv[i], "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const std::size_t size = std::fread(input, 1, sizeof input, file);
        const bool whole = std::feof(file) != 0;
        std::fclose(file);
        if (!whole) {
            std::fprintf(stderr, "%s is larger than %zu bytes\n", argv[i], sizeof input);
            return 1;
        }
        LLVMFuzzerTestOneInput(input, size);
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
}
