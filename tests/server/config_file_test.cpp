#include "config_test_support.hpp"

#include <gtest/gtest.h>

namespace vondrik::server {
namespace {

using test::run;
using test::TempDir;

// The same settings in every format: all seven required keys, port 7000, host 0.0.0.0, storage "file".
const std::pair<const char*, const char*> kFullFiles[] = {
    {"toml", R"(database_url = "f.db"
storage = "file"
data_dir = "fdata"
artifacts_dir = "fart"
frontend_dir = "fui"
log_dir = "flogs"
host = "0.0.0.0"
port = 7000
unknown = [1, 2]
[section]
x = 1
)"},
    {"json", R"({"database_url": "f.db", "storage": "file", "data_dir": "fdata", "artifacts_dir": "fart",
 "frontend_dir": "fui", "log_dir": "flogs", "host": "0.0.0.0", "port": 7000, "unknown": {"a": [1]}})"},
    {"yaml", R"(database_url: f.db
storage: file
data_dir: fdata
artifacts_dir: fart
frontend_dir: fui
log_dir: flogs
host: 0.0.0.0
port: 7000
unknown: [1, 2]
)"},
    {"yml", R"({database_url: f.db, storage: file, data_dir: fdata, artifacts_dir: fart, frontend_dir: fui,
  log_dir: flogs, host: "0.0.0.0", port: "7000"})"},
    {"ini", R"(; server settings
database_url = f.db
storage = "file"
data_dir = fdata
artifacts_dir: fart
frontend_dir = fui
log_dir = flogs
host = 0.0.0.0
port = 7000
[other]
port = 1
)"},
    {"ron", R"(// settings
Config(
    database_url: "f.db",
    storage: Some("file"),
    data_dir: "fdata",
    artifacts_dir: r#"fart"#,
    frontend_dir: "fui",
    log_dir: "flogs",
    host: "0.0.0.0",
    port: 7000,
    api_key: None,
    unknown: (1, [2, 3], {"k": Some(4)}),
)
)"},
    {"json5", R"({
  // settings
  database_url: 'f.db',
  storage: "file",
  data_dir: "fdata", artifacts_dir: "fart",
  frontend_dir: "fui",
  "log_dir": "flogs",
  host: '0.0.0.0',
  port: 0x1B58, /* 7000 */
  unknown: [1, {a: null},],
})"},
};

void expect_file_values(const ServerConfig& c) {
    EXPECT_EQ(c.database_url, "f.db");
    EXPECT_EQ(c.storage, "file");
    EXPECT_EQ(c.data_dir, "fdata");
    EXPECT_EQ(c.artifacts_dir, "fart");
    EXPECT_EQ(c.frontend_dir, "fui");
    EXPECT_EQ(c.log_dir, "flogs");
    EXPECT_EQ(c.host, "0.0.0.0");
    EXPECT_EQ(c.port, 7000);
    EXPECT_EQ(c.api_key, std::nullopt);
}

TEST(ConfigFile, EveryFormatReplacesDefaults) {
    TempDir dir;
    for (const auto& [ext, text] : kFullFiles) {
        const auto path = dir.write(std::string("server.") + ext, text);
        const auto config = run({"--config-file", path.string()});
        ASSERT_TRUE(config.has_value()) << ext;
        SCOPED_TRACE(ext);
        expect_file_values(*config);
        EXPECT_EQ(config->config_file, path.string());
        EXPECT_EQ(config->admin_password, "qelto");
    }
}

TEST(ConfigFile, ReplacesOnlyValuesEqualToDefaults) {
    TempDir dir;
    const auto path = dir.write("c.toml", std::string(kFullFiles[0].second) + "");
    const auto file = path.string();

    EXPECT_EQ(run({"--config-file", file, "--port", "9000"})->port, 9000);
    EXPECT_EQ(run({"--config-file", file, "--port", "5120"})->port, 7000);  // explicit default loses
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_PORT", "8000"}})->port, 8000);
    EXPECT_EQ(run({"--config-file", file, "--host", "127.0.0.1"})->host, "0.0.0.0");
    EXPECT_EQ(run({"--config-file", file, "--host", "::1"})->host, "::1");
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_LOG_DIR", "/var/log/v"}})->log_dir, "/var/log/v");
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_STORAGE", "sqlite"}})->storage, "sqlite");
    EXPECT_EQ(run({"--config-file", file, "--storage", ""})->storage, "");

    const auto extra = dir.write("extra.yaml", R"(database_url: vondrik.db
data_dir: data
artifacts_dir: artifacts
frontend_dir: vondrik-ui/build
log_dir: logs
host: 127.0.0.1
port: 5120
api_key: from-file
config_file: /elsewhere.toml
admin_password: filepass
)");
    const auto c = run({"--config-file", extra.string()});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->api_key, "from-file");
    EXPECT_EQ(c->config_file, extra.string());  // the file never names another file
    EXPECT_EQ(c->admin_password, "filepass");
    EXPECT_EQ(run({"--config-file", extra.string(), "--api-key", "cli"})->api_key, "cli");
    EXPECT_EQ(run({"--config-file", extra.string(), "--admin-password", "clipass"})->admin_password, "clipass");
    EXPECT_EQ(run({"--config-file", extra.string()}, {{"VONDRIK_ADMIN_PASSWORD", "envpass"}})->admin_password,
              "envpass");
}

TEST(ConfigFile, UnusableFilesAreIgnoredWhole) {
    TempDir dir;
    const std::string seven = R"(database_url = "f.db"
data_dir = "fdata"
artifacts_dir = "fart"
frontend_dir = "fui"
host = "0.0.0.0"
)";
    const std::pair<const char*, std::string> bad[] = {
        {"missing_log_dir.toml", seven + "port = 7000\n"},
        {"missing_port.toml", seven + "log_dir = \"l\"\n"},
        {"port_too_big.toml", seven + "log_dir = \"l\"\nport = 65536\n"},
        {"port_negative.toml", seven + "log_dir = \"l\"\nport = -1\n"},
        {"port_text.toml", seven + "log_dir = \"l\"\nport = \"seven\"\n"},
        {"port_float.toml", seven + "log_dir = \"l\"\nport = 7000.5\n"},
        {"host_table.toml", seven + "log_dir = \"l\"\nport = 7000\n[host]\nname = \"x\"\n"},
        {"storage_list.toml", seven + "log_dir = \"l\"\nport = 7000\nstorage = [\"file\"]\n"},
        {"broken.toml", seven + "log_dir = \"l\"\nport = 7000\nthis is not toml\n"},
        {"null_host.yaml", "database_url: a\ndata_dir: b\nartifacts_dir: c\nfrontend_dir: d\nlog_dir: e\nhost:\nport: 7000\n"},
        {"list.json", "[1, 2]"},
        {"truncated.json", R"({"database_url": "f.db", )"},
        {"scalar.yaml", "just text"},
        {"tuple.ron", R"(("f.db", 7000))"},
        {"bad.ini", seven + "log_dir = l\nport = 7000\nno separator here\n"},
        {"bad.json5", "{port: 7000,, }"},
        {"empty.toml", ""},
        {"unsupported.conf", "database_url = \"f.db\""},
    };
    for (const auto& [name, text] : bad) {
        const auto path = dir.write(name, text);
        const auto config = run({"--config-file", path.string(), "--data-dir", "mine"});
        ASSERT_TRUE(config.has_value()) << name;
        ServerConfig expected;
        expected.data_dir = "mine";
        expected.config_file = path.string();
        EXPECT_EQ(*config, expected) << name;
    }
    const auto missing = run({"--config-file", (dir.path() / "nope.toml").string()});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->port, 5120);
}

TEST(ConfigFile, NameWithoutUsableExtensionTriesEachExtension) {
    const char* kToml = kFullFiles[0].second;
    const std::string kYaml =
        "database_url: y.db\ndata_dir: d\nartifacts_dir: a\nfrontend_dir: f\nlog_dir: l\nhost: yhost\nport: 7001\n";
    {
        TempDir dir;
        dir.write("settings.yaml", kYaml);
        EXPECT_EQ(run({"--config-file", (dir.path() / "settings").string()})->host, "yhost");
        dir.write("settings.toml", kToml);
        EXPECT_EQ(run({"--config-file", (dir.path() / "settings").string()})->host, "0.0.0.0");
    }
    {
        TempDir dir;  // an existing file with an unknown extension is not looked past
        dir.write("server.conf", kToml);
        dir.write("server.conf.toml", kToml);
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "127.0.0.1");
    }
    {
        TempDir dir;  // ... but a missing one is
        dir.write("server.conf.json5", "{database_url: 'x', data_dir: 'd', artifacts_dir: 'a', frontend_dir: 'f', "
                                       "log_dir: 'l', host: 'jhost', port: 1}");
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "jhost");
        dir.write("server.conf.yml", kYaml);
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "yhost");
    }
    {
        TempDir dir;  // a directory of that name is no file
        std::filesystem::create_directory(dir.path() / "cfg");
        dir.write("cfg.ini", "database_url=x\ndata_dir=d\nartifacts_dir=a\nfrontend_dir=f\nlog_dir=l\nhost=ihost\nport=2\n");
        EXPECT_EQ(run({"--config-file", (dir.path() / "cfg").string()})->host, "ihost");
    }
}

}  // namespace
}  // namespace vondrik::server
