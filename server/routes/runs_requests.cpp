/*
 * Decodes the query strings of the run states, diff and run list endpoints into their records.
 * Each reader starts from a default record and binds each query name to one of its members through
 * a QueryReader. `decode` gives nothing when the query fits, and the filled record is returned;
 * otherwise it gives the rejection response, which is passed on as the unexpected value.
 */
#include "server/routes/runs_requests.hpp"

namespace vondrik::routes {

std::expected<RunStatesParams, http::Response> read_run_states_params(const http::Request& req) {
    RunStatesParams q;
    // `run_ids` stays one raw string here; the states handler splits it on commas and caps how
    // many ids it names.
    if (auto bad = http::QueryReader().field("run_ids", q.run_ids).decode(req)) return std::unexpected(std::move(*bad));
    return q;
}

std::expected<DiffParams, http::Response> read_diff_params(const http::Request& req) {
    DiffParams q;
    if (auto bad = http::QueryReader()
                       .field("a", q.a)
                       .field("b", q.b)
                       .field("run_id_a", q.run_id_a)
                       .field("run_id_b", q.run_id_b)
                       .field("token", q.token)
                       .decode(req)) {
        return std::unexpected(std::move(*bad));
    }
    return q;
}

std::expected<ListRunsParams, http::Response> read_list_runs_params(const http::Request& req) {
    ListRunsParams q;
    if (auto bad = http::QueryReader()
                       .field("project", q.project)
                       .field("projects", q.projects)
                       .field("state", q.state)
                       .field("name", q.name)
                       .field("expr", q.expr)
                       .field("sweep_id", q.sweep_id)
                       .field("limit", q.limit)
                       .field("offset", q.offset)
                       .decode(req)) {
        return std::unexpected(std::move(*bad));
    }
    return q;
}

}  // namespace vondrik::routes
