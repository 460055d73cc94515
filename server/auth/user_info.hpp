#pragma once

#include <cstdint>
#include <string>

namespace vondrik {

// The identity a request acts as. Written to JSON as {"id", "username", "role"} in that order.
struct UserInfo {
    std::int64_t id = 0;
    std::string username;
    std::string role;

    bool operator==(const UserInfo&) const = default;
};

inline constexpr const char* kAdminRole = "admin";
inline constexpr const char* kExperimenterRole = "experimenter";

// Roles are free text; only this exact, case-sensitive word grants administrator rights.
inline bool is_admin(const UserInfo& user) { return user.role == kAdminRole; }

}  // namespace vondrik
