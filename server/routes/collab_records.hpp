/*
 * Defines the bodies and answers of the report, explore, share and run dashboard routes and
 * specializes JsonRecord for each, naming every member's JSON key; the keys are the member names.
 * Optional members are those a body may leave out, while plain strings and numbers are members the
 * record always carries. dashboard_item turns a stored RunDashboardRow into the list's answer
 * record.
 */
#pragma once

// Request and answer records of the report, explore, share and run dashboard endpoints.

#include "core/domain/records.hpp"
#include "core/json/json_binder.hpp"
#include "server/routes/page_query.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vondrik::routes {

// Body of creating and of updating a report; an update ignores the project.
struct CreateReportRequest {
    std::string project;
    std::string title;
    std::string body;
};

// Body of creating and of updating an explore. The three JSON members are texts, never parsed.
struct CreateExploreRequest {
    // Optional here, unlike in CreateReportRequest, so the body may omit the project.
    std::optional<std::string> project;
    std::string title;
    std::optional<std::string> description;
    std::string run_ids;
    std::string chart_defs;
    std::optional<std::string> config;
};

// The report and explore lists are filtered by project and paged by storage.
using ListReportsParams = ProjectPageQuery;
using ListExploresParams = ProjectPageQuery;

// Names what to share by its kind and id, both as strings; the record itself checks neither.
struct ShareRequest {
    std::string resource_type;
    std::string resource_id;
    // The count is unsigned, so the record holds no negative number of days.
    std::optional<std::uint32_t> expires_in_days;  // absent: the share never expires
};

struct UpdateShareRequest {
    std::optional<std::uint32_t> expires_in_days;  // absent: the share becomes permanent
};

// The answer of a share: its token and a url, both strings.
struct ShareResponse {
    std::string token;
    std::string url;
};

struct CreateRunDashboardRequest {
    std::string title;
    // Optional on creation, unlike the title; a request may come without a layout.
    std::optional<std::string> layout;
};

// An absent member keeps the stored value.
struct UpdateRunDashboardRequest {
    std::optional<std::string> title;
    std::optional<std::string> layout;
};

// A dashboard as the list answers it: the layout stays a JSON string, a missing id is "".
struct RunDashboardItem {
    std::string id;
    std::string run_id;
    std::string title;
    std::string layout;
    // Timestamps as plain numbers; they stay 0.0 only until dashboard_item fills them from the
    // row.
    double created_at = 0.0;
    double updated_at = 0.0;
};

// Takes the row by value and moves its strings out; an id absent in storage becomes "". For a row
// with no id, run_id "r1" and title "Loss", the item reads {id:"", run_id:"r1", title:"Loss",
// ...}, with both timestamps copied.
inline RunDashboardItem dashboard_item(RunDashboardRow row) {
    return {row.id.value_or(""), std::move(row.run_id), std::move(row.title), std::move(row.layout),
            row.created_at,      row.updated_at};
}

// The answer of creations and updates: {"id": ...}.
struct IdResponse {
    // The only member, so the answer is an object with one key.
    std::string id;
};

}  // namespace vondrik::routes

namespace vondrik {

// Each specialization gives the binder a record name and a fixed array of fields, one per member,
// each pairing a member pointer with its JSON key.
template <>
struct JsonRecord<routes::CreateReportRequest> {
    static constexpr std::string_view name = "CreateReportRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::CreateReportRequest::project>("project"),
        json_field<&routes::CreateReportRequest::title>("title"),
        json_field<&routes::CreateReportRequest::body>("body"),
    });
};

template <>
struct JsonRecord<routes::CreateExploreRequest> {
    static constexpr std::string_view name = "CreateExploreRequest";
    // Six members are bound, three of them optional: project, description and config.
    static constexpr auto fields = std::to_array({
        json_field<&routes::CreateExploreRequest::project>("project"),
        json_field<&routes::CreateExploreRequest::title>("title"),
        json_field<&routes::CreateExploreRequest::description>("description"),
        json_field<&routes::CreateExploreRequest::run_ids>("run_ids"),
        json_field<&routes::CreateExploreRequest::chart_defs>("chart_defs"),
        json_field<&routes::CreateExploreRequest::config>("config"),
    });
};

template <>
struct JsonRecord<routes::ShareRequest> {
    static constexpr std::string_view name = "ShareRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::ShareRequest::resource_type>("resource_type"),
        json_field<&routes::ShareRequest::resource_id>("resource_id"),
        json_field<&routes::ShareRequest::expires_in_days>("expires_in_days"),
    });
};

template <>
struct JsonRecord<routes::UpdateShareRequest> {
    static constexpr std::string_view name = "UpdateShareRequest";
    // The only member is optional, so an empty object asks for a permanent share.
    static constexpr auto fields = std::to_array({
        json_field<&routes::UpdateShareRequest::expires_in_days>("expires_in_days"),
    });
};

template <>
struct JsonRecord<routes::ShareResponse> {
    static constexpr std::string_view name = "ShareResponse";
    static constexpr auto fields = std::to_array({
        json_field<&routes::ShareResponse::token>("token"),
        json_field<&routes::ShareResponse::url>("url"),
    });
};

template <>
struct JsonRecord<routes::CreateRunDashboardRequest> {
    static constexpr std::string_view name = "CreateRunDashboardRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::CreateRunDashboardRequest::title>("title"),
        json_field<&routes::CreateRunDashboardRequest::layout>("layout"),
    });
};

template <>
struct JsonRecord<routes::UpdateRunDashboardRequest> {
    static constexpr std::string_view name = "UpdateRunDashboardRequest";
    // Both members are optional: an empty object changes nothing.
    static constexpr auto fields = std::to_array({
        json_field<&routes::UpdateRunDashboardRequest::title>("title"),
        json_field<&routes::UpdateRunDashboardRequest::layout>("layout"),
    });
};

template <>
struct JsonRecord<routes::RunDashboardItem> {
    static constexpr std::string_view name = "RunDashboardItem";
    // The list item's keys, including both timestamps as numbers.
    static constexpr auto fields = std::to_array({
        json_field<&routes::RunDashboardItem::id>("id"),
        json_field<&routes::RunDashboardItem::run_id>("run_id"),
        json_field<&routes::RunDashboardItem::title>("title"),
        json_field<&routes::RunDashboardItem::layout>("layout"),
        json_field<&routes::RunDashboardItem::created_at>("created_at"),
        json_field<&routes::RunDashboardItem::updated_at>("updated_at"),
    });
};

template <>
struct JsonRecord<routes::IdResponse> {
    static constexpr std::string_view name = "IdResponse";
    static constexpr auto fields = std::to_array({
        json_field<&routes::IdResponse::id>("id"),
    });
};

}  // namespace vondrik
