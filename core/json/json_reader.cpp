/*
 * Parses JSON text in one forward pass, building a JsonValue tree, reading typed scalars for the
 * record binder, or skipping values without building them. The structural steps (enter, next_key,
 * take_colon, next_element, close_array, end_document) look at the next byte, act on it, and
 * report the first problem through fail_at. fail_at stores the error and returns false, so a
 * caller can simply return its answer. A string comes back as a view into the input when it holds
 * no escape, and as a view into a scratch buffer otherwise; keys use one buffer and values
 * another. Each number is parsed once into an unsigned, signed or float form, and the typed
 * readers accept or refuse that form with Data failures.
 */
#include "core/json/json_reader.hpp"

#include "core/text/unicode.hpp"
#include "core/util/debug_quote.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vondrik {
namespace {

// The message texts of every failure; fail_at appends " at line L column C" to whichever one is
// used.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an int so that it also works on peek()'s result, where -1 means the end of the input and
// is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: quote, backslash, control characters.
struct StringStops {
    // Zero-initialised, then filled at compile time, so the byte loop in find_string_stop costs
    // one table load per byte.
    bool stop[256] = {};
    constexpr StringStops() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StringStops kStops;

// Index of the first quote, backslash or control character at or after i, or n.
// Eight bytes at a time while none of them needs a look.
std::size_t find_string_stop(std::string_view in, std::size_t i) {
    // The fast loop applies the zero-byte test to eight bytes at once. For each test value k, (x -
    // ones*k) & ~x sets a byte's high bit when that byte is below k; the quote and backslash tests
    // first XOR them to zero. A byte of 0x80 or above never gets a high bit from ~x. A borrow can
    // produce a false hit, but any hit only stops the fast loop, and the byte loop below then
    // finds the exact stop.
    const std::size_t n = in.size();
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, in.data() + i, 8);
        const std::uint64_t quote = x ^ (ones * '"');
        const std::uint64_t slash = x ^ (ones * '\\');
        const std::uint64_t hits = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash);
        if (hits & highs) break;
        i += 8;
    }
    while (i < n && !kStops.stop[static_cast<unsigned char>(in[i])]) ++i;
    return i;
}

// Checks well-formed UTF-8 by the standard's ranges. The leads C0 and C1 and the second-byte
// limits after E0 and F0 refuse overlong forms, the limit after ED refuses encoded surrogates, and
// the limit after F4 refuses anything above U+10FFFF. For example, E0 80 80 fails at the E0 check.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Checks the bounds before reading, so a sequence cut short at the end of the string is
        // refused instead of being read past the input.
        auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            if (c == 0xE0 && p[i + 1] < 0xA0) return false;
            if (c == 0xED && p[i + 1] > 0x9F) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && p[i + 1] < 0x90) return false;
            if (c == 0xF4 && p[i + 1] > 0x8F) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}


// A float in plain notation with a fractional part, as failure messages show found numbers:
// 3.0, 0.00000015, 18446744073709552000.0.
std::string plain_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    std::string out;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    std::string digits(1, *p++);
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits.push_back(*p++);
    }
    ++p;
    // Skips the '+' because integer from_chars accepts a leading '-' but not a '+'.
    if (*p == '+') ++p;
    int exp = 0;
    std::from_chars(p, res.ptr, exp);
    if (exp >= 0) {
        // For 18446744073709552000.0 the form is 1.8446744073709552e+19: 17 digits but 20 integer
        // places, so three zeros are padded before ".0".
        const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_digits) {
            out += digits;
            out.append(int_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_digits);
            out.push_back('.');
            out.append(digits, int_digits);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}


int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- failures

bool JsonReader::fail_at(JsonErrorKind kind, std::string message, std::size_t index) {
    // Counts newlines up to the failing byte, so the line is 1-based. The column is the byte
    // distance from the start of that line, which makes it the 1-based column of the byte just
    // before index.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = index - line_start;
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(column);
    error_ = JsonError{kind, std::move(message), line, column};
    return false;
}

bool JsonReader::syntax(std::string_view message) {
    // pos_ has usually moved past the offending byte here, so the column points at the last byte
    // consumed.
    return fail_at(JsonErrorKind::Syntax, std::string(message), pos_);
}

bool JsonReader::syntax_peek(std::string_view message) {
    // Used where pos_ still stands on the byte at fault: adding one makes the column that byte's
    // own 1-based column. It is clamped so that a failure at the end of the input names the last
    // position.
    return fail_at(JsonErrorKind::Syntax, std::string(message), std::min(pos_ + 1, in_.size()));
}

bool JsonReader::data(std::string message) {
    return fail_at(JsonErrorKind::Data, std::move(message), pos_);
}

bool JsonReader::fail_eof_value() { return syntax_peek(kEofValue); }

bool JsonReader::fail_invalid_type(std::string_view expected) {
    // Consumes the scalar it found so that the message can name it; a found value that is itself
    // malformed turns the failure into that syntax failure. The brackets are left unread, and the
    // message only names a sequence or map.
    std::string found;
    const int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
    switch (c) {
        case 'n':
            bump();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            bump();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            bump();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            bump();
            std::string_view text;
            if (!parse_string(text, scratch_)) return false;
            found = "string " + debug_quoted(text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return syntax_peek(kExpectedValue);
            Number num;
            if (!parse_number(num)) return false;
            if (num.kind == Number::Float) {
                found = "floating point `" + plain_float(num.f) + "`";
            } else if (num.kind == Number::Signed) {
                found = "integer `" + std::to_string(num.i) + "`";
            } else {
                found = "integer `" + std::to_string(num.u) + "`";
            }
        }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return data(std::move(message));
}

bool JsonReader::fail_missing_field(std::string_view name) {
    return data("missing field `" + std::string(name) + "`");
}

bool JsonReader::fail_duplicate_field(std::string_view name) {
    peek();
    return data("duplicate field `" + std::string(name) + "`");
}

bool JsonReader::fail_invalid_length(std::size_t found, std::string_view record, std::size_t fields) {
    // Steps past a closing ']' so that the reported column is the end of the short array.
    if (peek() == ']') bump();
    std::string message = "invalid length " + std::to_string(found) + ", expected struct ";
    message += record;
    message += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
    return data(std::move(message));
}

// ---------------------------------------------------------------- structure

bool JsonReader::enter() {
    // Checks before counting, so depth_ never goes above kJsonMaxDepth. That bounds the recursion
    // of parse_value and skip_value.
    if (depth_ + 1 > kJsonMaxDepth) return syntax_peek(kRecursionLimit);
    ++depth_;
    bump();
    return true;
}

// A comma is only taken after a member. "{,}" falls through to the key test and fails as "key must
// be a string", while "{"a":1,}" fails as a trailing comma. has=false leaves the '}' for the
// caller to consume.
bool JsonReader::next_key(bool& first, std::string_view& key, bool& has) {
    int c = peek();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        bump();
        c = peek();
    } else if (c >= 0) {
        if (!first) return syntax_peek(kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        return syntax_peek(kEofObject);
    }
    if (c == '"') {
        bump();
        has = true;
        // Keys go into key_scratch_, so parsing a string value into scratch_ does not overwrite
        // the view of the key that names it.
        return parse_string(key, key_scratch_);
    }
    if (c == '}') return syntax_peek(kTrailingComma);
    if (c < 0) return syntax_peek(kEofValue);
    return syntax_peek(kKeyMustBeString);
}

bool JsonReader::take_colon() {
    const int c = peek();
    if (c == ':') {
        bump();
        return true;
    }
    return syntax_peek(c < 0 ? kEofObject : kExpectedColon);
}

bool JsonReader::next_element(bool& first, bool& has) {
    int c = peek();
    // As in next_key, the closing ']' is left for the caller to bump. "[1,]" fails as a trailing
    // comma, and "[1 2" fails as "expected `,` or `]`".
    if (c < 0) return syntax_peek(kEofList);
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return syntax_peek(kExpectedListCommaOrEnd);
    bump();
    c = peek();
    if (c == ']') return syntax_peek(kTrailingComma);
    if (c < 0) return syntax_peek(kEofValue);
    has = true;
    return true;
}

bool JsonReader::close_array() {
    int c = peek();
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        c = peek();
        return syntax_peek(c == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return syntax_peek(c < 0 ? kEofList : kTrailingCharacters);
}

bool JsonReader::close_record_array(std::size_t fields, std::string_view record) {
    // In Syntax mode, an element past the record's last field is "trailing characters". Otherwise
    // the extra elements are counted for a Data failure: a two-field record read from [1,2,3,4]
    // gives "invalid length 4, expected struct R with 2 elements".
    if (extra_ == ExtraElements::Syntax || peek() != ',') return close_array();
    // The values past the record are still checked, so a body that is not JSON stays a syntax
    // failure, and counted for the message.
    std::size_t found = fields;
    // first stays false because the record's own elements came before, so each extra element must
    // be preceded by a comma.
    bool first = false;
    for (;;) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        if (!skip_value()) return false;
        ++found;
    }
    return fail_invalid_length(found, record, fields);
}

bool JsonReader::end_document() {
    // Called after the top-level value; anything left that peek() still sees is refused.
    if (peek() >= 0) return syntax_peek(kTrailingCharacters);
    return true;
}

bool JsonReader::take_null(bool& was_null) {
    // Any value other than null is left unread, so the caller can read it as the inner type.
    was_null = peek() == 'n';
    if (!was_null) return true;
    bump();
    return parse_ident("ull");
}

bool JsonReader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ >= in_.size()) return syntax(kEofValue);
        // Advances past the wrong byte before failing, so the column names that byte.
        if (in_[pos_++] != expected) return syntax(kExpectedIdent);
    }
    return true;
}

// ---------------------------------------------------------------- strings

bool JsonReader::read_hex4(std::uint32_t& out) {
    // On short input the position jumps to the end, so the error points there and not into the cut
    // escape.
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        return syntax(kEofString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(in_[pos_++]);
        if (v < 0) return syntax(kInvalidEscape);
        out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

bool JsonReader::parse_escape(std::string& scratch) {
    if (pos_ >= in_.size()) return syntax(kEofString);
    const char c = in_[pos_++];
    switch (c) {
        case '"': scratch.push_back('"'); return true;
        case '\\': scratch.push_back('\\'); return true;
        case '/': scratch.push_back('/'); return true;
        case 'b': scratch.push_back('\b'); return true;
        case 'f': scratch.push_back('\f'); return true;
        case 'n': scratch.push_back('\n'); return true;
        case 'r': scratch.push_back('\r'); return true;
        case 't': scratch.push_back('\t'); return true;
        case 'u': break;
        default: return syntax(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!read_hex4(n)) return false;
    // A trailing surrogate may only come second in a pair; on its own it is refused here.
    if (n >= 0xDC00 && n <= 0xDFFF) return syntax(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(scratch, n);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (pos_ >= in_.size()) return syntax(kEofString);
    if (in_[pos_] != '\\') {
        ++pos_;
        return syntax(kEndOfHexEscape);
    }
    ++pos_;
    if (pos_ >= in_.size()) return syntax(kEofString);
    if (in_[pos_] != 'u') {
        ++pos_;
        return syntax(kEndOfHexEscape);
    }
    ++pos_;
    std::uint32_t n2 = 0;
    if (!read_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(kLoneSurrogate);
    text::append_utf8(scratch, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

bool JsonReader::parse_string(std::string_view& out, std::string& scratch) {
    const std::size_t n = in_.size();
    // start marks the plain bytes not yet copied. Until the first escape nothing is copied, and
    // out can view the input directly.
    std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
        pos_ = find_string_stop(in_, pos_);
        if (pos_ == n) return syntax(kEofString);
        const char c = in_[pos_];
        if (c == '"') {
            if (!escaped) {
                // No escape was met, so the answer views the input itself and stays valid as long
                // as the text does. An escaped string instead views scratch and lasts only until
                // the next parse into that buffer.
                out = in_.substr(start, pos_ - start);
            } else {
                scratch.append(in_.data() + start, pos_ - start);
                out = scratch;
            }
            ++pos_;
            // The UTF-8 check runs on the finished text, after escapes are decoded, with pos_
            // already past the closing quote.
            if (!valid_utf8(out)) return syntax(kInvalidCodePoint);
            return true;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch.clear();
                escaped = true;
            }
            scratch.append(in_.data() + start, pos_ - start);
            ++pos_;
            if (!parse_escape(scratch)) return false;
            start = pos_;
            continue;
        }
        // Only a control character is left here, since find_string_stop stops on nothing else.
        ++pos_;
        return syntax(kControlChar);
    }
}

// Checks the shape of each escape but neither decodes nor checks UTF-8 or surrogate pairs, which
// parse_string does. A string that skips cleanly can therefore still fail when read.
bool JsonReader::skip_string() {
    const std::size_t n = in_.size();
    for (;;) {
        pos_ = find_string_stop(in_, pos_);
        if (pos_ == n) return syntax(kEofString);
        const char c = in_[pos_++];
        if (c == '"') return true;
        if (c != '\\') return syntax(kControlChar);
        if (pos_ >= n) return syntax(kEofString);
        const char e = in_[pos_++];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                std::uint32_t ignored = 0;
                if (!read_hex4(ignored)) return false;
                break;
            }
            default: return syntax(kInvalidEscape);
        }
    }
}

// ---------------------------------------------------------------- numbers

bool JsonReader::parse_number(Number& out) {
    const std::size_t n = in_.size();
    const std::size_t start = pos_;
    // Callers first check that the byte is '-' or a digit, so in_[pos_] is in range here.
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return syntax(kEofValue);
    const char first = in_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool exact = true;     // significand holds every digit (no 64-bit overflow)
    long long exp10 = 0;   // value = significand * 10^exp10 while exact
    if (first == '0') {
        // A leading zero may not be followed by digits, so "01" is refused with the column of the
        // '1'.
        if (pos_ < n && is_digit(in_[pos_])) return syntax_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (pos_ < n && is_digit(in_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
            if (exact) {
                // The check is made before multiplying, so significand never wraps. For
                // "18446744073709551616" (2^64) the last digit no longer fits: exact turns false
                // and the number is read as a float from its text.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    exact = false;
                    is_float = true;  // beyond 64 bits: read as a float
                } else {
                    significand = significand * 10 + digit;
                }
            }
            ++pos_;
        }
    } else {
        return syntax(kInvalidNumber);
    }
    if (pos_ < n && in_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return syntax_peek(kEofValue);
        if (!is_digit(in_[pos_])) return syntax_peek(kInvalidNumber);
        while (pos_ < n && is_digit(in_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
            // Fraction digits are folded into significand while they fit, each lowering exp10 by
            // one: "12.5" gives significand 125 with exp10 -1.
            if (exact && significand <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                significand = significand * 10 + digit;
                --exp10;
            } else {
                exact = false;
            }
            ++pos_;
        }
        is_float = true;
    }
    if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        bool exp_negative = false;
        if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
        if (pos_ >= n) return syntax(kEofValue);
        if (!is_digit(in_[pos_])) {
            ++pos_;
            return syntax(kInvalidNumber);
        }
        long long exp = 0;
        while (pos_ < n && is_digit(in_[pos_])) {
            // Clamped so that a very long exponent cannot overflow the long long. Such an exponent
            // is far outside the range of a double either way, and from_chars then decides the
            // result.
            exp = std::min<long long>(exp * 10 + (in_[pos_] - '0'), 1'000'000'000LL);
            ++pos_;
        }
        exp10 += exp_negative ? -exp : exp;
        is_float = true;
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Unsigned;
            out.u = significand;
            return true;
        }
        // Negative zero and values below the signed range are floats.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Signed;
            out.i = static_cast<std::int64_t>(0 - significand);
            return true;
        }
    }
    // Exact operands give a correctly rounded result in one operation.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Up to 2^53 every integer is exact as a double, and 10^0 to 10^22 are exact too, so one
    // multiply or divide rounds correctly: 125 / 10 gives exactly the double nearest 12.5.
    // Anything else is handed to from_chars on the original text.
    if (exact && significand <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
        double value = static_cast<double>(significand);
        value = exp10 >= 0 ? value * kPow10[exp10] : value / kPow10[-exp10];
        out.kind = Number::Float;
        out.f = negative ? -value : value;
        return true;
    }
    const char* b = in_.data() + start;
    const char* e = in_.data() + pos_;
    double value = 0.0;
    const auto res = std::from_chars(b, e, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range is either underflow (reads as zero) or overflow (refused). Tell them
        // apart by the decimal exponent of the first significant digit.
        const char* p = b + (negative ? 1 : 0);
        // lead is the decimal exponent of the first nonzero digit. For "0.0001e-400" that digit
        // has index 4, so lead = 1 - 1 - 4 = -4, and -404 < 0 reads as zero. For "1e400", lead 0
        // plus 400 is refused. A sum of zero or more means a value of at least one, so it can only
        // overflow.
        long long int_digits = 0;
        long long first_nonzero = -1;  // index among all mantissa digits
        long long k = 0;
        for (; p < e && is_digit(*p); ++p, ++k, ++int_digits) {
            if (first_nonzero < 0 && *p != '0') first_nonzero = k;
        }
        if (p < e && *p == '.') {
            for (++p; p < e && is_digit(*p); ++p, ++k) {
                if (first_nonzero < 0 && *p != '0') first_nonzero = k;
            }
        }
        const bool seen_nonzero = first_nonzero >= 0;
        const long long lead = int_digits - 1 - first_nonzero;
        long long exp = 0;
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            const bool exp_negative = *p == '-';
            if (*p == '+' || *p == '-') ++p;
            for (; p < e; ++p) exp = std::min<long long>(exp * 10 + (*p - '0'), 1'000'000'000LL);
            if (exp_negative) exp = -exp;
        }
        if (!seen_nonzero || lead + exp < 0) {
            value = negative ? -0.0 : 0.0;
        } else {
            return syntax(kNumberOutOfRange);
        }
    } else if (res.ec != std::errc{} || res.ptr != e) {
        return syntax(kInvalidNumber);
    }
    out.kind = Number::Float;
    out.f = value;
    return true;
}

// ---------------------------------------------------------------- typed values

bool JsonReader::read_string(std::string& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c != '"') return fail_invalid_type("a string");
    bump();
    std::string_view text;
    if (!parse_string(text, scratch_)) return false;
    out.assign(text);
    return true;
}

bool JsonReader::read_i64(std::int64_t& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c != '-' && !is_digit(c)) return fail_invalid_type("i64");
    Number num;
    if (!parse_number(num)) return false;
    switch (num.kind) {
        case Number::Unsigned:
            // Values above INT64_MAX are Data failures, not syntax failures: the text was a
            // well-formed number.
            if (num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return data("invalid value: integer `" + std::to_string(num.u) + "`, expected i64");
            }
            out = static_cast<std::int64_t>(num.u);
            return true;
        case Number::Signed: out = num.i; return true;
        case Number::Float: break;
    }
    return data("invalid type: floating point `" + plain_float(num.f) + "`, expected i64");
}

bool JsonReader::read_u64(std::uint64_t& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c != '-' && !is_digit(c)) return fail_invalid_type("u64");
    Number num;
    if (!parse_number(num)) return false;
    switch (num.kind) {
        case Number::Unsigned: out = num.u; return true;
        case Number::Signed:
            return data("invalid value: integer `" + std::to_string(num.i) + "`, expected u64");
        case Number::Float: break;
    }
    return data("invalid type: floating point `" + plain_float(num.f) + "`, expected u64");
}

bool JsonReader::read_u32(std::uint32_t& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c != '-' && !is_digit(c)) return fail_invalid_type("u32");
    Number num;
    if (!parse_number(num)) return false;
    switch (num.kind) {
        case Number::Unsigned:
            if (num.u > std::numeric_limits<std::uint32_t>::max()) {
                return data("invalid value: integer `" + std::to_string(num.u) + "`, expected u32");
            }
            out = static_cast<std::uint32_t>(num.u);
            return true;
        case Number::Signed:
            return data("invalid value: integer `" + std::to_string(num.i) + "`, expected u32");
        case Number::Float: break;
    }
    return data("invalid type: floating point `" + plain_float(num.f) + "`, expected u32");
}

bool JsonReader::read_f64(double& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c != '-' && !is_digit(c)) return fail_invalid_type("f64");
    Number num;
    if (!parse_number(num)) return false;
    switch (num.kind) {
        // Integers are converted to double, so above 2^53 they round to the nearest representable
        // value.
        case Number::Unsigned: out = static_cast<double>(num.u); break;
        case Number::Signed: out = static_cast<double>(num.i); break;
        case Number::Float: out = num.f; break;
    }
    return true;
}

bool JsonReader::read_bool(bool& out) {
    const int c = peek();
    if (c < 0) return fail_eof_value();
    if (c == 't') {
        bump();
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        bump();
        out = false;
        return parse_ident("alse");
    }
    return fail_invalid_type("a boolean");
}

bool JsonReader::read_value(JsonValue& out) { return parse_value(out); }

// Recursion is bounded by the nesting limit that enter() applies.
bool JsonReader::parse_value(JsonValue& out) {
    const int c = peek();
    switch (c) {
        case -1: return fail_eof_value();
        case 'n':
            bump();
            out = nullptr;
            return parse_ident("ull");
        case 't':
            bump();
            out = true;
            return parse_ident("rue");
        case 'f':
            bump();
            out = false;
            return parse_ident("alse");
        case '"': {
            bump();
            std::string_view text;
            if (!parse_string(text, scratch_)) return false;
            out = std::string(text);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            out = JsonValue::array();
            auto& arr = out.get_ref<JsonValue::array_t&>();
            bool first = true;
            for (;;) {
                bool has = false;
                if (!next_element(first, has)) return false;
                if (!has) break;
                arr.emplace_back();
                if (!parse_value(arr.back())) return false;
            }
            bump();
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            out = JsonValue::object();
            auto& obj = out.get_ref<JsonValue::object_t&>();
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!next_key(first, key, has)) return false;
                if (!has) break;
                // Names written by us arrive in ascending order: the end is the usual place.
                const std::size_t before = obj.size();
                // The end hint makes insertion cheap when names arrive ascending. The key is
                // copied into a string before the value is read, since its view may point into
                // key_scratch_, which a nested key overwrites.
                auto it = obj.emplace_hint(obj.end(), std::string(key), nullptr);
                // An unchanged size means the name was already present. Resetting to null lets the
                // later value replace the earlier one, so the last value wins.
                if (obj.size() == before) it->second = nullptr;  // a repeated name keeps its last value
                if (!take_colon()) return false;
                if (!parse_value(it->second)) return false;
            }
            bump();
            leave();
            return true;
        }
        default: {
            if (c != '-' && !is_digit(c)) return syntax_peek(kExpectedValue);
            Number num;
            if (!parse_number(num)) return false;
            switch (num.kind) {
                case Number::Unsigned: out = num.u; break;
                case Number::Signed: out = num.i; break;
                case Number::Float: out = num.f; break;
            }
            return true;
        }
    }
}

bool JsonReader::skip_value() {
    const int c = peek();
    switch (c) {
        case -1: return fail_eof_value();
        case 'n': bump(); return parse_ident("ull");
        case 't': bump(); return parse_ident("rue");
        case 'f': bump(); return parse_ident("alse");
        case '"': bump(); return skip_string();
        case '[': {
            if (!enter()) return false;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!next_element(first, has)) return false;
                if (!has) break;
                if (!skip_value()) return false;
            }
            bump();
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            bool first = true;
            for (;;) {
                // Keys are skipped with skip_string, so no key is unescaped into key_scratch_ or
                // copied. The comma and end checks repeat next_key's, and so do its messages.
                int k = peek();
                if (k == '}') break;
                if (k == ',' && !first) {
                    bump();
                    k = peek();
                } else if (k >= 0) {
                    if (!first) return syntax_peek(kExpectedObjectCommaOrEnd);
                    first = false;
                } else {
                    return syntax_peek(kEofObject);
                }
                if (k != '"') {
                    if (k == '}') return syntax_peek(kTrailingComma);
                    return syntax_peek(k < 0 ? kEofValue : kKeyMustBeString);
                }
                bump();
                if (!skip_string() || !take_colon() || !skip_value()) return false;
            }
            bump();
            leave();
            return true;
        }
        default: {
            if (c != '-' && !is_digit(c)) return syntax_peek(kExpectedValue);
            Number ignored;
            return parse_number(ignored);
        }
    }
}

// Exactly one value with nothing after it. The first failure, syntax or nesting depth, is returned
// with its line and column.
std::expected<JsonValue, JsonError> read_json_value(std::string_view text) {
    JsonReader reader(text);
    JsonValue value;
    if (!reader.read_value(value) || !reader.end_document()) return std::unexpected(reader.take_error());
    return value;
}

}  // namespace vondrik
