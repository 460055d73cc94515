#pragma once

// Request records of the run endpoints: the JSON bodies of creating and copying a run and the
// query records of the run states, diff, run list and sweep list.

#include "core/domain/records.hpp"
#include "core/json/json_binder.hpp"
#include "server/http/extract.hpp"
#include "server/routes/page_query.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vondrik::routes {

struct CreateRunRequest {
    std::string project;
    std::optional<std::string> run_id;  // taken as given, unchecked
    std::optional<std::string> group_name;
    std::optional<std::string> name;
    std::optional<std::string> sweep_id;
    std::optional<JsonValue> config;
    std::optional<double> created_at;
    std::optional<JsonValue> env;
};

struct CopyRunRequest {
    std::optional<std::string> name;
};

struct RunStatesParams {
    std::string run_ids;  // comma-separated
};

struct DiffParams {
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::optional<std::string> run_id_a;  // used when a is absent
    std::optional<std::string> run_id_b;  // used when b is absent
    std::optional<std::string> token;
};

struct ListRunsParams {
    std::optional<std::string> project;
    std::optional<std::string> projects;  // comma-separated; wins over project
    std::optional<std::string> state;
    std::optional<std::string> name;
    std::optional<std::string> expr;
    std::optional<std::string> sweep_id;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

using SweepQuery = ProjectPageQuery;

// Each gives the record or the HTTP layer's 400 rejection.
std::expected<RunStatesParams, http::Response> read_run_states_params(const http::Request& req);
std::expected<DiffParams, http::Response> read_diff_params(const http::Request& req);
std::expected<ListRunsParams, http::Response> read_list_runs_params(const http::Request& req);

}  // namespace vondrik::routes

namespace vondrik {

template <>
struct JsonRecord<routes::CreateRunRequest> {
    static constexpr std::string_view name = "CreateRunRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::CreateRunRequest::project>("project"),
        json_field<&routes::CreateRunRequest::run_id>("run_id"),
        json_field<&routes::CreateRunRequest::group_name>("group_name"),
        json_field<&routes::CreateRunRequest::name>("name"),
        json_field<&routes::CreateRunRequest::sweep_id>("sweep_id"),
        json_field<&routes::CreateRunRequest::config>("config"),
        json_field<&routes::CreateRunRequest::created_at>("created_at"),
        json_field<&routes::CreateRunRequest::env>("env"),
    });
};

template <>
struct JsonRecord<routes::CopyRunRequest> {
    static constexpr std::string_view name = "CopyRunRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::CopyRunRequest::name>("name"),
    });
};

}  // namespace vondrik
