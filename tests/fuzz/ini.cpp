// INI configuration files: a read table written back as INI reads as the same table.

#include "server/config/config_formats.hpp"
#include "tests/fuzz/harness/config_tables.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

std::string write(const server::ConfigTable& table) {
    std::string out;
    for (const auto& [key, value] : table) {
        const auto* s = std::get_if<std::string>(&value);
        if (!s) continue;
        out += key;
        out += " = ";
        write_quoted(out, *s);
        out += '\n';
    }
    // Sections last: a key after one belongs to it.
    for (const auto& [key, value] : table)
        if (std::holds_alternative<server::CompoundValue>(value)) out += "[" + key + "]\n";
    return out;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto table = server::parse_ini_config(text);
    if (!table) return;
    for (const auto& [key, value] : *table)
        FUZZ_CHECK(std::holds_alternative<std::string>(value) || std::holds_alternative<server::CompoundValue>(value));
    const std::string written = write(*table);
    const auto again = server::parse_ini_config(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_table(*again, *table));
}

}  // namespace vondrik::fuzz
