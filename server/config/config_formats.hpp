#pragma once

#include "server/config/config_value.hpp"

#include <optional>
#include <string_view>

namespace vondrik::server {

enum class ConfigFormat { Toml, Json, Yaml, Ini, Ron, Json5 };

// "toml", "json", "yaml", "yml", "ini", "ron", "json5"; nullopt for anything else.
std::optional<ConfigFormat> config_format_for_extension(std::string_view extension);

// The file's top-level table; nullopt when the text does not parse or its top level is no table.
std::optional<ConfigTable> parse_config_text(ConfigFormat format, std::string_view text);

std::optional<ConfigTable> parse_toml_config(std::string_view text);
std::optional<ConfigTable> parse_json_config(std::string_view text);
std::optional<ConfigTable> parse_yaml_config(std::string_view text);
std::optional<ConfigTable> parse_ini_config(std::string_view text);
std::optional<ConfigTable> parse_ron_config(std::string_view text);
std::optional<ConfigTable> parse_json5_config(std::string_view text);

}  // namespace vondrik::server
