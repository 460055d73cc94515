/*
 * Parses YAML text with yaml-cpp and keeps the entries of its top-level map in a ConfigTable. A
 * document that is not a map, or any yaml-cpp exception, gives nullopt.
 */
#include "server/config/config_formats.hpp"

#include <yaml-cpp/yaml.h>

namespace vondrik::server {

std::optional<ConfigTable> parse_yaml_config(std::string_view text) {
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        if (!root.IsMap()) return std::nullopt;
        ConfigTable table;
        for (const auto& entry : root) {
            // Entries whose keys are sequences or maps are skipped.
            if (!entry.first.IsScalar()) continue;
            const YAML::Node& node = entry.second;
            // Null values become monostate, scalars stay text, and sequences and maps become
            // CompoundValue.
            ConfigValue value = CompoundValue{};
            if (node.IsNull()) value = std::monostate{};
            else if (node.IsScalar()) value = node.Scalar();  // untyped: converted when used
            table.insert_or_assign(entry.first.Scalar(), std::move(value));
        }
        return table;
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

}  // namespace vondrik::server
