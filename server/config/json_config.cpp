/*
 * Converts a JSON document whose root is an object into a ConfigTable with one entry per member;
 * arrays and objects keep the CompoundValue default.
 */
#include "server/config/config_formats.hpp"

#include "core/json/json_reader.hpp"

#include <cstdint>

namespace vondrik::server {

std::optional<ConfigTable> parse_json_config(std::string_view text) {
    const auto parsed = read_json_value(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const JsonValue& root = *parsed;
    ConfigTable table;
    for (const auto& [key, node] : root.items()) {
        ConfigValue value = CompoundValue{};
        if (node.is_null()) value = std::monostate{};
        else if (node.is_string()) value = node.get<std::string>();
        else if (node.is_number_unsigned() && node.get<std::uint64_t>() > INT64_MAX) value = node.get<double>();
        else if (node.is_number_integer()) value = node.get<std::int64_t>();
        else if (node.is_number_float()) value = node.get<double>();
        else if (node.is_boolean()) value = node.get<bool>();
        table.insert_or_assign(key, std::move(value));
    }
    return table;
}

}  // namespace vondrik::server
