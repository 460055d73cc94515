#pragma once

// The JSON form of an identity: {"id", "username", "role"} in that order.

#include "core/json/json_binder.hpp"
#include "server/auth/user_info.hpp"

#include <array>

namespace vondrik {

template <>
struct JsonRecord<UserInfo> {
    static constexpr std::string_view name = "UserInfo";
    static constexpr auto fields = std::to_array({
        json_field<&UserInfo::id>("id"),
        json_field<&UserInfo::username>("username"),
        json_field<&UserInfo::role>("role"),
    });
};

}  // namespace vondrik
