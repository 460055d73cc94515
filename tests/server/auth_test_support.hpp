/*
 * Builds AuthState objects over a shared in-memory storage and a clock that tests move by writing
 * through the shared pointer. make_auth and add_user hash with the same cheap iteration count, so
 * users put straight into storage verify the same way as ones AuthState creates.
 */
#pragma once

// A small fixture for the authentication tests: an in-memory storage, a hand-moved clock and a
// cheap password hash cost.

#include "server/auth/auth_state.hpp"
#include "tests/support/memory_storage.hpp"

#include <memory>
#include <string>

namespace vondrik::auth_testing {

inline constexpr std::uint32_t kCheapIterations = 10;

struct AuthFixture {
    std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
    // Starts at 1,000,000 seconds. AuthState reads it through the lambda in make_auth, so
    // assignments to *clock take effect on the next call.
    std::shared_ptr<double> clock = std::make_shared<double>(1'000'000.0);

    std::unique_ptr<AuthState> make_auth(const std::string& admin_password = "qelto") {
        AuthOptions options;
        options.pbkdf2_iterations = kCheapIterations;
        // The lambda captures the shared_ptr, so the clock lives as long as any AuthState that
        // reads it.
        options.clock = [c = clock] { return *c; };
        return std::make_unique<AuthState>(storage, admin_password, options);
    }

    std::int64_t add_user(const std::string& name, const std::string& role, const std::string& password = "pw") {
        UserRow row;
        row.username = name;
        row.password = hash_password(password, kCheapIterations);
        row.role = role;
        return storage->insert_user(row).value();
    }
};

}  // namespace vondrik::auth_testing
