#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::server {

// The server's settings, each from its long option, else its VONDRIK_* variable, else its
// default; a configuration file may then replace values still equal to their defaults.
struct ServerConfig {
    std::string database_url = "vondrik.db";
    std::optional<std::string> storage;
    std::string data_dir = "data";
    std::string artifacts_dir = "artifacts";
    std::string frontend_dir = "vondrik-ui/build";
    std::string log_dir = "logs";
    std::string host = "127.0.0.1";
    std::uint16_t port = 5120;
    std::optional<std::string> api_key;  // accepted from every source, never used
    std::optional<std::string> config_file;
    // Given to the bootstrap administrator account when it is created.
    std::string admin_password = "qelto";
    // What the summary tap may hold of the series it keeps, in bytes (128 MiB).
    std::uint64_t summary_tap_budget_bytes = std::uint64_t{128} << 20;

    bool operator==(const ServerConfig&) const = default;
};

// Looks an environment variable up; nullopt when it is not set.
using EnvGetter = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Why the command line ends the program instead: help (status 0, text for standard output) or
// a usage error (status 2, text for standard error).
struct ConfigExit {
    int status = 0;
    std::string text;
};

// A configuration file, or some of its keys, set aside. The configuration is read before logging
// exists, so these are kept for start-up to log once it does.
struct ConfigWarning {
    std::string message;
    std::string file;
    std::string reason;

    bool operator==(const ConfigWarning&) const = default;
};

// Every source merged, or the exit the command line asks for; prints nothing. What was ignored of
// the configuration file is appended to `warnings` when given.
std::expected<ServerConfig, ConfigExit> parse_server_config(int argc, const char* const* argv, const EnvGetter& env,
                                                            std::vector<ConfigWarning>* warnings = nullptr);

// As parse_server_config, but prints help or the usage error and exits the process.
ServerConfig load_server_config(int argc, const char* const* argv, const EnvGetter& env = process_env,
                                std::vector<ConfigWarning>* warnings = nullptr);

}  // namespace vondrik::server
