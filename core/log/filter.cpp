/*
 * Builds LevelFilter from a directive string and applies it to events. parse splits on commas and
 * trims each item. It keeps the last directive per target, sorts targets longest first, and caches
 * the most verbose level allowed in max_level_. enabled rejects by max_level_ before any prefix
 * lookup. from_env_value falls back to the default-constructed filter when the value is absent or
 * does not parse.
 */
#include "core/log/filter.hpp"

#include <algorithm>

namespace vondrik::log {

namespace {

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::ranges::all_of(t, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

LevelFilter::LevelFilter() = default;

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
    LevelFilter filter;
    // A parsed filter starts at Off, so only the given directives enable anything.
    filter.default_level_ = Level::Off;
    bool any = false;
    while (true) {
        const auto comma = directives.find(',');
        const std::string_view item = trim(directives.substr(0, comma));
        // Empty items such as in "info,,db=debug" are skipped, but a text with no items at all
        // gives nullopt.
        if (!item.empty()) {
            any = true;
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                // A bare word is tried as a level first, so a target spelled like a level needs
                // "=LEVEL".
                if (auto level = parse_level(item)) {
                    filter.default_level_ = *level;
                } else if (valid_target(item)) {
                    filter.targets_.push_back({std::string(item), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim(item.substr(0, eq));
                const auto level = parse_level(trim(item.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                filter.targets_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // A later directive for the same target overrides an earlier one.
    std::vector<TargetDirective> unique;
    // Walking backwards keeps the last occurrence: "db=warn,db=debug" keeps debug.
    for (auto it = filter.targets_.rbegin(); it != filter.targets_.rend(); ++it) {
        if (std::ranges::none_of(unique, [&](const auto& d) { return d.target == it->target; })) {
            unique.push_back(*it);
        }
    }
    // The sort is stable and by length only, so the first prefix match in enabled is the longest
    // target.
    std::ranges::stable_sort(unique, [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
    filter.targets_ = std::move(unique);
    filter.max_level_ = filter.default_level_;
    for (const auto& d : filter.targets_) filter.max_level_ = std::max(filter.max_level_, d.level);
    return filter;
}

LevelFilter LevelFilter::from_env_value(const char* value) {
    if (value == nullptr) return LevelFilter();
    if (auto parsed = parse(value)) return *parsed;
    return LevelFilter();
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
    // Matching is a plain prefix test, so target "db" also matches "dbx"; the first match decides
    // even when it disallows the level.
    if (level == Level::Off || level > max_level_) return false;
    for (const auto& d : targets_) {
        if (target.starts_with(d.target)) return level <= d.level;
    }
    return level <= default_level_;
}

}  // namespace vondrik::log
