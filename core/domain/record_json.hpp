/*
 * Binds each domain record type to JSON by specializing JsonRecord with a name and an array of
 * json_field entries, each pairing a member pointer with its JSON key. The record list
 * VONDRIK_EACH_RECORD drives two expansions of VONDRIK_RECORD_JSON: here with extern, declaring
 * the four reader and writer instantiations of every record, and in record_json.cpp with an empty
 * linkage, defining them. A new record needs both a specialization here and an entry in that list.
 */
#pragma once

// The JSON form of the domain records: one field table per record, in declared member order.
// Use write_json / write_json_list / read_json<R> / read_json_list<R> / json_body from
// core/json/json_binder.hpp, e.g. read_json<RunMeta>(text) or write_json_list(out, metrics).

#include "core/domain/records.hpp"
#include "core/json/json_binder.hpp"

namespace vondrik {

// An explicit specialization must be declared before anything instantiates the readers or writers
// for its record, which is why every specialization precedes the extern declarations at the end.
template <>
struct JsonRecord<RunMeta> {
    // The name of each record spells its C++ type name exactly.
    static constexpr std::string_view name = "RunMeta";
    // std::to_array deduces the array length from the list, so a field is added or removed by
    // editing the list alone; of these fields only stamp passes a second template argument,
    // &unstamped_run, to json_field.
    static constexpr auto fields = std::to_array({
        json_field<&RunMeta::run_id>("run_id"),
        json_field<&RunMeta::project>("project"),
        json_field<&RunMeta::group_name>("group_name"),
        json_field<&RunMeta::name>("name"),
        json_field<&RunMeta::state>("state"),
        json_field<&RunMeta::config>("config"),
        json_field<&RunMeta::env>("env"),
        json_field<&RunMeta::git_commit>("git_commit"),
        json_field<&RunMeta::sweep_id>("sweep_id"),
        json_field<&RunMeta::created_at>("created_at"),
        json_field<&RunMeta::heartbeat_at>("heartbeat_at"),
        json_field<&RunMeta::tags>("tags"),
        json_field<&RunMeta::owner_id>("owner_id"),
        json_field<&RunMeta::stamp, &unstamped_run>("stamp"),
    });
};

template <>
struct JsonRecord<MetricRow> {
    static constexpr std::string_view name = "MetricRow";
    // Every JSON key in this table equals the name of the member it binds.
    static constexpr auto fields = std::to_array({
        json_field<&MetricRow::run_id>("run_id"),
        json_field<&MetricRow::step>("step"),
        json_field<&MetricRow::wall_time>("wall_time"),
        json_field<&MetricRow::key>("key"),
        json_field<&MetricRow::context>("context"),
        json_field<&MetricRow::value>("value"),
    });
};

// Shares run_id, step, wall_time, key and context with MetricRow under the same keys, and adds
// bucket_limits, bucket_counts, min, max, num, sum and sum_squares.
template <>
struct JsonRecord<HistogramRow> {
    static constexpr std::string_view name = "HistogramRow";
    static constexpr auto fields = std::to_array({
        json_field<&HistogramRow::run_id>("run_id"),
        json_field<&HistogramRow::step>("step"),
        json_field<&HistogramRow::wall_time>("wall_time"),
        json_field<&HistogramRow::key>("key"),
        json_field<&HistogramRow::context>("context"),
        json_field<&HistogramRow::bucket_limits>("bucket_limits"),
        json_field<&HistogramRow::bucket_counts>("bucket_counts"),
        json_field<&HistogramRow::min>("min"),
        json_field<&HistogramRow::max>("max"),
        json_field<&HistogramRow::num>("num"),
        json_field<&HistogramRow::sum>("sum"),
        json_field<&HistogramRow::sum_squares>("sum_squares"),
    });
};

// Keyed like the metric rows by run_id, key and context, but with no step or wall_time field.
template <>
struct JsonRecord<SummaryRow> {
    static constexpr std::string_view name = "SummaryRow";
    static constexpr auto fields = std::to_array({
        json_field<&SummaryRow::run_id>("run_id"),
        json_field<&SummaryRow::key>("key"),
        json_field<&SummaryRow::context>("context"),
        json_field<&SummaryRow::last>("last"),
        json_field<&SummaryRow::best>("best"),
        json_field<&SummaryRow::best_step>("best_step"),
        json_field<&SummaryRow::min_val>("min_val"),
        json_field<&SummaryRow::max_val>("max_val"),
        json_field<&SummaryRow::user_val>("user_val"),
        json_field<&SummaryRow::direction>("direction"),
    });
};

// TextRow and FigureRow differ only by the kind field of FigureRow.
template <>
struct JsonRecord<TextRow> {
    static constexpr std::string_view name = "TextRow";
    static constexpr auto fields = std::to_array({
        json_field<&TextRow::run_id>("run_id"),
        json_field<&TextRow::step>("step"),
        json_field<&TextRow::name>("name"),
        json_field<&TextRow::body>("body"),
    });
};

template <>
struct JsonRecord<FigureRow> {
    static constexpr std::string_view name = "FigureRow";
    static constexpr auto fields = std::to_array({
        json_field<&FigureRow::run_id>("run_id"),
        json_field<&FigureRow::step>("step"),
        json_field<&FigureRow::name>("name"),
        json_field<&FigureRow::kind>("kind"),
        json_field<&FigureRow::body>("body"),
    });
};

// TableRow and MediaRow list their own id ahead of run_id.
template <>
struct JsonRecord<TableRow> {
    static constexpr std::string_view name = "TableRow";
    static constexpr auto fields = std::to_array({
        json_field<&TableRow::id>("id"),
        json_field<&TableRow::run_id>("run_id"),
        json_field<&TableRow::step>("step"),
        json_field<&TableRow::name>("name"),
        json_field<&TableRow::columns>("columns"),
        json_field<&TableRow::data>("data"),
        json_field<&TableRow::row_count>("row_count"),
        json_field<&TableRow::created_at>("created_at"),
    });
};

template <>
struct JsonRecord<MediaRow> {
    static constexpr std::string_view name = "MediaRow";
    static constexpr auto fields = std::to_array({
        json_field<&MediaRow::id>("id"),
        json_field<&MediaRow::run_id>("run_id"),
        json_field<&MediaRow::step>("step"),
        json_field<&MediaRow::name>("name"),
        json_field<&MediaRow::kind>("kind"),
        json_field<&MediaRow::ext>("ext"),
        json_field<&MediaRow::hash>("hash"),
        json_field<&MediaRow::file_path>("file_path"),
        json_field<&MediaRow::size>("size"),
        json_field<&MediaRow::created_at>("created_at"),
    });
};

// theme is the only UserRow field bound with a second template argument, &default_theme_json.
template <>
struct JsonRecord<UserRow> {
    static constexpr std::string_view name = "UserRow";
    static constexpr auto fields = std::to_array({
        json_field<&UserRow::id>("id"),
        json_field<&UserRow::username>("username"),
        json_field<&UserRow::password>("password"),
        json_field<&UserRow::role>("role"),
        json_field<&UserRow::created_at>("created_at"),
        json_field<&UserRow::theme, &default_theme_json>("theme"),
    });
};

// ApiToken and ShareInfo both start with token and end with created_at and expires_at.
template <>
struct JsonRecord<ApiToken> {
    static constexpr std::string_view name = "ApiToken";
    static constexpr auto fields = std::to_array({
        json_field<&ApiToken::token>("token"),
        json_field<&ApiToken::user_id>("user_id"),
        json_field<&ApiToken::name>("name"),
        json_field<&ApiToken::created_at>("created_at"),
        json_field<&ApiToken::expires_at>("expires_at"),
    });
};

template <>
struct JsonRecord<ShareInfo> {
    static constexpr std::string_view name = "ShareInfo";
    static constexpr auto fields = std::to_array({
        json_field<&ShareInfo::token>("token"),
        json_field<&ShareInfo::resource_type>("resource_type"),
        json_field<&ShareInfo::resource_id>("resource_id"),
        json_field<&ShareInfo::created_at>("created_at"),
        json_field<&ShareInfo::expires_at>("expires_at"),
    });
};

// ReportRow and ExploreRow share id, owner_id, project and title, and ExploreRow adds updated_at
// beside created_at.
template <>
struct JsonRecord<ReportRow> {
    static constexpr std::string_view name = "ReportRow";
    static constexpr auto fields = std::to_array({
        json_field<&ReportRow::id>("id"),
        json_field<&ReportRow::owner_id>("owner_id"),
        json_field<&ReportRow::project>("project"),
        json_field<&ReportRow::title>("title"),
        json_field<&ReportRow::body>("body"),
        json_field<&ReportRow::created_at>("created_at"),
    });
};

template <>
struct JsonRecord<ExploreRow> {
    static constexpr std::string_view name = "ExploreRow";
    static constexpr auto fields = std::to_array({
        json_field<&ExploreRow::id>("id"),
        json_field<&ExploreRow::owner_id>("owner_id"),
        json_field<&ExploreRow::project>("project"),
        json_field<&ExploreRow::title>("title"),
        json_field<&ExploreRow::description>("description"),
        json_field<&ExploreRow::run_ids>("run_ids"),
        json_field<&ExploreRow::chart_defs>("chart_defs"),
        json_field<&ExploreRow::config>("config"),
        json_field<&ExploreRow::created_at>("created_at"),
        json_field<&ExploreRow::updated_at>("updated_at"),
    });
};

// Carries both created_at and updated_at, like ExploreRow.
template <>
struct JsonRecord<RunDashboardRow> {
    static constexpr std::string_view name = "RunDashboardRow";
    static constexpr auto fields = std::to_array({
        json_field<&RunDashboardRow::id>("id"),
        json_field<&RunDashboardRow::run_id>("run_id"),
        json_field<&RunDashboardRow::title>("title"),
        json_field<&RunDashboardRow::layout>("layout"),
        json_field<&RunDashboardRow::created_at>("created_at"),
        json_field<&RunDashboardRow::updated_at>("updated_at"),
    });
};

// The readers and writers of the records are compiled once, in record_json.cpp.
#define VONDRIK_RECORD_JSON(R, linkage)                                                                     \
    linkage template void write_json<R>(std::string&, const R&);                                            \
    linkage template void write_json_list<R>(std::string&, const std::vector<R>&);                          \
    linkage template std::expected<R, JsonError> read_json<R>(std::string_view, JsonReader::ExtraElements); \
    linkage template std::expected<std::vector<R>, JsonError> read_json_list<R>(std::string_view);
// Calls X(R, linkage) once per record; a record gets declared and defined instantiations only if
// it is listed here as well as specialized above.
#define VONDRIK_EACH_RECORD(X, linkage)                                                        \
    X(RunMeta, linkage) X(MetricRow, linkage) X(HistogramRow, linkage) X(SummaryRow, linkage)  \
    X(TextRow, linkage) X(FigureRow, linkage) X(TableRow, linkage) X(MediaRow, linkage)        \
    X(UserRow, linkage) X(ApiToken, linkage) X(ShareInfo, linkage) X(ReportRow, linkage)       \
    X(ExploreRow, linkage) X(RunDashboardRow, linkage)

// With extern linkage each expansion is an explicit instantiation declaration, so files that
// include this header use the definitions from record_json.cpp instead of instantiating the
// templates themselves. Only read_json takes a JsonReader::ExtraElements argument; read_json_list
// has no such parameter.
VONDRIK_EACH_RECORD(VONDRIK_RECORD_JSON, extern)

}  // namespace vondrik
