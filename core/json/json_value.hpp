#pragma once

#include <nlohmann/json.hpp>

namespace vondrik {

// A JSON document held as a tree (the same alias the domain records use). Objects keep their
// members ordered by the names' bytes; numbers keep unsigned, signed and float apart.
using JsonValue = nlohmann::json;

// The deepest nesting our reader accepts, the outermost array or object counted.
inline constexpr std::size_t kJsonMaxDepth = 127;

// The deepest a JSON value member of a top-level record may nest and still be read back.
inline constexpr std::size_t kJsonRecordValueMaxDepth = kJsonMaxDepth - 1;

}  // namespace vondrik
