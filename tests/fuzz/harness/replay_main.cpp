// Runs a fuzz target over files and folders of inputs, so the corpus stays a regression suite
// without the fuzzer: a crash or a failed check aborts the run.

#include "tests/fuzz/harness/fuzz_target.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg = argv[i];
        if (fs::is_directory(arg)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(arg);
        }
    }
    // An empty corpus would pass without testing anything.
    if (inputs.empty()) {
        std::cerr << "usage: " << argv[0] << " FILE_OR_DIR...  (no inputs found)\n";
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << path << '\n';
            return 2;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // An exact-size heap copy lets the sanitizers see reads past the end.
        const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
        std::memcpy(input.get(), bytes.data(), bytes.size());
        std::cerr << "replaying " << path.string() << '\n';
        vondrik::fuzz::run_one({input.get(), bytes.size()});
    }
    std::cout << "replayed " << inputs.size() << " inputs\n";
    return 0;
}
