#include "core/storage/sqlite/json_columns.hpp"

namespace vondrik::sqlite {

namespace {

// TODO(json): switch to the system's own writer and reader once they land.
std::string write(const JsonValue& value) {
    try {
        return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

std::optional<JsonValue> read(std::string_view text) {
    JsonValue value = JsonValue::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::string json_column_text(const JsonValue& value) { return write(value); }

std::string json_column_text(const std::vector<std::string>& texts) { return write(JsonValue(texts)); }

std::string json_column_text(const std::vector<double>& numbers) { return write(JsonValue(numbers)); }

std::string json_column_text(const std::vector<std::int64_t>& integers) { return write(JsonValue(integers)); }

std::string tags_column_text(const std::optional<std::vector<std::string>>& tags) {
    return tags ? json_column_text(*tags) : std::string("null");
}

JsonValue json_column_value(std::string_view text) { return read(text).value_or(JsonValue()); }

std::optional<std::vector<std::string>> tags_column_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = read(*text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> text_list_column_value(std::string_view text) {
    return tags_column_value(std::string(text)).value_or(std::vector<std::string>{});
}

std::vector<double> number_list_column_value(std::string_view text) {
    auto value = read(text);
    if (!value || !value->is_array()) return {};
    std::vector<double> out;
    for (const auto& item : *value) {
        if (!item.is_number()) return {};
        out.push_back(item.get<double>());
    }
    return out;
}

std::vector<std::int64_t> integer_list_column_value(std::string_view text) {
    auto value = read(text);
    if (!value || !value->is_array()) return {};
    std::vector<std::int64_t> out;
    for (const auto& item : *value) {
        if (item.is_number_integer() && !item.is_number_unsigned()) {
            out.push_back(item.get<std::int64_t>());
        } else if (item.is_number_unsigned() && item.get<std::uint64_t>() <= INT64_MAX) {
            out.push_back(static_cast<std::int64_t>(item.get<std::uint64_t>()));
        } else {
            return {};
        }
    }
    return out;
}

}  // namespace vondrik::sqlite
