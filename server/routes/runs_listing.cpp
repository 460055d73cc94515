// The run list: storage selects and pages, then projects, name and expression shrink the page.

#include "server/routes/runs_listing.hpp"

#include "core/expr/eval.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/case.hpp"
#include "server/auth/access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/runs_common.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vondrik::routes {

namespace {

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        write_json_string(out, *text);
    } else {
        out += "null";
    }
}

void write_optional_float(std::string& out, const std::optional<double>& value) {
    if (value) {
        write_json_float(out, *value);  // null when not finite
    } else {
        out += "null";
    }
}

std::string summary_name(const SummaryRow& row) { return row.key + "/" + row.context; }

void write_summary(std::string& out, const std::vector<SummaryRow>& rows) {
    // One member per name; should two rows give one name, the last row wins.
    std::map<std::string, const SummaryRow*> by_name;
    for (const SummaryRow& row : rows) by_name[summary_name(row)] = &row;
    out.push_back('{');
    bool first = true;
    for (const auto& [name, row] : by_name) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, name);
        out += ":{\"best\":";
        write_optional_float(out, row->best);
        out += ",\"best_step\":";
        if (row->best_step) {
            write_json_int(out, *row->best_step);
        } else {
            out += "null";
        }
        out += ",\"last\":";
        write_optional_float(out, row->last);
        out += ",\"max\":";
        write_optional_float(out, row->max_val);
        out += ",\"min\":";
        write_optional_float(out, row->min_val);
        out.push_back('}');
    }
    out.push_back('}');
}

// A stored config or environment: as it is, else through the tree it reads into (null when it
// does not read), which writes what its tree always wrote.
void write_stored_json(std::string& out, std::string_view text, bool as_is) {
    if (as_is) {
        out += text;
        return;
    }
    auto tree = read_json_value(text);
    write_json_value(out, tree ? *tree : JsonValue());
}

void write_item(std::string& out, const ListedRun& listed) {
    const RunMeta& run = listed.run;
    out += "{\"run_id\":";
    write_json_string(out, run.run_id);
    out += ",\"name\":";
    write_optional_text(out, run.name);
    out += ",\"state\":";
    write_json_string(out, run.state);
    out += ",\"project\":";
    write_json_string(out, run.project);
    out += ",\"created_at\":";
    write_json_float(out, run.created_at);
    out += ",\"sweep_id\":";
    write_optional_text(out, run.sweep_id);
    out += ",\"config\":";
    write_stored_json(out, listed.config, listed.config_as_is);
    out += ",\"env\":";
    write_stored_json(out, listed.env, listed.env_as_is);
    out += ",\"summary\":";
    write_summary(out, listed.summary);
    out += ",\"owner_id\":";
    if (run.owner_id) {
        write_json_int(out, *run.owner_id);
    } else {
        out += "null";
    }
    out.push_back('}');
}

std::optional<std::int64_t> visible_owner(const UserInfo& user) {
    if (is_admin(user)) return std::nullopt;
    return user.id;
}

}  // namespace

http::Response list_runs_page(const AppState& state, AuthorizationHeader authorization, const ListRunsParams& params,
                              const log::Span* span, const TakeRoom& take_room) {
    auto user = authenticate(*state.auth, authorization);
    if (!user) return refusal(user.error());
    const Storage& storage = *state.storage;

    std::optional<std::vector<std::string>> projects;
    if (params.projects) projects = split_comma_list(*params.projects);

    RunFilter filter;
    if (!projects) filter.project = params.project;
    filter.state = params.state;
    filter.sweep_id = params.sweep_id;
    filter.owner_id = visible_owner(*user);
    filter.limit = params.limit.value_or(100);
    filter.offset = params.offset;

    // Configs are read into trees only for an expression, one at a time; otherwise the stored texts
    // are answered as they are where that gives the bytes their trees gave.
    const bool filtered = params.expr && !params.expr->empty();
    // Sized first, each run with its id and its summaries: the room is taken before any run is
    // read. Each run's summaries are read with it and dropped once it is written.
    auto sizes = storage.size_each_run(filter);
    if (!sizes) return internal_error(sizes.error(), "list_runs", span);
    AnswerRoom room = runs_room(*sizes, filtered);
    std::size_t taken = room.total();
    if (take_room && !take_room(taken)) return http::Response::retry_later();

    const auto listed_project = [&](const std::string& project) {
        return !projects || std::find(projects->begin(), projects->end(), project) != projects->end();
    };
    // Only the projects asked for are read.
    std::erase_if(*sizes, [&](const RunSize& size) { return !listed_project(size.project); });
    std::size_t texts = 0;
    for (const RunSize& size : *sizes) texts += size.bytes;
    const std::size_t page_runs = sizes->size();

    const std::string needle = params.name ? text::to_lower(*params.name) : std::string();
    std::string body;
    body.reserve(texts + 256 * page_runs + 2);
    body.push_back('[');
    bool refused = false;
    // Each run is written as it is read and dropped after.
    auto each = storage.each_listed_run(filter, *sizes, [&](ListedRun& listed) {
        RunMeta& run = listed.run;
        if (!needle.empty() && text::to_lower(run.name ? *run.name : run.run_id).find(needle) == std::string::npos) {
            return true;
        }
        if (take_room) {
            // Texts not as is, and long names, need more than counted: room for them before any.
            const AnswerRoom more = listed_run_room(listed);
            if (more.answer > 0 || more.reading > room.reading) {
                room.answer += more.answer;
                const std::size_t needed = room.answer + std::max(room.reading, more.reading);
                if (needed > taken) {
                    taken = needed;
                    if (!take_room(taken)) {
                        refused = true;
                        return false;
                    }
                }
            }
        }
        if (filtered) {
            // The config's tree only while the expression is judged, as storage would read it. A
            // run without summaries (they did not read) gives metric comparisons no values.
            auto tree = read_json_value(listed.config);
            run.config = tree ? std::move(*tree) : JsonValue();
            expr::SummaryValues values;
            for (const SummaryRow& row : listed.summary) {
                if (row.last) values[summary_name(row)] = *row.last;
            }
            const bool kept = expr::eval_run_filter_with_summary(run, *params.expr, values);
            run.config = JsonValue();
            if (!kept) return true;
        }
        if (body.size() > 1) body.push_back(',');
        write_item(body, listed);
        return true;
    });
    if (!each) return internal_error(each.error(), "list_runs", span);
    if (refused) return http::Response::retry_later();
    body.push_back(']');

    // A failed count reads as 0 rather than failing a page that was read.
    const std::int64_t total = storage.count_runs(filter).value_or(0);
    http::Response response = http::Response::json(200, std::move(body));
    response.headers.set("x-total-count", std::to_string(total));
    return response;
}

HandlerResult list_runs(const AppState& state, http::Request& req) {
    auto params = read_list_runs_params(req);
    if (!params) co_return std::move(params.error());
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent. A second
    // take replaces the first.
    std::optional<http::WriteBudget::Hold> room;
    const TakeRoom take_room = [&](std::size_t bytes) {
        room.reset();
        room = http::room_to_build(req, bytes);
        return room.has_value();
    };
    co_return co_await run_blocking(
        state, [&] { return list_runs_page(state, authorization, *params, req.span, take_room); });
}

}  // namespace vondrik::routes
