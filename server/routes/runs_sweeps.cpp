// The sweep list: every visible run grouped by sweep id, largest group first, paged in memory;
// runs are read for their ids and config member names only.

#include "core/json/json_writer.hpp"
#include "server/auth/access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/runs_common.hpp"
#include "server/routes/runs_listing.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace vondrik::routes {

namespace {

struct SweepGroup {
    std::string sweep_id;
    std::vector<std::string> run_ids;
    // Names in order of first appearance, each held once: the set views the list's names, which a
    // deque never moves.
    std::deque<std::string> config_keys;
    std::unordered_set<std::string_view> seen_keys;
};

void write_group(std::string& out, const SweepGroup& group) {
    out += "{\"sweep_id\":";
    write_json_string(out, group.sweep_id);
    out += ",\"run_count\":";
    write_json_uint(out, group.run_ids.size());
    out += ",\"run_ids\":[";
    for (std::size_t i = 0; i < group.run_ids.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, group.run_ids[i]);
    }
    out += "],\"config_keys\":[";
    for (std::size_t i = 0; i < group.config_keys.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, group.config_keys[i]);
    }
    out += "],\"best_metric\":null}";
}

}  // namespace

http::Response list_sweeps_page(const AppState& state, AuthorizationHeader authorization, const SweepQuery& query,
                                const log::Span* span, const TakeRoom& take_room) {
    auto user = authenticate(*state.auth, authorization);
    if (!user) return refusal(user.error());

    RunFilter filter;
    filter.project = query.project;
    if (!is_admin(*user)) filter.owner_id = user->id;
    // Sweeps are formed from every visible run, not from a first page of them.
    filter.limit = kNoLimit;
    if (take_room) {
        // Sized first, so the room is taken before any run is read.
        auto size = state.storage->size_runs(filter);
        if (!size) return internal_error(size.error(), "list_sweeps", span);
        if (!take_room(sweep_keys_room(*size).total())) return http::Response::retry_later();
    }

    // Groups in order of first appearance, which keeps equal-sized groups in a stable order. Runs
    // are read one at a time, with only their ids and config member names.
    std::deque<SweepGroup> groups;
    std::unordered_map<std::string, std::size_t> index_of;
    auto read = state.storage->each_run_config_keys(filter, [&](RunConfigKeys& run) {
        if (!run.sweep_id || run.sweep_id->empty()) return;
        auto [it, added] = index_of.try_emplace(*run.sweep_id, groups.size());
        if (added) groups.push_back(SweepGroup{.sweep_id = *run.sweep_id});
        SweepGroup& group = groups[it->second];
        group.run_ids.push_back(std::move(run.run_id));
        for (std::string& key : run.config_keys) {
            if (group.seen_keys.contains(key)) continue;
            group.seen_keys.insert(group.config_keys.emplace_back(std::move(key)));
        }
    });
    if (!read) return internal_error(read.error(), "list_sweeps", span);
    const std::size_t total = groups.size();
    // Sorted by place, so that no group (and no name its set views) moves.
    std::vector<const SweepGroup*> order;
    order.reserve(total);
    for (const SweepGroup& group : groups) order.push_back(&group);
    std::stable_sort(order.begin(), order.end(), [](const SweepGroup* a, const SweepGroup* b) {
        return a->run_ids.size() > b->run_ids.size();
    });

    // Negative values count as their unsigned form: a negative offset skips all, a negative limit takes all.
    const auto offset = static_cast<std::uint64_t>(query.offset.value_or(0));
    const auto limit = static_cast<std::uint64_t>(query.limit.value_or(100));
    std::string body = "[";
    const std::uint64_t begin = std::min<std::uint64_t>(offset, total);
    const std::uint64_t end = begin + std::min<std::uint64_t>(limit, total - begin);
    for (std::uint64_t i = begin; i < end; ++i) {
        if (i != begin) body.push_back(',');
        write_group(body, *order[i]);
    }
    body.push_back(']');

    http::Response response = http::Response::json(200, std::move(body));
    response.headers.set("x-total-count", std::to_string(total));
    return response;
}

HandlerResult list_sweeps(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto query = read_project_page_query(req);
    if (!query) co_return std::move(query.error());
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    const TakeRoom take_room = [&](std::size_t bytes) {
        room = http::room_to_build(req, bytes);
        return room.has_value();
    };
    co_return co_await run_blocking(state,
                                    [&] { return list_sweeps_page(state, authorization, *query, req.span, take_room); });
}

}  // namespace vondrik::routes
