/*
 * Checks the log level filter: its Info default, the fallback when the environment value is
 * unusable, and comma-separated directives that set a default level plus per-target levels. It
 * also checks that max_level reflects the most verbose level any directive allows.
 */
#include "core/log/filter.hpp"

#include <gtest/gtest.h>

namespace vondrik::log {
namespace {

TEST(LogFilter, DefaultIsInfo) {
    const LevelFilter f;
    EXPECT_TRUE(f.enabled(Level::Info, "vondrik_server"));
    EXPECT_TRUE(f.enabled(Level::Error, "anything"));
    EXPECT_FALSE(f.enabled(Level::Debug, "vondrik_server"));
    EXPECT_EQ(f.max_level(), Level::Info);
}

TEST(LogFilter, EnvValueFallsBackToInfo) {
    // Unset, empty, blank, malformed and unknown-level values all give the Info default rather
    // than an error; nullptr stands for an unset variable.
    for (const char* value : {static_cast<const char*>(nullptr), "", " , ", "verbose=", "=debug", "a=loud",
                              "foo bar", "[span]=debug"}) {
        const LevelFilter f = LevelFilter::from_env_value(value);
        EXPECT_TRUE(f.enabled(Level::Info, "x")) << (value ? value : "(unset)");
        EXPECT_FALSE(f.enabled(Level::Debug, "x")) << (value ? value : "(unset)");
    }
}

TEST(LogFilter, Directives) {
    struct Probe { Level level; const char* target; bool passes; };
    struct Case { const char* directives; std::vector<Probe> probes; };
    // Levels are accepted by name in any case or by number: 4 acts as debug and 0 as off. Spaces
    // around names, levels and commas are ignored.
    const Case cases[] = {
        {"debug", {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
        {"WARN", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
        {"off", {{Level::Error, "a", false}}},
        {"4", {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
        {"0", {{Level::Error, "a", false}}},
        // Per target: a prefix of the target matches, the longest prefix wins, the rest uses the default.
        {"warn,vondrik_server=debug,vondrik_server::routes=error",
         {{Level::Debug, "vondrik_server", true},
          {Level::Info, "vondrik_server::routes", false},
          {Level::Error, "vondrik_server::routes", true},
          {Level::Info, "vondrik_core::ingest", false},
          {Level::Warn, "vondrik_core::ingest", true}}},
        // Without a default level only the named targets pass; a bare target passes everything.
        {"vondrik_core", {{Level::Trace, "vondrik_core::run_manager", true}, {Level::Error, "vondrik_server", false}}},
        {" info , vondrik_core::ingest = trace ", {{Level::Trace, "vondrik_core::ingest", true}, {Level::Debug, "x", false}}},
        // The later of two directives for one target counts.
        {"a=error,a=debug", {{Level::Debug, "a", true}}},
    };
    for (const auto& c : cases) {
        // parse returns an optional, and every directive string here must parse.
        const auto f = LevelFilter::parse(c.directives);
        ASSERT_TRUE(f.has_value()) << c.directives;
        for (const auto& p : c.probes) {
            EXPECT_EQ(f->enabled(p.level, p.target), p.passes)
                << c.directives << " " << level_name(p.level) << " " << p.target;
        }
    }
}

TEST(LogFilter, MaxLevelCoversTargetDirectives) {
    // max_level is the most verbose level across the default and every target directive, so one
    // trace target raises it to Trace under a warn default.
    EXPECT_EQ(LevelFilter::parse("warn,vondrik_core=trace")->max_level(), Level::Trace);
    EXPECT_EQ(LevelFilter::parse("error")->max_level(), Level::Error);
}

}  // namespace
}  // namespace vondrik::log
