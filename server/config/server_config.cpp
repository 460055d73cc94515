/*
 * Builds the server's ServerConfig from three layers: command-line options, then VONDRIK_*
 * environment variables read through an injectable EnvGetter, then an optional configuration file
 * merged by config_file.hpp. Text settings come from a table of member pointers, so one loop
 * declares their CLI11 options and a later loop fills each from the command line or its variable.
 * Port and summary tap budget are handled on their own because they need numeric parsing.
 * parse_server_config returns help or usage errors as ConfigExit values without printing, and
 * load_server_config prints them and exits.
 */
#include "server/config/server_config.hpp"

#include "server/config/config_file.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vondrik::server {

namespace {

constexpr std::string_view kProgram = "vondrik-server";
constexpr std::string_view kUsage = "Usage: vondrik-server [OPTIONS]";

// Strict unsigned 16-bit decimal, the same for the command line and the environment.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One leading '+' is allowed; a second sign or a '-' is rejected before from_chars, so "+8080"
    // gives 8080 while "++1", "-1" and "" give nullopt. "70000" fails with result_out_of_range,
    // and "80x" leaves ptr short of the end, so both also give nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint16_t port = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return port;
}

// Strict unsigned 64-bit decimal, for a number of bytes.
std::optional<std::uint64_t> parse_bytes(std::string_view text) {
    // Same rules as parse_port over the full 64-bit range: "+1024" gives 1024, while
    // "18446744073709551616" overflows and gives nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return bytes;
}

constexpr const char* kSummaryBudgetEnv = "VONDRIK_SUMMARY_TAP_BUDGET_BYTES";

// One row per string setting, and every row sets exactly one of required and optional. A required
// field keeps its default when no source gives a value and shows that default in help; an optional
// field becomes nullopt. A null env makes the setting command-line only.
struct TextSetting {
    const char* option;
    const char* value_name;
    const char* env;  // null: no variable
    const char* help;
    std::string ServerConfig::*required = nullptr;
    std::optional<std::string> ServerConfig::*optional = nullptr;
};

// Function-local static, so the table is built once. Its order fixes the order of options in help
// and indexes the parallel values and options vectors in parse_server_config.
const std::vector<TextSetting>& text_settings() {
    static const std::vector<TextSetting> settings{
        {"--database-url", "DATABASE_URL", "VONDRIK_DATABASE_URL",
         "Database URL (SQLite path or Postgres connection string)", &ServerConfig::database_url},
        {"--storage", "STORAGE", "VONDRIK_STORAGE",
         R"(Storage backend: "sqlite" | "file" | "pg" (default: auto-detect by database_url))", nullptr,
         &ServerConfig::storage},
        {"--data-dir", "DATA_DIR", "VONDRIK_DATA_DIR", "File-storage data directory (used when storage=file)",
         &ServerConfig::data_dir},
        {"--artifacts-dir", "ARTIFACTS_DIR", "VONDRIK_ARTIFACTS_DIR", "Artifacts directory", &ServerConfig::artifacts_dir},
        {"--frontend-dir", "FRONTEND_DIR", "VONDRIK_FRONTEND_DIR", "Frontend static asset directory",
         &ServerConfig::frontend_dir},
        {"--log-dir", "LOG_DIR", "VONDRIK_LOG_DIR", "Log directory (rolling daily file output)", &ServerConfig::log_dir},
        {"--host", "HOST", "VONDRIK_HOST", "Listen address", &ServerConfig::host},
        {"--api-key", "API_KEY", "VONDRIK_API_KEY", "API key for authenticated access (server mode)", nullptr,
         &ServerConfig::api_key},
        {"--config-file", "CONFIG_FILE", nullptr, "Config file path (TOML/YAML)", nullptr, &ServerConfig::config_file},
        {"--admin-password", "ADMIN_PASSWORD", "VONDRIK_ADMIN_PASSWORD",
         "Password given to the \"admin\" account when start-up creates it", &ServerConfig::admin_password},
    };
    return settings;
}

// Example: help "Listen port", env "VONDRIK_PORT" and default "5120" give "Listen port [env:
// VONDRIK_PORT] [default: 5120]". A null env or default drops its bracket.
std::string help_text(const char* help, const char* env, const std::string* default_value) {
    std::string text = help;
    if (env != nullptr) text += fmt::format(" [env: {}]", env);
    if (default_value != nullptr) text += fmt::format(" [default: {}]", *default_value);
    return text;
}

// Used both for CLI11 parse errors and for bad environment values, so both kinds of error read
// alike.
std::string usage_error(std::string_view message) {
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage);
}

}  // namespace

// std::getenv needs a null-terminated name, hence the copy from string_view. An unset variable
// gives nullopt, while a set but empty one gives an empty string.
std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// For each setting an option given on the command line wins, else its variable, else the
// ServerConfig default. The file merge then starts from that result.
std::expected<ServerConfig, ConfigExit> parse_server_config(int argc, const char* const* argv, const EnvGetter& env,
                                                            std::vector<ConfigWarning>* warnings) {
    const ServerConfig defaults;
    CLI::App app("Vondrik experiment tracking server", std::string(kProgram));
    app.get_formatter()->column_width(36);

    const auto& settings = text_settings();
    // values[i] receives the text CLI11 parses for settings[i], and options[i] is its Option.
    // count() later tells whether the option was given at all, which tells an explicit empty value
    // apart from absence.
    std::vector<std::string> values(settings.size());
    std::vector<CLI::Option*> options;
    std::string port_text;
    CLI::Option* port_option = nullptr;
    const std::string default_port = std::to_string(defaults.port);
    std::string budget_text;
    const std::string default_budget = std::to_string(defaults.summary_tap_budget_bytes);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto& s = settings[i];
        // Only required settings have a default to display; optional ones pass null.
        const std::string* def = s.required != nullptr ? &(defaults.*s.required) : nullptr;
        options.push_back(app.add_option(s.option, values[i], help_text(s.help, s.env, def))
                              ->type_name(s.value_name)
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw));
        // --port is added right after --host so help lists the two together. It binds to
        // port_text, not to the settings table.
        if (std::string_view(s.option) != "--host") continue;
        port_option =
            app.add_option("--port", port_text, help_text("Listen port", "VONDRIK_PORT", &default_port))
                ->type_name("PORT")
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->check(CLI::Validator(
                    [](std::string& v) -> std::string {
                        // Bad ports are rejected at parse time, so a bad --port becomes a CLI11
                        // ParseError with status 2, and the later *parse_port never meets nullopt.
                        return parse_port(v) ? std::string() : fmt::format("invalid port number '{}' (0-65535)", v);
                    },
                    "", "port"));
    }
    auto* budget_option =
        app.add_option("--summary-tap-budget-bytes", budget_text,
                       help_text("Memory the summary tap may hold of the series it keeps; past it, those written least "
                                 "recently are dropped and read back from storage when logged again",
                                 kSummaryBudgetEnv, &default_budget))
            ->type_name("BYTES")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    return parse_bytes(v) ? std::string() : fmt::format("invalid number of bytes '{}'", v);
                },
                "", "bytes"));

    // "--name=" gives the empty text, as "--name ''" does.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        // i > 0 skips the program name. The rewrite applies only when the single '=' is the last
        // character and at least one name character precedes it. "--host=" becomes "--host"
        // followed by "", while "--a=b=" and "-h=" pass through unchanged.
        if (i > 0 && arg.starts_with("--") && arg.size() > 3 && arg.ends_with('=') &&
            arg.find('=') == arg.size() - 1) {
            args.emplace_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
        } else {
            args.emplace_back(arg);
        }
    }
    // arg_ptrs points into args, so args must outlive app.parse.
    std::vector<const char*> arg_ptrs;
    for (const auto& a : args) arg_ptrs.push_back(a.c_str());

    try {
        app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
    } catch (const CLI::CallForHelp&) {
        // Help gives status 0 and text meant for standard output.
        return std::unexpected(ConfigExit{0, app.help()});
    } catch (const CLI::ParseError& e) {
        return std::unexpected(ConfigExit{2, usage_error(e.what())});
    }

    ServerConfig config;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto& s = settings[i];
        std::optional<std::string> value;
        // When neither the option nor the variable gives a value, value stays empty.
        if (options[i]->count() > 0) value = values[i];
        else if (s.env != nullptr) value = env(s.env);
        // A required setting with no value keeps the default already in config. An optional
        // setting is assigned even when value is empty, which sets it to nullopt.
        if (s.required != nullptr && value) config.*s.required = std::move(*value);
        if (s.optional != nullptr) config.*s.optional = std::move(value);
    }
    // CLI11 never checks the environment value, so it is validated here and fails with status 2.
    // Port 0 is accepted.
    if (port_option->count() > 0) {
        config.port = *parse_port(port_text);
    } else if (const auto text = env("VONDRIK_PORT")) {
        const auto port = parse_port(*text);
        if (!port) {
            return std::unexpected(ConfigExit{
                2, usage_error(fmt::format("invalid value '{}' for VONDRIK_PORT: not a port number (0-65535)", *text))});
        }
        config.port = *port;
    }

    // Same order as the port: the option, already validated by its check, else the variable,
    // validated here.
    if (budget_option->count() > 0) {
        config.summary_tap_budget_bytes = *parse_bytes(budget_text);
    } else if (const auto text = env(kSummaryBudgetEnv)) {
        const auto bytes = parse_bytes(*text);
        if (!bytes) {
            return std::unexpected(ConfigExit{
                2, usage_error(fmt::format("invalid value '{}' for {}: not a number of bytes", *text, kSummaryBudgetEnv))});
        }
        config.summary_tap_budget_bytes = *bytes;
    }

    // config_file can come only from --config-file, because its row has no variable.
    if (!config.config_file) return config;
    // A file that is missing or unusable in any way leaves the configuration as it is; the reason
    // is told once logging exists.
    const auto warn = [warnings](ConfigWarning warning) {
        if (warnings != nullptr) warnings->push_back(std::move(warning));
    };
    // A read failure already comes as a ConfigWarning, which is passed on as it is.
    const auto read = read_config_file(*config.config_file);
    if (!read) {
        warn(read.error());
        return config;
    }
    // The merge starts from the command-line-and-environment result; if it fails, that result is
    // returned unchanged.
    auto merged = merge_config_file(config, read->table);
    if (!merged) {
        warn(ConfigWarning{std::string(kFileIgnored), read->path.string(), merged.error()});
        return config;
    }
    // Unknown keys give a warning but do not discard the merged result.
    if (const auto unknown = unknown_config_keys(read->table); !unknown.empty()) {
        warn(ConfigWarning{std::string(kKeysIgnored), read->path.string(), "unknown keys: " + unknown});
    }
    return *merged;
}

ServerConfig load_server_config(int argc, const char* const* argv, const EnvGetter& env,
                                std::vector<ConfigWarning>* warnings) {
    auto config = parse_server_config(argc, argv, env, warnings);
    if (config) return *std::move(config);
    // Help goes to stdout with status 0 and usage errors go to stderr with status 2. On those
    // paths the process ends here, so the caller never receives a config.
    std::FILE* out = config.error().status == 0 ? stdout : stderr;
    std::fputs(config.error().text.c_str(), out);
    std::fflush(out);
    std::exit(config.error().status);
}

}  // namespace vondrik::server
