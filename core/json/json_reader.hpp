#pragma once

// The one JSON reader of the system: a strict, single-pass cursor over the input bytes.
// Record and request readers (core/json/json_binder.hpp) drive it; read_json_value reads a
// standalone document into a tree. Every failure carries a message ending in
// " at line L column C" and says whether the text was malformed (Syntax) or did not fit (Data).

#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vondrik {

class JsonReader {
public:
    // How a record's array form with more values than the record has members fails. Stored
    // records keep the syntax failure ("trailing characters"); a request body is well-formed JSON
    // that does not fit its record ("invalid length N, expected struct R with M elements").
    enum class ExtraElements { Syntax, Unfit };

    explicit JsonReader(std::string_view input, ExtraElements extra = ExtraElements::Syntax) noexcept
        : in_(input), extra_(extra) {}

    // Skips whitespace and returns the next byte without taking it, or -1 at the end.
    int peek() noexcept {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    void bump() noexcept { ++pos_; }
    // How many bytes of the input have been taken.
    std::size_t offset() const noexcept { return pos_; }
    // The input taken from `start` (an earlier offset()) up to now.
    std::string_view taken_since(std::size_t start) const noexcept { return in_.substr(start, pos_ - start); }

    // Typed values. Each returns false after recording the failure (see error()).
    bool read_string(std::string& out);  // expected "a string"
    bool read_i64(std::int64_t& out);    // expected "i64"
    bool read_u64(std::uint64_t& out);   // expected "u64"
    bool read_u32(std::uint32_t& out);   // expected "u32"
    bool read_f64(double& out);          // expected "f64"; integers convert
    bool read_bool(bool& out);           // expected "a boolean"
    bool read_value(JsonValue& out);     // any well-formed JSON
    bool skip_value();                   // any well-formed JSON, dropped
    // Takes a null if one comes next (for optional members).
    bool take_null(bool& was_null);
    // After the document only whitespace may follow.
    bool end_document();

    // Building blocks of the record, request and list readers.
    bool enter();  // takes the '[' or '{' that comes next, one more nesting level
    void leave() noexcept { --depth_; }
    // Before each member: handles the comma and reads the name; has is false at '}' (not taken).
    bool next_key(bool& first, std::string_view& key, bool& has);
    bool take_colon();
    // Before each element: handles the comma; has is false at ']' (not taken).
    bool next_element(bool& first, bool& has);
    // The end of an array whose expected elements were all read: ']' must follow.
    bool close_array();
    // The end of a record's array form whose `fields` members were all read; see ExtraElements.
    bool close_record_array(std::size_t fields, std::string_view record);

    // Failures of the record readers.
    bool fail_eof_value();                               // nothing where a value belongs
    bool fail_invalid_type(std::string_view expected);  // names what was found at the cursor
    bool fail_missing_field(std::string_view name);     // after the closing brace
    bool fail_duplicate_field(std::string_view name);   // after the repeated name
    bool fail_invalid_length(std::size_t found, std::string_view record, std::size_t fields);

    const JsonError& error() const noexcept { return error_; }
    JsonError take_error() noexcept { return std::move(error_); }

private:
    struct Number {
        enum Kind { Unsigned, Signed, Float } kind = Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    bool parse_value(JsonValue& out);
    bool parse_number(Number& out);
    bool parse_string(std::string_view& out, std::string& scratch);  // after the opening quote
    bool skip_string();                         // after the opening quote
    bool parse_escape(std::string& scratch);
    bool read_hex4(std::uint32_t& out);
    bool parse_ident(std::string_view rest);

    bool fail_at(JsonErrorKind kind, std::string message, std::size_t index);
    bool syntax(std::string_view message);       // located at the last byte taken
    bool syntax_peek(std::string_view message);  // located at the byte looked at
    bool data(std::string message);              // located at the last byte taken

    std::string_view in_;
    ExtraElements extra_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::string scratch_;      // decoded strings with escapes
    std::string key_scratch_;  // decoded member names with escapes
    JsonError error_;
};

// A standalone JSON document (an HTTP body, a stored JSON text) read into a tree, with the
// same depth limit and messages as every other reading.
std::expected<JsonValue, JsonError> read_json_value(std::string_view text);

}  // namespace vondrik
