// JSON5 configuration files: a read table written back as JSON5 reads as the same table, and
// every plain JSON object (JSON5 is a superset) reads.

#include "server/config/config_formats.hpp"
#include "tests/fuzz/harness/config_tables.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

// Whether a JSON value nests more than `limit` levels; stops looking past the limit.
bool deeper_than(const nlohmann::json& v, std::size_t limit) {
    if (!v.is_structured()) return false;
    if (limit == 0) return true;
    for (const auto& item : v)
        if (deeper_than(item, limit - 1)) return true;
    return false;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto table = server::parse_json5_config(text);
    if (!table) {
        // The other reader skips a byte order mark and stops at a NUL byte; we do neither.
        if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return;
        const auto json = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(json.is_discarded() || !json.is_object() || deeper_than(json, 100));
        return;
    }
    const std::string written = write_config_map(*table, {"Infinity", "NaN", "null"});
    const auto again = server::parse_json5_config(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_table(*again, *table));
}

}  // namespace vondrik::fuzz
