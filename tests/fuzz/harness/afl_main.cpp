// AFL++ persistent-mode driver: built only with afl-g++-fast, which defines the __AFL_* macros.

#include "tests/fuzz/harness/fuzz_target.hpp"

#include <cstring>
#include <memory>

__AFL_FUZZ_INIT();

int main() {
    __AFL_INIT();
    const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(20000)) {
        const auto length = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
        // An exact-size copy: a read past the end is a heap overflow the sanitizer reports.
        const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[length]);
        if (length) std::memcpy(input.get(), buffer, length);
        vondrik::fuzz::run_one({input.get(), length});
    }
    return 0;
}
