/*
 * Checks how run turns command-line options and environment variables into a ServerConfig, or into
 * an error carrying an exit status and text. An option beats a VONDRIK_ variable, which beats the
 * built-in default. A variable is validated only when no option replaces it. Usage errors return
 * status two with the usage text, and help is returned through the same error path with status
 * zero, so both stop start-up.
 */
#include "config_test_support.hpp"

#include <gtest/gtest.h>

namespace vondrik::server {
namespace {

using test::run;

TEST(ConfigCli, DefaultsWithoutAnySource) {
    const auto config = run({});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->database_url, "vondrik.db");
    EXPECT_EQ(config->storage, std::nullopt);
    EXPECT_EQ(config->data_dir, "data");
    EXPECT_EQ(config->artifacts_dir, "artifacts");
    EXPECT_EQ(config->frontend_dir, "vondrik-ui/build");
    EXPECT_EQ(config->log_dir, "logs");
    EXPECT_EQ(config->host, "127.0.0.1");
    EXPECT_EQ(config->port, 5120);
    EXPECT_EQ(config->api_key, std::nullopt);
    EXPECT_EQ(config->config_file, std::nullopt);
    EXPECT_EQ(config->admin_password, "qelto");
    // 128 << 20 is 128 MiB, or 134217728 bytes, the figure the help text must show.
    EXPECT_EQ(config->summary_tap_budget_bytes, 128u << 20);
}

TEST(ConfigCli, OptionBeatsEnvironmentBeatsDefault) {
    EXPECT_EQ(run({"--port", "9000"}, {{"VONDRIK_PORT", "8000"}})->port, 9000);
    EXPECT_EQ(run({}, {{"VONDRIK_PORT", "8000"}})->port, 8000);
    // Both ends of 0-65535 are accepted, and the --name=value form works as well as a separate
    // argument.
    EXPECT_EQ(run({"--port=0"})->port, 0);
    EXPECT_EQ(run({"--port=65535"})->port, 65535);

    const auto config = run({"--database-url=/srv/v.db", "--host", "0.0.0.0", "--admin-password", "s3cret"},
                            {{"VONDRIK_DATABASE_URL", "env.db"},
                             {"VONDRIK_STORAGE", "file"},
                             {"VONDRIK_DATA_DIR", "/d"},
                             {"VONDRIK_ARTIFACTS_DIR", "/a"},
                             {"VONDRIK_FRONTEND_DIR", "/f"},
                             {"VONDRIK_LOG_DIR", "/l"},
                             {"VONDRIK_HOST", "10.0.0.1"},
                             {"VONDRIK_API_KEY", "k"},
                             {"VONDRIK_ADMIN_PASSWORD", "envpass"},
                             {"VONDRIK_CONFIG_FILE", "ignored.toml"}});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->database_url, "/srv/v.db");
    EXPECT_EQ(config->storage, "file");
    EXPECT_EQ(config->data_dir, "/d");
    EXPECT_EQ(config->artifacts_dir, "/a");
    EXPECT_EQ(config->frontend_dir, "/f");
    EXPECT_EQ(config->log_dir, "/l");
    EXPECT_EQ(config->host, "0.0.0.0");
    EXPECT_EQ(config->api_key, "k");
    EXPECT_EQ(config->admin_password, "s3cret");
    EXPECT_EQ(config->config_file, std::nullopt);  // the config file has no variable

    EXPECT_EQ(run({}, {{"VONDRIK_ADMIN_PASSWORD", "envpass"}})->admin_password, "envpass");
    EXPECT_EQ(run({"--summary-tap-budget-bytes", "4096"}, {{"VONDRIK_SUMMARY_TAP_BUDGET_BYTES", "1"}})
                  ->summary_tap_budget_bytes,
              4096u);
    // 17179869184 is 16 GiB, so the budget accepts values beyond 32 bits.
    EXPECT_EQ(run({}, {{"VONDRIK_SUMMARY_TAP_BUDGET_BYTES", "17179869184"}})->summary_tap_budget_bytes, 16ull << 30);
    // Both the --name= form and a separate empty argument must be accepted for storage.
    for (const auto& args : {std::vector<std::string>{"--storage="}, std::vector<std::string>{"--storage", ""}}) {
        const auto empty = run(args);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->storage, "");  // an empty value is a value
    }
}

TEST(ConfigCli, UsageErrorsExitWithTwo) {
    // Each entry must be rejected: the unsupported --version, the short -p alias, ports outside
    // 0-65535 or containing non-digits, a missing or repeated value, a stray positional argument,
    // and a budget that is negative, suffixed or empty.
    const std::vector<std::vector<std::string>> bad = {
        {"--version"},
        {"-p", "1"},
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "12ab"},
        {"--port", ""},
        {"--host"},
        {"--host", "a", "--host", "b"},
        {"extra"},
        {"--summary-tap-budget-bytes", "-1"},
        {"--summary-tap-budget-bytes", "1MiB"},
        {"--summary-tap-budget-bytes", ""},
    };
    for (const auto& args : bad) {
        const auto result = run(args);
        ASSERT_FALSE(result.has_value()) << args[0];
        EXPECT_EQ(result.error().status, 2) << args[0];
        EXPECT_NE(result.error().text.find("Usage: vondrik-server"), std::string::npos);
    }
    for (const char* port : {"65536", "x", "", "-5"}) {
        const auto result = run({}, {{"VONDRIK_PORT", port}});
        ASSERT_FALSE(result.has_value()) << port;
        EXPECT_EQ(result.error().status, 2);
        EXPECT_NE(result.error().text.find("VONDRIK_PORT"), std::string::npos);
    }
    // 18446744073709551616 is one more than the largest 64-bit value, so overflow is a usage error
    // rather than wrapping.
    for (const char* bytes : {"x", "", "-5", "18446744073709551616"}) {
        const auto result = run({}, {{"VONDRIK_SUMMARY_TAP_BUDGET_BYTES", bytes}});
        ASSERT_FALSE(result.has_value()) << bytes;
        EXPECT_EQ(result.error().status, 2);
        EXPECT_NE(result.error().text.find("VONDRIK_SUMMARY_TAP_BUDGET_BYTES"), std::string::npos);
    }
    // An invalid variable does not matter when the option is given.
    EXPECT_EQ(run({"--port", "1"}, {{"VONDRIK_PORT", "x"}})->port, 1);
}

// Help goes out through the error value with status zero. It must mention every option, several
// variables and defaults and the storage choices, but never --version.
TEST(ConfigCli, HelpListsEveryOptionAndExitsWithZero) {
    for (const char* flag : {"--help", "-h"}) {
        const auto result = run({flag});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, 0);
        const std::string& help = result.error().text;
        EXPECT_NE(help.find("Vondrik experiment tracking server"), std::string::npos);
        for (const char* needle :
             {"--database-url", "DATABASE_URL", "VONDRIK_DATABASE_URL", "vondrik.db", "--storage", "--data-dir",
              "--artifacts-dir", "--frontend-dir", "vondrik-ui/build", "--log-dir", "--host", "--port", "5120",
              "VONDRIK_PORT", "--api-key", "--config-file", "--admin-password", "--summary-tap-budget-bytes",
              "VONDRIK_SUMMARY_TAP_BUDGET_BYTES", "134217728",
              R"(Storage backend: "sqlite" | "file" | "pg" (default: auto-detect by database_url))"}) {
            EXPECT_NE(help.find(needle), std::string::npos) << needle;
        }
        EXPECT_EQ(help.find("--version"), std::string::npos);
    }
}

}  // namespace
}  // namespace vondrik::server
