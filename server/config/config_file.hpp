#pragma once

#include "server/config/config_value.hpp"
#include "server/config/server_config.hpp"

#include <filesystem>
#include <optional>

namespace vondrik::server {

// Finds and parses the configuration file: the name itself when such a file exists (its
// extension naming the format), else the first existing name with ".toml", ".json", ".yaml",
// ".yml", ".ini", ".ron" or ".json5" appended. nullopt when nothing usable is found.
std::optional<ConfigTable> read_config_file(const std::filesystem::path& name);

// Merges a file's values into the command-line result: a text setting still equal to its default
// and a port of 5120 take the file's value; unset optional settings take it too. nullopt when the
// file lacks one of the seven required keys or a value does not convert.
std::optional<ServerConfig> merge_config_file(const ServerConfig& from_command_line, const ConfigTable& file);

}  // namespace vondrik::server
