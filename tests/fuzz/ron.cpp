// RON configuration files: a read table written back as a RON map reads as the same table.

#include "server/config/config_formats.hpp"
#include "tests/fuzz/harness/config_tables.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

std::string write(const server::ConfigTable& table) {
    std::string out = "{";
    for (const auto& [key, value] : table) {
        write_string(out, key);
        out += ": ";
        if (const auto* s = std::get_if<std::string>(&value)) write_string(out, *s);
        else if (const auto* i = std::get_if<std::int64_t>(&value)) out += std::to_string(*i);
        else if (const auto* d = std::get_if<double>(&value)) write_config_float(out, *d, "inf", "NaN");
        else if (const auto* b = std::get_if<bool>(&value)) out += *b ? "true" : "false";
        else if (std::holds_alternative<server::CompoundValue>(value)) out += "[]";
        else out += "None";
        out += ",\n";
    }
    out += '}';
    return out;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto table = server::parse_ron_config(text);
    if (!table) return;
    const std::string written = write(*table);
    const auto again = server::parse_ron_config(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_table(*again, *table));
}

}  // namespace vondrik::fuzz
