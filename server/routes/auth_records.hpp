/*
 * Defines the plain records that the auth routes decode from and encode to JSON, and specializes
 * JsonRecord for each so the binder maps every member to a key of the same name. login_response
 * builds the answer that both login and registration send with 200.
 */
#pragma once

// Request and response records of the login, registration and password endpoints.

#include "core/json/json_binder.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/user_info_json.hpp"

#include <array>
#include <string>

namespace vondrik::routes {

// Also the body of registration: both routes read username and password under these keys.
struct LoginRequest {
    std::string username;
    std::string password;
};

struct ChangePasswordRequest {
    std::string old_password;
    std::string new_password;
};

struct LoginResponse {
    std::string token;
    UserInfo user;
};

// Copies the token and user out of the outcome; the outcome itself is left untouched.
inline LoginResponse login_response(const LoginOutcome& outcome) { return {outcome.token, outcome.user}; }

}  // namespace vondrik::routes

namespace vondrik {

template <>
struct JsonRecord<routes::LoginRequest> {
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::LoginRequest::username>("username"),
        json_field<&routes::LoginRequest::password>("password"),
    });
};

template <>
struct JsonRecord<routes::ChangePasswordRequest> {
    static constexpr std::string_view name = "ChangePasswordRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::ChangePasswordRequest::old_password>("old_password"),
        json_field<&routes::ChangePasswordRequest::new_password>("new_password"),
    });
};

template <>
struct JsonRecord<routes::LoginResponse> {
    static constexpr std::string_view name = "LoginResponse";
    static constexpr auto fields = std::to_array({
        json_field<&routes::LoginResponse::token>("token"),
        json_field<&routes::LoginResponse::user>("user"),
    });
};

}  // namespace vondrik
