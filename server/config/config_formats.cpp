/*
 * Maps file extensions to ConfigFormat values and hands text to the parser for that format; "yaml"
 * and "yml" share a format.
 */
#include "server/config/config_formats.hpp"

namespace vondrik::server {

std::optional<ConfigFormat> config_format_for_extension(std::string_view extension) {
    if (extension == "toml") return ConfigFormat::Toml;
    if (extension == "json") return ConfigFormat::Json;
    if (extension == "yaml" || extension == "yml") return ConfigFormat::Yaml;
    if (extension == "ini") return ConfigFormat::Ini;
    if (extension == "ron") return ConfigFormat::Ron;
    if (extension == "json5") return ConfigFormat::Json5;
    return std::nullopt;
}

std::optional<ConfigTable> parse_config_text(ConfigFormat format, std::string_view text) {
    switch (format) {
        case ConfigFormat::Toml: return parse_toml_config(text);
        case ConfigFormat::Json: return parse_json_config(text);
        case ConfigFormat::Yaml: return parse_yaml_config(text);
        case ConfigFormat::Ini: return parse_ini_config(text);
        case ConfigFormat::Ron: return parse_ron_config(text);
        case ConfigFormat::Json5: return parse_json5_config(text);
    }
    // Reached only when format holds none of the six enumerators, such as a value made by a cast;
    // the text then counts as not parsing.
    return std::nullopt;
}

}  // namespace vondrik::server
