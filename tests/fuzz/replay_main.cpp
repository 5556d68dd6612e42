// Replays fuzz inputs through a target without libFuzzer: every regular file named on the command line, or
// found directly in a folder named there, is read and handed to LLVMFuzzerTestOneInput in name order. A crash
// or a sanitizer report ends the program the way it would end the fuzzer; a corpus with no file fails too,
// since a replay that tried nothing proves nothing.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::vector<fs::path> inputs;
    for (int index = 1; index < argc; ++index) {
        fs::path const named(argv[index]);
        std::error_code error;
        if (fs::is_directory(named, error)) {
            for (auto const& entry : fs::directory_iterator(named, error)) {
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(named);
        }
        if (error) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[index], error.message().c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }

    for (auto const& path : inputs) {
        auto bytes = zolta::read_file(path);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), bytes.error().c_str());
            return 2;
        }
        // Announced first, so that the input behind a crash is the last one named.
        std::fprintf(stderr, "replaying %s\n", path.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
