/*
 * Reads the JSON text and copies each string element, in order, into a vector.
 */
#include "server/auth/run_id_list.hpp"

#include "core/json/json_reader.hpp"

namespace vondrik {

std::optional<std::vector<std::string>> parse_run_id_list(std::string_view json_text) {
    auto value = read_json_value(json_text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(value->size());
    for (const auto& item : *value) {
        // One non-string element, such as a number, rejects the whole list.
        if (!item.is_string()) return std::nullopt;
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

}  // namespace vondrik
