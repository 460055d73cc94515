#pragma once

#include "core/domain/records.hpp"

namespace vondrik {

// The difference from configuration `a` (old) to `b` (new) as an object keyed by member name:
// {"op":"removed","old":..}, {"op":"added","new":..}, {"op":"modified","changes":{..}} for two
// differing objects, else {"op":"modified","old":..,"new":..}. When either side is not an
// object the whole values are compared under the key "_root". Works without recursion, so
// deeply nested configurations cannot exhaust the stack.
JsonValue diff_configs(const JsonValue& a, const JsonValue& b);

// JSON value equality where an integer never equals a float (1 is not 1.0) and object member
// order does not matter. Iterative.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

// A copy of a JSON value made without recursion.
JsonValue deep_copy_json(const JsonValue& value);

}  // namespace vondrik
