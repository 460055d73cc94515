// RON configuration files: a read table written back as a RON map reads as the same table.

#include "server/config/config_formats.hpp"
#include "tests/fuzz/harness/config_tables.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto table = server::parse_ron_config(text);
    if (!table) return;
    const std::string written = write_config_map(*table, {"inf", "NaN", "None"});
    const auto again = server::parse_ron_config(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_table(*again, *table));
}

}  // namespace vondrik::fuzz
