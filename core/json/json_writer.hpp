#pragma once

// The one JSON writer of the system: compact output appended to a growable buffer.

#include "core/json/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vondrik {

// A JSON string. Invalid UTF-8 bytes are written as U+FFFD so that every text we write reads back.
void write_json_string(std::string& out, std::string_view text);

// Shortest round-trip digits; plain notation with a fractional part for decimal exponents
// -5..15 (3.0, 0.00001), else exponent notation (1e16, 1.5e-7); not finite: null.
void write_json_float(std::string& out, double value);

void write_json_int(std::string& out, std::int64_t value);
void write_json_uint(std::string& out, std::uint64_t value);
void write_json_bool(std::string& out, bool value);

// Any JSON value, objects in the order the value holds them. Iterative: any depth is fine.
void write_json_value(std::string& out, const JsonValue& value);
std::string json_value_text(const JsonValue& value);

// Whether the value nests arrays and objects at most max_depth levels (a scalar has depth 0).
// Iterative. Producers call it before storing a JSON value that must read back, e.g.
// json_depth_within(config, kJsonRecordValueMaxDepth) for a member of a stored record.
bool json_depth_within(const JsonValue& value, std::size_t max_depth);

}  // namespace vondrik
