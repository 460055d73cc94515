#pragma once

// The one function each fuzz target defines, and the check that turns a broken property into an
// abort the fuzzer keeps as a crash. A clean error value is fine; an escaping exception is not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace vondrik::fuzz {

void run_one(std::span<const std::uint8_t> input);

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace vondrik::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : ::vondrik::fuzz::check_failed(#cond, __FILE__, __LINE__))
