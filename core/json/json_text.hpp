#pragma once

// A stored JSON value kept as its text, and whether that text can be answered as it is: listings
// splice such texts into their answers instead of reading them into trees and writing them again.

#include "core/json/json_binder.hpp"

#include <string>
#include <string_view>

namespace vondrik {

// Whether write_json_value(read_json_value(text)) gives `text` again, byte for byte (a text that
// does not read gives false). True for every text our writer wrote; false for whitespace, names
// out of order or repeated, escapes or numbers in another spelling, and anything unreadable.
// One pass, no tree.
bool json_text_rewrites_as_is(std::string_view text);

// A record member read as its JSON text, well-formed but not built into a tree (only its syntax
// is checked, not the UTF-8 of its strings), and written back as that text. It views the input
// read, which must outlive it.
struct JsonTextView {
    std::string_view text;
    bool operator==(const JsonTextView&) const = default;
};

template <>
struct JsonCodec<JsonTextView> {
    static constexpr bool optional = false;
    static void write(std::string& out, const JsonTextView& v) { out += v.text; }
    static bool read(JsonReader& reader, JsonTextView& v) {
        if (reader.peek() < 0) return reader.fail_eof_value();
        const std::size_t start = reader.offset();
        if (!reader.skip_value()) return false;
        v.text = reader.taken_since(start);
        return true;
    }
};

}  // namespace vondrik
