/*
 * Parses TOML text with toml++ and flattens its top-level keys into a ConfigTable of scalars. A
 * parse error gives nullopt.
 */
#include "server/config/config_formats.hpp"

#include <toml++/toml.h>

namespace vondrik::server {

std::optional<ConfigTable> parse_toml_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    ConfigTable table;
    for (const auto& [key, node] : root) {
        // Tables, arrays, dates and times have no branch below and stay CompoundValue. Their
        // contents are not kept.
        ConfigValue value = CompoundValue{};
        if (const auto* s = node.as_string()) value = s->get();
        else if (const auto* i = node.as_integer()) value = i->get();
        else if (const auto* d = node.as_floating_point()) value = d->get();
        else if (const auto* b = node.as_boolean()) value = b->get();
        table.insert_or_assign(std::string(key.str()), std::move(value));
    }
    return table;
}

}  // namespace vondrik::server
