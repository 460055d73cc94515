#pragma once

#include "core/util/client_key.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vondrik {

// The first "authorization" header value of a request, if any, and where the checks it goes
// through record the caller they verify: the request's client (http::Request::client), which
// its share of the server's bounds is keyed on. A header made without a request records nothing.
class AuthorizationHeader {
public:
    AuthorizationHeader() = default;
    AuthorizationHeader(std::nullopt_t) {}
    AuthorizationHeader(const char* value) : value_(std::string_view(value)) {}
    AuthorizationHeader(std::optional<std::string_view> value, ClientKey* client)
        : value_(value), client_(client) {}

    const std::optional<std::string_view>& value() const { return value_; }

    // A token of the header resolved to this user: the caller, whatever else the request shows.
    void verified_user(std::int64_t id) const {
        if (client_) *client_ = ClientKey::user(id);
    }
    // A share token opened what the request asks for, owned by `owner`: the caller, unless a user
    // was verified. All links of one owner are one caller.
    void verified_share(std::string_view token, std::optional<std::int64_t> owner) const {
        if (!client_ || client_->kind() == ClientKey::Kind::User) return;
        *client_ = owner ? ClientKey::links_of(*owner) : ClientKey::share(token);
    }

private:
    std::optional<std::string_view> value_;
    ClientKey* client_ = nullptr;
};

// The token of "Bearer <token>" (prefix matched exactly, token untrimmed and possibly empty).
// A missing header, another scheme, or a value with a byte outside tab and blank-to-tilde
// gives the empty token, which resolves to nobody.
std::string_view bearer_token(const AuthorizationHeader& authorization);

}  // namespace vondrik
