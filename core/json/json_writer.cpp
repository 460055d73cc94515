/*
 * Turns JSON values and scalars into compact text appended to a caller's string, with no
 * whitespace anywhere. Strings get invalid UTF-8 replaced, floats get shortest round-trip digits,
 * and integers and booleans are written as they are. write_json_value walks the tree with an
 * explicit stack of Frame records instead of recursion: write_open emits each scalar or opening
 * bracket and hands back a frame for each non-empty container, and the loop writes commas, member
 * names and closing brackets. json_depth_within walks the same way but only counts nesting.
 */
#include "core/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace vondrik {
namespace {

using namespace std::string_view_literals;

// Length of the well-formed UTF-8 sequence starting at p (first byte >= 0x80), 0 when invalid.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    // The bound check comes first, so a sequence cut off by the end of the text gives 0 instead of
    // reading past avail.
    auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF end here as invalid.
    return 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    // Plain bytes are not copied one by one: they stay in the pending run and go out in a single
    // append when a byte needing other treatment, or the end, is reached.
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // A valid multi-byte sequence joins the run whole; only an invalid lead byte is replaced.
        if (c >= 0x80) {
            if (const std::size_t len = utf8_sequence_length(p + i, n - i)) {
                i += len;
                continue;
            }
            out.append(text.data() + run, i - run);
            out.append("\xEF\xBF\xBD"sv);
            // Only the one bad byte is skipped, so the bytes after it are checked again, e.g.
            // "a\xFFb" becomes "a", U+FFFD, "b".
            run = ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (c) {
            case '"': out.append("\\\""sv); break;
            case '\\': out.append("\\\\"sv); break;
            case 0x08: out.append("\\b"sv); break;
            case 0x09: out.append("\\t"sv); break;
            case 0x0A: out.append("\\n"sv); break;
            case 0x0C: out.append("\\f"sv); break;
            case 0x0D: out.append("\\r"sv); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        run = ++i;
    }
    // Flushes whatever plain run is still pending after the last special byte.
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void write_json_float(std::string& out, double value) {
    // NaN and both infinities have no JSON spelling, so they become null.
    if (!std::isfinite(value)) {
        out.append("null"sv);
        return;
    }
    // Shortest round-trip digits come from the scientific form, e.g. "-1.5e-07".
    char sci[40];
    // Without a precision, to_chars gives the shortest digits that read back to the same double,
    // e.g. 1234.5 gives "1.2345e+03".
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    std::size_t nd = 0;
    digits[nd++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[nd++] = *p++;
    }
    ++p;  // 'e'
    // from_chars for integers rejects a leading '+', so it is stepped over first.
    if (*p == '+') ++p;
    int exp = 0;
    std::from_chars(p, res.ptr, exp);

    char buf[48];
    std::size_t len = 0;
    if (negative) buf[len++] = '-';
    // 1234.5 has digits "12345" and exp 3, so four integer digits and then "5" give "1234.5"; 3.0
    // gives "3e+00", which becomes "3.0".
    if (exp >= -5 && exp <= 15) {
        if (exp >= 0) {
            const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
            // Missing integer digits are zeros, e.g. 1e15 has one digit and gives
            // "1000000000000000.0".
            for (std::size_t k = 0; k < int_digits; ++k) buf[len++] = k < nd ? digits[k] : '0';
            buf[len++] = '.';
            if (nd > int_digits) {
                for (std::size_t k = int_digits; k < nd; ++k) buf[len++] = digits[k];
            } else {
                buf[len++] = '0';
            }
        } else {
            buf[len++] = '0';
            buf[len++] = '.';
            // 1e-5 has exp -5, so "0." is followed by four zeros and then "1", giving "0.00001".
            for (int k = 0; k < -exp - 1; ++k) buf[len++] = '0';
            for (std::size_t k = 0; k < nd; ++k) buf[len++] = digits[k];
        }
    } else {
        // 1.5e-7 gives "1.5e-7" and 1e16 gives "1e16": the exponent gets no plus sign and no
        // leading zeros.
        buf[len++] = digits[0];
        if (nd > 1) {
            buf[len++] = '.';
            for (std::size_t k = 1; k < nd; ++k) buf[len++] = digits[k];
        }
        buf[len++] = 'e';
        // len is measured from the end pointer that to_chars returns.
        len = static_cast<std::size_t>(std::to_chars(buf + len, buf + sizeof buf, exp).ptr - buf);
    }
    out.append(buf, len);
}

void write_json_int(std::string& out, std::int64_t value) {
    char buf[24];
    // 24 bytes hold the longest 64-bit decimal, "-9223372036854775808".
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_json_uint(std::string& out, std::uint64_t value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_json_bool(std::string& out, bool value) { out.append(value ? "true"sv : "false"sv); }

namespace {

// One open array or object of the value writer and the depth check.
struct Frame {
    // Exactly one of array and object is set; index and it name the next element or member to
    // write.
    const JsonValue::array_t* array = nullptr;
    std::size_t index = 0;
    const JsonValue::object_t* object = nullptr;
    JsonValue::object_t::const_iterator it{};
};

// Writes a scalar or an empty container; returns the frame to push for a non-empty container.
bool write_open(std::string& out, const JsonValue& v, Frame& frame) {
    using T = JsonValue::value_t;
    switch (v.type()) {
        case T::null:
        // A discarded value is written as null.
        case T::discarded: out.append("null"sv); return false;
        case T::boolean: write_json_bool(out, v.get_ref<const JsonValue::boolean_t&>()); return false;
        case T::number_integer: write_json_int(out, v.get_ref<const JsonValue::number_integer_t&>()); return false;
        case T::number_unsigned: write_json_uint(out, v.get_ref<const JsonValue::number_unsigned_t&>()); return false;
        case T::number_float: write_json_float(out, v.get_ref<const JsonValue::number_float_t&>()); return false;
        case T::string: write_json_string(out, v.get_ref<const JsonValue::string_t&>()); return false;
        // Binary data is written as an array of its byte values, e.g. bytes 1 and 255 give
        // [1,255].
        case T::binary: {
            const auto& bytes = v.get_ref<const JsonValue::binary_t&>();
            out.push_back('[');
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                if (k) out.push_back(',');
                write_json_uint(out, bytes[k]);
            }
            out.push_back(']');
            return false;
        }
        case T::array: {
            const auto& arr = v.get_ref<const JsonValue::array_t&>();
            out.push_back('[');
            if (arr.empty()) {
                out.push_back(']');
                return false;
            }
            // The opening bracket is already out; write_json_value writes the closing one when
            // index reaches the size.
            frame = Frame{&arr, 0, nullptr, {}};
            return true;
        }
        case T::object: {
            const auto& obj = v.get_ref<const JsonValue::object_t&>();
            out.push_back('{');
            if (obj.empty()) {
                out.push_back('}');
                return false;
            }
            frame = Frame{nullptr, 0, &obj, obj.begin()};
            return true;
        }
    }
    // Reached only if the type matches none of the cases above.
    return false;
}

}  // namespace

// Trace of [1,[]]: '[' and a frame; element 0 writes "1"; element 1 writes ',' and "[]" with no
// frame; index 2 equals the size, so ']' closes it.
void write_json_value(std::string& out, const JsonValue& value) {
    std::vector<Frame> stack;
    const JsonValue* next = &value;
    for (;;) {
        if (next) {
            Frame frame;
            if (write_open(out, *next, frame)) stack.push_back(frame);
            next = nullptr;
        }
        if (stack.empty()) return;
        // top is fetched again on every pass because push_back may have reallocated the stack.
        Frame& top = stack.back();
        if (top.array) {
            if (top.index == top.array->size()) {
                out.push_back(']');
                stack.pop_back();
                continue;
            }
            if (top.index) out.push_back(',');
            next = &(*top.array)[top.index++];
        } else {
            if (top.it == top.object->end()) {
                out.push_back('}');
                stack.pop_back();
                continue;
            }
            if (top.it != top.object->begin()) out.push_back(',');
            // Member names go through the same string escaping as values, followed by ':'.
            write_json_string(out, top.it->first);
            out.push_back(':');
            next = &top.it->second;
            // The iterator is advanced after its value is taken, so the next pass can test for
            // end() and decide between ',' and '}'.
            ++top.it;
        }
    }
}

std::string json_value_text(const JsonValue& value) {
    std::string out;
    write_json_value(out, value);
    return out;
}

bool json_depth_within(const JsonValue& value, std::size_t max_depth) {
    std::vector<Frame> stack;
    const JsonValue* next = &value;
    for (;;) {
        if (next) {
            if (next->is_array() && !next->get_ref<const JsonValue::array_t&>().empty()) {
                // Depth is the stack size after pushing, e.g. [[1]] reaches 2 and fails for
                // max_depth 1.
                if (stack.size() + 1 > max_depth) return false;
                stack.push_back(Frame{&next->get_ref<const JsonValue::array_t&>(), 0, nullptr, {}});
            } else if (next->is_object() && !next->get_ref<const JsonValue::object_t&>().empty()) {
                if (stack.size() + 1 > max_depth) return false;
                const auto& obj = next->get_ref<const JsonValue::object_t&>();
                stack.push_back(Frame{nullptr, 0, &obj, obj.begin()});
            } else if (next->is_array() || next->is_object()) {
                // An empty container counts one level but is not pushed, since it has nothing to
                // visit: [[]] fails for 1 and passes for 2. A scalar never fails, even for 0.
                if (stack.size() + 1 > max_depth) return false;  // empty container: one level
            }
            next = nullptr;
        }
        if (stack.empty()) return true;
        Frame& top = stack.back();
        if (top.array) {
            if (top.index == top.array->size()) {
                stack.pop_back();
                continue;
            }
            next = &(*top.array)[top.index++];
        } else {
            if (top.it == top.object->end()) {
                stack.pop_back();
                continue;
            }
            // Only member values are visited, as names cannot nest.
            next = &top.it->second;
            ++top.it;
        }
    }
}

}  // namespace vondrik
