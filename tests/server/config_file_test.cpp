/*
 * Checks how run merges the file named by --config-file with options, variables and defaults.
 * kFullFiles holds the same settings in seven formats, chosen by extension, and each must yield
 * them. A file is used whole or not at all: a missing key, a bad value, a parse failure or an
 * unknown extension leaves the defaults and produces a warning naming the file and the reason.
 * File values replace only settings still equal to their defaults. A name without a usable
 * extension is tried with each known extension.
 */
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

// The values every kFullFiles entry describes. api_key stays unset because no entry gives it a
// string, including the ron entry's None.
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

// Each text is written under its own extension, so the parser must follow the extension. Every run
// must also record the path in config_file and keep the default admin_password, which no entry
// sets.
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

    // The merge compares values with defaults, not their source. An option of 9000 differs from
    // the default and wins over the file, while an option of 5120 equals the default and is
    // replaced by the file's 7000.
    EXPECT_EQ(run({"--config-file", file, "--port", "9000"})->port, 9000);
    EXPECT_EQ(run({"--config-file", file, "--port", "5120"})->port, 7000);  // explicit default loses
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_PORT", "8000"}})->port, 8000);
    EXPECT_EQ(run({"--config-file", file, "--host", "127.0.0.1"})->host, "0.0.0.0");
    EXPECT_EQ(run({"--config-file", file, "--host", "::1"})->host, "::1");
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_LOG_DIR", "/var/log/v"}})->log_dir, "/var/log/v");
    EXPECT_EQ(run({"--config-file", file}, {{"VONDRIK_STORAGE", "sqlite"}})->storage, "sqlite");
    // An empty storage value differs from the unset default, so the file's "file" does not replace
    // it.
    EXPECT_EQ(run({"--config-file", file, "--storage", ""})->storage, "");

    // Every key up to port repeats a default, so only api_key, config_file and admin_password can
    // change anything. The first and last are taken from the file, while config_file keeps the
    // path actually read.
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

// Each bad file is dropped as a whole, its valid keys included. The result equals a default
// ServerConfig apart from the --data-dir option and config_file.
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
    // A path that does not exist is not an error either; the defaults apply.
    const auto missing = run({"--config-file", (dir.path() / "nope.toml").string()});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->port, 5120);
}

// Each case writes one file, or none for absent.toml, and expects exactly one warning naming the
// path and containing part of the reason. Only unknown keys keep the file's values, with the
// warning listing them in file order; every other case falls back to defaults.
TEST(ConfigFile, WhatIsIgnoredIsToldWithTheFileAndTheReason) {
    TempDir dir;
    const std::string six = "database_url = \"f.db\"\ndata_dir = \"fdata\"\nartifacts_dir = \"fart\"\n"
                            "frontend_dir = \"fui\"\nhost = \"0.0.0.0\"\nport = 7000\n";
    struct Case {
        const char* name;     // written into the directory unless text is null
        const char* text;
        const char* message;
        const char* reason;   // a part of the reason
        bool file_used;       // the file's values were taken
    };
    const std::string complete = six + "log_dir = \"flogs\"\n";
    const std::string misspelt = complete + "admin_pasword = \"secret\"\nportt = 1\n";
    const std::string unparsable = complete + "this is not toml\n";
    const std::string unknown_extension = complete;
    const std::string lacking = six;
    std::string mistyped = complete;
    // Replaces the port number with a quoted string, which the port check rejects.
    mistyped.replace(mistyped.find("7000"), 4, "\"seven\"");
    const Case cases[] = {
        {"absent.toml", nullptr, "configuration file ignored", "not found", false},
        {"broken.toml", unparsable.c_str(), "configuration file ignored", "does not parse as TOML", false},
        {"server.conf", unknown_extension.c_str(), "configuration file ignored", "unknown extension \".conf\"", false},
        {"lacking.toml", lacking.c_str(), "configuration file ignored", "lacks the key \"log_dir\"", false},
        {"mistyped.toml", mistyped.c_str(), "configuration file ignored", "has no port number (0-65535) for \"port\"",
         false},
        {"misspelt.toml", misspelt.c_str(), "configuration file keys ignored", "unknown keys: admin_pasword, portt",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null text leaves the file unwritten, producing the not-found case.
        const auto path = c.text != nullptr ? dir.write(c.name, c.text) : dir.path() / c.name;
        std::vector<ConfigWarning> warnings;
        const auto config = run({"--config-file", path.string()}, {}, &warnings);
        ASSERT_TRUE(config.has_value());
        ServerConfig expected;
        if (c.file_used) {
            expected.database_url = "f.db";
            expected.data_dir = "fdata";
            expected.artifacts_dir = "fart";
            expected.frontend_dir = "fui";
            expected.log_dir = "flogs";
            expected.host = "0.0.0.0";
            expected.port = 7000;
        }
        expected.config_file = path.string();
        EXPECT_EQ(*config, expected) << "the settings are those the file rules give";
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, c.message);
        EXPECT_EQ(warnings[0].file, path.string());
        EXPECT_NE(warnings[0].reason.find(c.reason), std::string::npos) << warnings[0].reason;
    }

    // A usable file of known keys says nothing; the file actually read is the one named.
    const auto clean = dir.write("clean.yaml", "database_url: a\ndata_dir: b\nartifacts_dir: c\nfrontend_dir: d\n"
                                               "log_dir: e\nhost: h\nport: 1\nadmin_password: p\n");
    std::vector<ConfigWarning> none;
    EXPECT_EQ(run({"--config-file", clean.string()}, {}, &none)->host, "h");
    EXPECT_TRUE(none.empty());
    std::vector<ConfigWarning> found;
    // Naming "partial" without an extension finds partial.json. Its warning names that resolved
    // path and reports database_url as lacking.
    dir.write("partial.json", R"({"port": "x"})");
    run({"--config-file", (dir.path() / "partial").string()}, {}, &found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, (dir.path() / "partial.json").string());
    EXPECT_NE(found[0].reason.find("lacks the key \"database_url\""), std::string::npos) << found[0].reason;
}

// A name with no file behind it is tried with each extension in a fixed order. That order puts
// toml before yaml, which is why the host switches once settings.toml exists.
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
        // server.conf exists with an unknown extension, so it is ignored and the default host
        // remains, even though server.conf.toml exists.
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "127.0.0.1");
    }
    {
        TempDir dir;  // ... but a missing one is
        dir.write("server.conf.json5", "{database_url: 'x', data_dir: 'd', artifacts_dir: 'a', frontend_dir: 'f', "
                                       "log_dir: 'l', host: 'jhost', port: 1}");
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "jhost");
        dir.write("server.conf.yml", kYaml);
        // Once server.conf.yml exists it is chosen over the json5 file, so yml is tried earlier.
        EXPECT_EQ(run({"--config-file", (dir.path() / "server.conf").string()})->host, "yhost");
    }
    {
        TempDir dir;  // a directory of that name is no file
        std::filesystem::create_directory(dir.path() / "cfg");
        dir.write("cfg.ini", "database_url=x\ndata_dir=d\nartifacts_dir=a\nfrontend_dir=f\nlog_dir=l\nhost=ihost\nport=2\n");
        // The directory named cfg is passed over and cfg.ini is read.
        EXPECT_EQ(run({"--config-file", (dir.path() / "cfg").string()})->host, "ihost");
    }
}

}  // namespace
}  // namespace vondrik::server
