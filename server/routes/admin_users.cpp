// User administration, reserved to administrators (401 to everyone else, never 403). Account
// changes go through the authentication state, which runs them one at a time.

#include "server/auth/request_access.hpp"
#include "server/auth/auth_state.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/page_query.hpp"

#include <cstdint>
#include <limits>

namespace vondrik {

namespace {

struct CreateUserRequest {
    std::string username;
    std::string password;
    std::optional<std::string> role;
};

struct SetRoleRequest {
    std::string role;
};

struct AdminSetPasswordRequest {
    std::string new_password;
};

// One user of the list and the answer of a creation; keys in ascending order, unlike UserInfo.
struct UserItem {
    std::int64_t id = 0;
    std::string role;
    std::string username;
};

struct CreateUserError {
    std::string error;
};

}  // namespace

template <>
struct JsonRecord<CreateUserRequest> {
    static constexpr std::string_view name = "CreateUserRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateUserRequest::username>("username"),
        json_field<&CreateUserRequest::password>("password"),
        json_field<&CreateUserRequest::role>("role"),
    });
};

template <>
struct JsonRecord<SetRoleRequest> {
    static constexpr std::string_view name = "SetRoleRequest";
    static constexpr auto fields = std::to_array({json_field<&SetRoleRequest::role>("role")});
};

template <>
struct JsonRecord<AdminSetPasswordRequest> {
    static constexpr std::string_view name = "AdminSetPasswordRequest";
    static constexpr auto fields = std::to_array({json_field<&AdminSetPasswordRequest::new_password>("new_password")});
};

template <>
struct JsonRecord<UserItem> {
    static constexpr std::string_view name = "UserItem";
    static constexpr auto fields = std::to_array({
        json_field<&UserItem::id>("id"),
        json_field<&UserItem::role>("role"),
        json_field<&UserItem::username>("username"),
    });
};

template <>
struct JsonRecord<CreateUserError> {
    static constexpr std::string_view name = "CreateUserError";
    static constexpr auto fields = std::to_array({json_field<&CreateUserError::error>("error")});
};

namespace routes {

HandlerResult admin_list_users(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto page = read_page_query(req);
    if (!page) co_return std::move(page.error());

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto admin = require_admin(*state.auth, authorization, req.span); !admin) return refusal(admin.error());
        // The page is read from storage, the total counted there. Both values count as unsigned:
        // a negative offset skips every user, a negative limit keeps every user from the offset on.
        auto total = state.storage->count_users();
        if (!total) return internal_error(total.error(), "admin_list_users", req.span);
        const auto offset = static_cast<std::uint64_t>(page->offset.value_or(0));
        const auto limit = static_cast<std::uint64_t>(page->limit.value_or(100));
        std::vector<UserItem> items;
        if (offset < static_cast<std::uint64_t>(*total) && limit > 0) {
            const std::int64_t read_limit =
                limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? kNoLimit : static_cast<std::int64_t>(limit);
            // Sized first, so the room is taken before any user is read.
            auto size = state.storage->size_users(read_limit, static_cast<std::int64_t>(offset));
            if (!size) return internal_error(size.error(), "admin_list_users", req.span);
            room = http::room_to_build(req, sized_records_room(*size).total());
            if (!room) return http::Response::retry_later();
            auto users = state.storage->list_users(read_limit, static_cast<std::int64_t>(offset));
            if (!users) return internal_error(users.error(), "admin_list_users", req.span);
            items.reserve(users->size());
            for (UserRow& user : *users) {
                items.push_back({user.id.value_or(0), std::move(user.role), std::move(user.username)});
            }
        }
        http::Response response = http::json_response(200, items);
        response.headers.set("x-total-count", std::to_string(*total));
        return response;
    });
}

HandlerResult admin_create_user(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto body = http::read_json_body<CreateUserRequest>(req);
    if (!body) co_return std::move(body.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto admin = require_admin(*state.auth, authorization, req.span); !admin) return refusal(admin.error());
        std::string role = body->role.value_or(kExperimenterRole);
        // One insert with the role, and no session: the new user logs in with the password.
        auto id = state.auth->create_user(body->username, body->password, role);
        if (!id) return http::json_response(400, CreateUserError{id.error().display()});
        return http::json_response(201, UserItem{*id, std::move(role), std::move(body->username)});
    });
}

HandlerResult admin_delete_user(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_i64(req, "id");
    if (!id) co_return std::move(id.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto admin = require_admin(*state.auth, authorization, req.span);
        if (!admin) return refusal(admin.error());
        // The identity the check just gave: an administrator never removes the account it acts as.
        if (admin->id == *id) return http::Response::empty(400);
        if (auto removed = state.auth->remove_user(*id); !removed) {
            return internal_error(removed.error(), "admin_delete_user", req.span);
        }
        return http::Response::empty(200);
    });
}

namespace {

// A role change or a password reset: an administrator changes one account through `change`.
template <class Body, class Change>
HandlerResult change_account(const AppState& state, http::Request& req, std::string_view context, Change change) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_i64(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = http::read_json_body<Body>(req);
    if (!body) co_return std::move(body.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto admin = require_admin(*state.auth, authorization, req.span); !admin) return refusal(admin.error());
        // An id without user changes nothing and answers 200; only a storage failure does not.
        if (auto changed = change(*state.auth, *id, *body); !changed) {
            return internal_error(changed.error(), context, req.span);
        }
        return http::Response::empty(200);
    });
}

}  // namespace

HandlerResult admin_set_role(const AppState& state, http::Request& req) {
    return change_account<SetRoleRequest>(
        state, req, "admin_set_role",
        [](const AuthState& auth, std::int64_t id, const SetRoleRequest& body) {
            return auth.set_role(id, body.role);
        });
}

HandlerResult admin_set_password(const AppState& state, http::Request& req) {
    return change_account<AdminSetPasswordRequest>(
        state, req, "admin_set_password",
        [](const AuthState& auth, std::int64_t id, const AdminSetPasswordRequest& body) {
            return auth.set_password(id, body.new_password);
        });
}

}  // namespace routes
}  // namespace vondrik
