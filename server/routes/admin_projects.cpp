// The projects in which a user owns runs, for administrators.

#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <algorithm>

namespace vondrik {

namespace {

struct ProjectItem {
    std::string project;
    std::string role;
};

}  // namespace

template <>
struct JsonRecord<ProjectItem> {
    static constexpr std::string_view name = "ProjectItem";
    static constexpr auto fields = std::to_array({
        json_field<&ProjectItem::project>("project"),
        json_field<&ProjectItem::role>("role"),
    });
};

namespace routes {

HandlerResult admin_user_projects(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_i64(req, "id");
    if (!id) co_return std::move(id.error());

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto admin = require_admin(*state.auth, authorization, req.span); !admin) return refusal(admin.error());
        // Every run of the user, so that projects known only from older runs are listed too; only
        // the names are read, sized first, so the room is taken before any is read.
        auto size = state.storage->size_run_projects(*id);
        if (!size) return internal_error(size.error(), "admin_user_projects", req.span);
        room = http::room_to_build(req, run_projects_room(*size).total());
        if (!room) return http::Response::retry_later();
        auto names = state.storage->list_run_projects(*id);
        if (!names) return internal_error(names.error(), "admin_user_projects", req.span);
        std::ranges::sort(*names);  // byte-wise: "B" before "a", "ab" before "abc"
        const auto [end, last] = std::ranges::unique(*names);
        names->erase(end, last);
        std::vector<ProjectItem> items;
        items.reserve(names->size());
        for (std::string& name : *names) items.push_back({std::move(name), "owner"});
        return http::json_response(200, items);
    });
}

}  // namespace routes
}  // namespace vondrik
