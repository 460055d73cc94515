#pragma once

#include "core/log/level.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::log {

// Which events pass, from comma-separated directives: "LEVEL" sets the default, "TARGET=LEVEL"
// the level of every target that starts with TARGET, a bare "TARGET" lets all of it through.
// The longest matching target wins; targets without a match use the default (off if none).
class LevelFilter {
public:
    // "info"
    LevelFilter();

    // nullopt when any directive does not parse.
    static std::optional<LevelFilter> parse(std::string_view directives);

    // From the value of the filter variable: absent, empty or unparsable gives "info".
    static LevelFilter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any target may pass; lets callers skip the target lookup.
    Level max_level() const { return max_level_; }

    bool has_target_directives() const { return !targets_.empty(); }

private:
    struct TargetDirective {
        std::string target;
        Level level;
    };
    Level default_level_ = Level::Info;
    std::vector<TargetDirective> targets_;  // longest target first
    Level max_level_ = Level::Info;
};

}  // namespace vondrik::log
