#include "server/config/config_file.hpp"

#include "server/config/config_formats.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vondrik::server {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kExtensions{"toml", "json", "yaml", "yml", "ini", "ron", "json5"};

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<ConfigTable> read_as(const fs::path& path, ConfigFormat format) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_config_text(format, text.str());
}

}  // namespace

std::optional<ConfigTable> read_config_file(const fs::path& name) {
    if (is_file(name)) {
        const std::string ext = name.extension().string();
        const auto format = config_format_for_extension(ext.empty() ? std::string_view() : std::string_view(ext).substr(1));
        if (!format) return std::nullopt;
        return read_as(name, *format);
    }
    for (const std::string_view ext : kExtensions) {
        fs::path candidate = name;
        candidate += ".";
        candidate += ext;
        if (is_file(candidate)) return read_as(candidate, *config_format_for_extension(ext));
    }
    return std::nullopt;
}

std::optional<ServerConfig> merge_config_file(const ServerConfig& cli, const ConfigTable& file) {
    const ServerConfig defaults;
    ServerConfig merged = cli;

    const auto required_text = [&](std::string_view key, std::string ServerConfig::*member) {
        const auto it = file.find(key);
        if (it == file.end()) return false;
        const auto text = config_text(it->second);
        if (!text) return false;
        if (cli.*member == defaults.*member) merged.*member = *text;
        return true;
    };
    // The administrator password is optional in the file but has a default like the required texts.
    const auto optional_defaulted_text = [&](std::string_view key, std::string ServerConfig::*member) {
        const auto it = file.find(key);
        if (it == file.end() || config_is_null(it->second)) return true;
        const auto text = config_text(it->second);
        if (!text) return false;
        if (cli.*member == defaults.*member) merged.*member = *text;
        return true;
    };
    const auto optional_text = [&](std::string_view key, std::optional<std::string> ServerConfig::*member) {
        const auto it = file.find(key);
        std::optional<std::string> value;
        if (it != file.end() && !config_is_null(it->second)) {
            value = config_text(it->second);
            if (!value) return false;
        }
        if (!(cli.*member)) merged.*member = std::move(value);
        return true;
    };

    if (!required_text("database_url", &ServerConfig::database_url)) return std::nullopt;
    if (!optional_text("storage", &ServerConfig::storage)) return std::nullopt;
    if (!required_text("data_dir", &ServerConfig::data_dir)) return std::nullopt;
    if (!required_text("artifacts_dir", &ServerConfig::artifacts_dir)) return std::nullopt;
    if (!required_text("frontend_dir", &ServerConfig::frontend_dir)) return std::nullopt;
    if (!required_text("log_dir", &ServerConfig::log_dir)) return std::nullopt;
    if (!required_text("host", &ServerConfig::host)) return std::nullopt;
    const auto port_it = file.find("port");
    if (port_it == file.end()) return std::nullopt;
    const auto port = config_port(port_it->second);
    if (!port) return std::nullopt;
    if (cli.port == defaults.port) merged.port = *port;
    if (!optional_text("api_key", &ServerConfig::api_key)) return std::nullopt;
    if (!optional_text("config_file", &ServerConfig::config_file)) return std::nullopt;
    if (!optional_defaulted_text("admin_password", &ServerConfig::admin_password)) return std::nullopt;
    return merged;
}

}  // namespace vondrik::server
