#pragma once

#include <cstddef>
#include <string>

namespace vondrik {

// Syntax: the text is not well-formed JSON (an HTTP body answers 400).
// Data: well-formed JSON that does not fit the expected record or type (an HTTP body answers 422).
enum class JsonErrorKind { Syntax, Data };

struct JsonError {
    JsonErrorKind kind = JsonErrorKind::Syntax;
    std::string message;  // the full text, ending in " at line L column C"
    std::size_t line = 0;
    std::size_t column = 0;
};

}  // namespace vondrik
