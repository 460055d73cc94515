/*
 * Finds a configuration file, parses it by its format and merges its top-level table into the
 * command-line settings. read_config_file tries the exact name, then the name with each known
 * extension appended, and passes the first existing file to read_as, which reads it whole and
 * parses it. Each failure comes back as a ConfigWarning naming the file and the reason.
 * merge_config_file then lays the table over a copy of the command-line config, and
 * unknown_config_keys lists the keys it does not use.
 */
#include "server/config/config_file.hpp"

#include "server/config/config_formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vondrik::server {

namespace {

namespace fs = std::filesystem;

// Tried in this order when the name itself is no file, so "server" finds "server.toml" before
// "server.json"; every entry maps to a format, which the dereference in read_config_file depends
// on.
constexpr std::array<std::string_view, 7> kExtensions{"toml", "json", "yaml", "yml", "ini", "ron", "json5"};

bool is_file(const fs::path& p) {
    // The error_code overload makes errors such as an unreadable directory count as no file
    // instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Indexed by the ConfigFormat value, so the order must follow that enum's order.
constexpr std::string_view kFormatNames[] = {"TOML", "JSON", "YAML", "INI", "RON", "JSON5"};

std::expected<ConfigFileRead, ConfigWarning> read_as(const fs::path& path, ConfigFormat format) {
    const auto refused = [&](std::string reason) {
        return std::unexpected(ConfigWarning{std::string(kFileIgnored), path.string(), std::move(reason)});
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return refused("cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    // bad() reports a failure while copying the buffer; reaching end of file alone does not set
    // it.
    if (in.bad()) return refused("cannot be read");
    auto table = parse_config_text(format, text.str());
    if (!table) {
        return refused(fmt::format("does not parse as {} with a table at the top level",
                                   kFormatNames[static_cast<int>(format)]));
    }
    return ConfigFileRead{path, std::move(*table)};
}

}  // namespace

std::expected<ConfigFileRead, ConfigWarning> read_config_file(const fs::path& name) {
    if (is_file(name)) {
        const std::string ext = name.extension().string();
        // extension() keeps the dot, so ".toml" is looked up as "toml"; a name with no extension
        // looks up an empty text and is refused.
        const auto format = config_format_for_extension(ext.empty() ? std::string_view() : std::string_view(ext).substr(1));
        if (!format) {
            return std::unexpected(ConfigWarning{
                std::string(kFileIgnored), name.string(),
                fmt::format("unknown extension \"{}\" (toml, json, yaml, yml, ini, ron or json5)", ext)});
        }
        return read_as(name, *format);
    }
    for (const std::string_view ext : kExtensions) {
        fs::path candidate = name;
        candidate += ".";
        candidate += ext;
        if (is_file(candidate)) return read_as(candidate, *config_format_for_extension(ext));
    }
    return std::unexpected(ConfigWarning{std::string(kFileIgnored), name.string(),
                                         "not found, nor with .toml, .json, .yaml, .yml, .ini, .ron or .json5 appended"});
}

std::expected<ServerConfig, std::string> merge_config_file(const ServerConfig& cli, const ConfigTable& file) {
    // A command-line value equal to its default counts as not given, so the file's value replaces
    // it.
    const ServerConfig defaults;
    ServerConfig merged = cli;
    std::string problem;
    // Records the message and returns false, so the && chain below stops at the first failing key.
    const auto fail = [&](std::string_view key, std::string_view what) {
        problem = fmt::format("{} \"{}\"", what, key);
        return false;
    };

    const auto required_text = [&](std::string_view key, std::string ServerConfig::*member) {
        const auto it = file.find(key);
        if (it == file.end()) return fail(key, "lacks the key");
        const auto text = config_text(it->second);
        if (!text) return fail(key, "has no text value for");
        // A value given on the command line that differs from its default wins, yet the file must
        // still hold a text value for that key.
        if (cli.*member == defaults.*member) merged.*member = *text;
        return true;
    };
    // The administrator password is optional in the file but has a default like the required texts.
    const auto optional_defaulted_text = [&](std::string_view key, std::string ServerConfig::*member) {
        const auto it = file.find(key);
        // An absent or null key keeps the command-line or default value; only a non-text value
        // fails.
        if (it == file.end() || config_is_null(it->second)) return true;
        const auto text = config_text(it->second);
        if (!text) return fail(key, "has no text value for");
        if (cli.*member == defaults.*member) merged.*member = *text;
        return true;
    };
    const auto optional_text = [&](std::string_view key, std::optional<std::string> ServerConfig::*member) {
        const auto it = file.find(key);
        std::optional<std::string> value;
        if (it != file.end() && !config_is_null(it->second)) {
            value = config_text(it->second);
            if (!value) return fail(key, "has no text value for");
        }
        // An unset optional setting takes the file's value, or stays unset when the key is absent
        // or null.
        if (!(cli.*member)) merged.*member = std::move(value);
        return true;
    };
    const auto port = [&] {
        const auto it = file.find("port");
        if (it == file.end()) return fail("port", "lacks the key");
        const auto value = config_port(it->second);
        if (!value) return fail("port", "has no port number (0-65535) for");
        // A command-line port other than the default is kept; one left at the default takes the
        // file's.
        if (cli.port == defaults.port) merged.port = *value;
        return true;
    };

    // The keys are checked in this order and nothing after the first failure is looked at, so the
    // reported problem is the earliest one.
    const bool usable = required_text("database_url", &ServerConfig::database_url) &&
                        optional_text("storage", &ServerConfig::storage) &&
                        required_text("data_dir", &ServerConfig::data_dir) &&
                        required_text("artifacts_dir", &ServerConfig::artifacts_dir) &&
                        required_text("frontend_dir", &ServerConfig::frontend_dir) &&
                        required_text("log_dir", &ServerConfig::log_dir) &&
                        required_text("host", &ServerConfig::host) && port() &&
                        optional_text("api_key", &ServerConfig::api_key) &&
                        optional_text("config_file", &ServerConfig::config_file) &&
                        optional_defaulted_text("admin_password", &ServerConfig::admin_password);
    if (!usable) return std::unexpected(problem);
    return merged;
}

// ConfigTable is a std::map, so keys come out sorted; for keys "colour", "host" and "zzz" the
// result is "colour, zzz".
std::string unknown_config_keys(const ConfigTable& file) {
    static constexpr std::string_view kKnown[] = {"database_url", "storage",  "data_dir", "artifacts_dir",
                                                  "frontend_dir", "log_dir",  "host",     "port",
                                                  "api_key",      "config_file", "admin_password"};
    std::string unknown;
    for (const auto& [key, value] : file) {
        if (std::ranges::find(kKnown, key) != std::end(kKnown)) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += key;
    }
    return unknown;
}

}  // namespace vondrik::server
