#pragma once

// How JSON-bearing record members live in TEXT columns: written as compact JSON with object
// members in ascending name order, read back without ever failing the operation (a text that
// does not fit the member reads as its empty form).

#include "core/domain/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::sqlite {

std::string json_column_text(const JsonValue& value);
std::string json_column_text(const std::vector<std::string>& texts);
std::string json_column_text(const std::vector<double>& numbers);
std::string json_column_text(const std::vector<std::int64_t>& integers);
// Absent tags are stored as the text "null", never as SQL NULL.
std::string tags_column_text(const std::optional<std::vector<std::string>>& tags);

// The JSON null value when the text is not JSON.
JsonValue json_column_value(std::string_view text);
// Absent for SQL NULL, "null" and anything but an array of texts.
std::optional<std::vector<std::string>> tags_column_value(const std::optional<std::string>& text);
// The empty list when the text is not an array of the element type.
std::vector<std::string> text_list_column_value(std::string_view text);
std::vector<double> number_list_column_value(std::string_view text);
std::vector<std::int64_t> integer_list_column_value(std::string_view text);

}  // namespace vondrik::sqlite
