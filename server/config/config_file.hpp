#pragma once

#include "server/config/config_value.hpp"
#include "server/config/server_config.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vondrik::server {

inline constexpr std::string_view kFileIgnored = "configuration file ignored";
inline constexpr std::string_view kKeysIgnored = "configuration file keys ignored";

struct ConfigFileRead {
    std::filesystem::path path;  // the file actually read
    ConfigTable table;
};

// Finds and parses the configuration file: the name itself when such a file exists (its
// extension naming the format), else the first existing name with ".toml", ".json", ".yaml",
// ".yml", ".ini", ".ron" or ".json5" appended. The error says which file and why nothing usable
// was found.
std::expected<ConfigFileRead, ConfigWarning> read_config_file(const std::filesystem::path& name);

// Merges a file's values into the command-line result: a text setting still equal to its default
// and a port of 5120 take the file's value; unset optional settings take it too. The error names
// the first required key that is missing or a value that does not convert.
std::expected<ServerConfig, std::string> merge_config_file(const ServerConfig& from_command_line,
                                                           const ConfigTable& file);

// The file's keys that name no setting, in order, separated by ", "; empty when there are none.
std::string unknown_config_keys(const ConfigTable& file);

}  // namespace vondrik::server
