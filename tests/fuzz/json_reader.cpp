// JSON documents: what our reader accepts is JSON, and written back it reads as the same value.

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto value = read_json_value(text);
    if (!value) {
        const JsonError& e = value.error();
        FUZZ_CHECK(e.message.ends_with(" at line " + std::to_string(e.line) + " column " + std::to_string(e.column)));
        return;
    }
    // A second, independent reader must agree that the text is JSON.
    FUZZ_CHECK(JsonValue::accept(text));
    const std::string written = json_value_text(*value);
    const auto again = read_json_value(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json_value_text(*again) == written);
}

}  // namespace vondrik::fuzz
