#include "core/ingest/envelope_decoder.hpp"

#include "core/ingest/batch_memory.hpp"
#include "core/util/debug_quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace vondrik {

std::string DecodeError::message() const {
    switch (kind) {
        case DecodeErrorKind::MarkerRead: return "IO error while reading marker: " + detail;
        case DecodeErrorKind::DataRead: return "IO error while reading data: " + detail;
        case DecodeErrorKind::TypeMismatch: return "wrong msgpack marker " + detail;
        case DecodeErrorKind::LengthMismatch: return "array had incorrect length, expected " + detail;
        case DecodeErrorKind::Syntax: return detail;
        case DecodeErrorKind::Utf8: return "string found to be invalid utf8: " + detail;
        case DecodeErrorKind::DepthLimit: return "depth limit exceeded";
        case DecodeErrorKind::MemoryLimit: return "memory limit exceeded";
    }
    return detail;
}

std::string DecodeError::diagnostic() const {
    switch (kind) {
        case DecodeErrorKind::MarkerRead: return fmt::format("InvalidMarkerRead(UnexpectedEof, \"{}\")", detail);
        case DecodeErrorKind::DataRead: return fmt::format("InvalidDataRead(UnexpectedEof, \"{}\")", detail);
        case DecodeErrorKind::TypeMismatch: return fmt::format("TypeMismatch({})", detail);
        case DecodeErrorKind::LengthMismatch: return fmt::format("LengthMismatch({})", detail);
        case DecodeErrorKind::Syntax: return fmt::format("Syntax(\"{}\")", detail);
        case DecodeErrorKind::Utf8: return fmt::format("Utf8Error(\"{}\")", detail);
        case DecodeErrorKind::DepthLimit: return "DepthLimitExceeded";
        case DecodeErrorKind::MemoryLimit: return "MemoryLimitExceeded";
    }
    return detail;
}

namespace {

constexpr const char* kFillBuffer = "failed to fill whole buffer";
constexpr const char* kEndOfFile = "unexpected end of file";

// Where a UTF-8 sequence first goes wrong: error_len 0 means the input ends inside a sequence.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
};

std::optional<Utf8Fault> check_utf8(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII are the common case.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto cont = [&](std::size_t k) { return start + k < n; };
        auto is_cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
        if (first >= 0xC2 && first <= 0xDF) {
            if (!cont(1)) return Utf8Fault{start, 0};
            if (!is_cont(s[start + 1])) return Utf8Fault{start, 1};
            i += 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            if (!cont(1)) return Utf8Fault{start, 0};
            const std::uint8_t b1 = s[start + 1];
            const bool ok1 = (first == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                             (first >= 0xE1 && first <= 0xEC && is_cont(b1)) ||
                             (first == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                             (first >= 0xEE && is_cont(b1));
            if (!ok1) return Utf8Fault{start, 1};
            if (!cont(2)) return Utf8Fault{start, 0};
            if (!is_cont(s[start + 2])) return Utf8Fault{start, 2};
            i += 3;
        } else if (first >= 0xF0 && first <= 0xF4) {
            if (!cont(1)) return Utf8Fault{start, 0};
            const std::uint8_t b1 = s[start + 1];
            const bool ok1 = (first == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                             (first >= 0xF1 && first <= 0xF3 && is_cont(b1)) ||
                             (first == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
            if (!ok1) return Utf8Fault{start, 1};
            if (!cont(2)) return Utf8Fault{start, 0};
            if (!is_cont(s[start + 2])) return Utf8Fault{start, 2};
            if (!cont(3)) return Utf8Fault{start, 0};
            if (!is_cont(s[start + 3])) return Utf8Fault{start, 3};
            i += 4;
        } else {
            return Utf8Fault{start, 1};
        }
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
    if (f.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.error_len, f.valid_up_to);
}

// A float as found-value text: shortest round-trip digits in plain positional notation, with a
// decimal point always present ("2.0", "0.0001", "100000000000000000000.0").
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // value = 0.digits * 10^(exp10 + 1)
    const int point = exp10 + 1;
    const int nd = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

enum class Tag : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext };

// One value's marker and everything fixed-size that follows it; str and bin bring their bytes,
// arrays and maps their element count, extension values their data length (data not read).
struct Head {
    Tag tag = Tag::Nil;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    bool utf8_ok = true;  // for Str
    std::optional<Utf8Fault> fault;

    std::string_view text() const { return {reinterpret_cast<const char*>(data), len}; }
};

std::string describe(const Head& h) {
    switch (h.tag) {
        case Tag::Nil: return "unit value";
        case Tag::Bool: return h.boolean ? "boolean `true`" : "boolean `false`";
        case Tag::UInt: return fmt::format("integer `{}`", h.u);
        case Tag::Int: return fmt::format("integer `{}`", h.i);
        case Tag::Float: return fmt::format("floating point `{}`", float_text(h.f));
        case Tag::Str: return "string " + debug_quoted(h.text());
        case Tag::Bin: return "byte array";
        case Tag::Array: return "sequence";
        case Tag::Map: return "map";
        case Tag::Ext: return "newtype struct";
    }
    return "value";
}

std::uint64_t load_be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

constexpr std::array<std::string_view, 6> kMembers = {"kind", "run_id", "step", "wall_time", "context", "payload"};

// The payload entries kept as lists of numbers (a histogram's); every other entry is kept only
// if it is a number.
bool is_number_list(std::string_view name) { return name == "bucket_limits" || name == "bucket_counts"; }

// Reads a batch and counts its memory as it goes. With `build` false it only counts: the same
// walk, the same checks and errors and the same count, with nothing built. The count is taken
// from the sizes on the wire and the capacities the builder gives texts and lists, so both ways
// count alike by construction. Every list is built at its final size: a length on the wire is
// only a claim, but no list holds more elements than there are bytes left (each takes one at
// least), and a build walk reserves nothing past its memory limit. Built after a count of the
// same bytes, with that count as its limit, a batch therefore never holds more than the count at
// any moment: the count is its peak.
//
// Of the payload values the build keeps what the writer reads: numbers, and the histogram lists
// with their numbers. Anything else is read and checked as JSON but kept as null, at no cost:
// nobody reads it (the converter takes numbers only, the taps take the converter's rows).
class Reader {
public:
    Reader(const std::uint8_t* p, const std::uint8_t* end, std::size_t memory_limit, bool build)
        : p_(p), end_(end), memory_limit_(memory_limit), build_(build) {}

    bool batch(EnvelopeBatch& out);
    const DecodeError& error() const { return err_; }
    // Memory of the envelopes decoded so far (envelope_memory), counted piece by piece as they
    // are built; a repeated payload or object key counts the entry and value it replaced too.
    std::size_t memory() const { return memory_; }
    // Memory of the batch's list once read whole (batch_list_memory).
    std::size_t list_memory() const { return batch_list_memory(list_capacity_, list_size_); }

private:
    bool fail(DecodeErrorKind kind, std::string detail) {
        err_ = DecodeError{kind, std::move(detail)};
        return false;
    }
    bool invalid_type(const Head& h, std::string_view expected) {
        return fail(DecodeErrorKind::Syntax, fmt::format("invalid type: {}, expected {}", describe(h), expected));
    }
    bool utf8_error(const Head& h) { return fail(DecodeErrorKind::Utf8, utf8_fault_text(*h.fault)); }

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    bool fixed(std::size_t n, const std::uint8_t*& out) {
        if (left() < n) return fail(DecodeErrorKind::DataRead, kFillBuffer);
        out = p_;
        p_ += n;
        return true;
    }
    bool slice(std::size_t n, const std::uint8_t*& out) {
        if (left() < n) return fail(DecodeErrorKind::DataRead, kEndOfFile);
        out = p_;
        p_ += n;
        return true;
    }
    bool sized(int width, std::uint32_t& len) {
        const std::uint8_t* b;
        if (!fixed(static_cast<std::size_t>(width), b)) return false;
        len = static_cast<std::uint32_t>(load_be(b, width));
        return true;
    }

    bool head(Head& h);
    // Reads a head where a typed value is expected: an invalid UTF-8 str fails, and entering an
    // array, map or extension value counts against the nesting limit (leave() when done).
    bool open(Head& h) {
        // Checked at every value, so a batch stops within one value of the limit.
        if (memory_ + unclosed_ > memory_limit_) return fail(DecodeErrorKind::MemoryLimit, {});
        if (!head(h)) return false;
        if (h.tag == Tag::Str && !h.utf8_ok) return utf8_error(h);
        if (h.tag == Tag::Array || h.tag == Tag::Map || h.tag == Tag::Ext) return enter();
        return true;
    }
    bool enter() {
        if (--depth_budget_ == 0) return fail(DecodeErrorKind::DepthLimit, {});
        return true;
    }
    void leave() { ++depth_budget_; }

    bool envelope(Envelope& env);
    bool member(int index, Envelope& env);
    bool text(std::string& out);
    bool step(std::int64_t& out);
    bool wall_time(double& out);
    bool payload(EnvelopePayload& out);
    bool number_list(JsonValue& out);
    bool json(JsonValue& out);
    bool skip();
    // Room for a list of `capacity` `element` bytes, counted as held from now on; fails when it
    // would take the batch past its memory limit.
    bool reserve_list(std::size_t capacity, std::size_t element) {
        if (memory_ + unclosed_ + capacity * element > memory_limit_) return fail(DecodeErrorKind::MemoryLimit, {});
        unclosed_ += capacity * element;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    int depth_budget_ = kMaxDecodeDepth + 1;
    std::size_t memory_limit_;
    std::size_t memory_ = 0;
    // What lists still being filled hold beyond memory_, which counts their own blocks only once
    // they are complete.
    std::size_t unclosed_ = 0;
    const bool build_;
    std::string_view last_text_;  // the text text() read last, in the input
    std::size_t list_capacity_ = 0;
    std::size_t list_size_ = 0;
    DecodeError err_;
};

bool Reader::head(Head& h) {
    if (p_ == end_) return fail(DecodeErrorKind::MarkerRead, kFillBuffer);
    const std::uint8_t m = *p_++;
    const std::uint8_t* b = nullptr;
    auto str_data = [&](std::uint32_t n) {
        h.tag = Tag::Str;
        if (!slice(n, h.data)) return false;
        h.len = n;
        h.fault = check_utf8(h.data, n);
        h.utf8_ok = !h.fault.has_value();
        return true;
    };
    auto bin_data = [&](std::uint32_t n) {
        h.tag = Tag::Bin;
        h.len = n;
        return slice(n, h.data);
    };
    if (m <= 0x7F) {
        h.tag = Tag::UInt;
        h.u = m;
        return true;
    }
    if (m >= 0xE0) {
        h.tag = Tag::Int;
        h.i = static_cast<std::int8_t>(m);
        return true;
    }
    if (m <= 0x8F) {
        h.tag = Tag::Map;
        h.len = m & 0x0F;
        return true;
    }
    if (m <= 0x9F) {
        h.tag = Tag::Array;
        h.len = m & 0x0F;
        return true;
    }
    if (m <= 0xBF) return str_data(m & 0x1F);
    std::uint32_t n = 0;
    switch (m) {
        case 0xC0: h.tag = Tag::Nil; return true;
        case 0xC1: return fail(DecodeErrorKind::TypeMismatch, "Reserved");
        case 0xC2: h.tag = Tag::Bool; h.boolean = false; return true;
        case 0xC3: h.tag = Tag::Bool; h.boolean = true; return true;
        case 0xC4: return sized(1, n) && bin_data(n);
        case 0xC5: return sized(2, n) && bin_data(n);
        case 0xC6: return sized(4, n) && bin_data(n);
        case 0xC7: h.tag = Tag::Ext; return sized(1, h.len);
        case 0xC8: h.tag = Tag::Ext; return sized(2, h.len);
        case 0xC9: h.tag = Tag::Ext; return sized(4, h.len);
        case 0xCA: {
            if (!fixed(4, b)) return false;
            const auto bits = static_cast<std::uint32_t>(load_be(b, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            h.tag = Tag::Float;
            h.f = static_cast<double>(f);
            return true;
        }
        case 0xCB: {
            if (!fixed(8, b)) return false;
            const std::uint64_t bits = load_be(b, 8);
            std::memcpy(&h.f, &bits, 8);
            h.tag = Tag::Float;
            return true;
        }
        case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
            const int w = 1 << (m - 0xCC);
            if (!fixed(static_cast<std::size_t>(w), b)) return false;
            h.tag = Tag::UInt;
            h.u = load_be(b, w);
            return true;
        }
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
            const int w = 1 << (m - 0xD0);
            if (!fixed(static_cast<std::size_t>(w), b)) return false;
            const std::uint64_t raw = load_be(b, w);
            h.tag = Tag::Int;
            switch (w) {
                case 1: h.i = static_cast<std::int8_t>(raw); break;
                case 2: h.i = static_cast<std::int16_t>(raw); break;
                case 4: h.i = static_cast<std::int32_t>(raw); break;
                default: h.i = static_cast<std::int64_t>(raw); break;
            }
            return true;
        }
        case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
            h.tag = Tag::Ext;
            h.len = 1u << (m - 0xD4);
            return true;
        case 0xD9: return sized(1, n) && str_data(n);
        case 0xDA: return sized(2, n) && str_data(n);
        case 0xDB: return sized(4, n) && str_data(n);
        case 0xDC: h.tag = Tag::Array; return sized(2, h.len);
        case 0xDD: h.tag = Tag::Array; return sized(4, h.len);
        case 0xDE: h.tag = Tag::Map; return sized(2, h.len);
        case 0xDF: h.tag = Tag::Map; return sized(4, h.len);
        default: break;
    }
    return fail(DecodeErrorKind::TypeMismatch, "Reserved");  // not reached: every byte is covered
}

bool Reader::skip() {
    Head h;
    if (!head(h)) return false;  // an invalid UTF-8 str is fine in a value nobody reads
    switch (h.tag) {
        case Tag::Array:
            if (!enter()) return false;
            for (std::uint32_t k = 0; k < h.len; ++k)
                if (!skip()) return false;
            leave();
            return true;
        case Tag::Map:
            if (!enter()) return false;
            for (std::uint32_t k = 0; k < h.len; ++k)
                if (!skip() || !skip()) return false;
            leave();
            return true;
        case Tag::Ext: {
            if (!enter()) return false;
            const std::uint8_t* b;
            if (!fixed(1, b) || !slice(h.len, b)) return false;
            leave();
            return true;
        }
        default: return true;
    }
}

bool Reader::text(std::string& out) {
    Head h;
    if (!open(h)) return false;
    if (h.tag == Tag::Bin && check_utf8(h.data, h.len))
        return fail(DecodeErrorKind::Syntax, "invalid value: byte array, expected a string");
    if (h.tag == Tag::Str || h.tag == Tag::Bin) {
        // Built at exactly its length, as text_memory(h.len) counts it.
        if (build_) out = std::string(h.text());
        last_text_ = h.text();
        memory_ += text_memory(std::size_t{h.len});
        return true;
    }
    return invalid_type(h, "a string");
}

bool Reader::step(std::int64_t& out) {
    Head h;
    if (!open(h)) return false;
    if (h.tag == Tag::Int) {
        out = h.i;
        return true;
    }
    if (h.tag == Tag::UInt) {
        if (h.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(DecodeErrorKind::Syntax, fmt::format("invalid value: integer `{}`, expected i64", h.u));
        out = static_cast<std::int64_t>(h.u);
        return true;
    }
    return invalid_type(h, "i64");
}

bool Reader::wall_time(double& out) {
    Head h;
    if (!open(h)) return false;
    switch (h.tag) {
        case Tag::Float: out = h.f; return true;
        case Tag::UInt: out = static_cast<double>(h.u); return true;
        case Tag::Int: out = static_cast<double>(h.i); return true;
        default: return invalid_type(h, "f64");
    }
}

bool Reader::payload(EnvelopePayload& out) {
    Head h;
    if (!open(h)) return false;
    if (h.tag != Tag::Map) return invalid_type(h, "a map");
    for (std::uint32_t k = 0; k < h.len; ++k) {
        std::string key;
        JsonValue value;
        if (!text(key)) return false;
        // A count-only walk has no key: it names the entry from the bytes it just read.
        const std::string_view name = build_ ? std::string_view(key) : last_text_;
        if (!(is_number_list(name) ? number_list(value) : json(value))) return false;
        memory_ += payload_entry_memory();
        if (build_) out.insert_or_assign(std::move(key), std::move(value));
    }
    leave();
    return true;
}

bool Reader::number_list(JsonValue& out) {
    const std::uint8_t* at = p_;
    Head h;
    const bool array = head(h) && h.tag == Tag::Array;
    p_ = at;
    if (!array) return json(out);  // reads it again, and fails as it did
    if (!open(h)) return false;
    const std::size_t capacity = std::min<std::size_t>(h.len, left());
    if (!reserve_list(capacity, sizeof(JsonValue))) return false;
    JsonValue::array_t* list = nullptr;
    if (build_) {
        out = JsonValue::array();
        list = &out.get_ref<JsonValue::array_t&>();
        list->reserve(capacity);
    }
    JsonValue unbuilt;  // where a count-only walk reads elements to
    for (std::uint32_t k = 0; k < h.len; ++k) {
        if (!json(list ? list->emplace_back() : unbuilt)) return false;
    }
    unclosed_ -= capacity * sizeof(JsonValue);
    memory_ += json_array_memory(capacity);
    leave();
    return true;
}

// One value read and checked as JSON; `out` keeps it when it is a number, and is null otherwise.
bool Reader::json(JsonValue& out) {
    Head h;
    if (!open(h)) return false;
    out = nullptr;
    switch (h.tag) {
        case Tag::Nil:
        case Tag::Bool:
        case Tag::Str: return true;
        case Tag::UInt: out = h.u; return true;
        case Tag::Int:
            if (h.i < 0) out = h.i;
            else out = static_cast<std::uint64_t>(h.i);
            return true;
        case Tag::Float:
            if (std::isfinite(h.f)) out = h.f;
            return true;
        case Tag::Array: {
            JsonValue element;
            for (std::uint32_t k = 0; k < h.len; ++k)
                if (!json(element)) return false;
            leave();
            return true;
        }
        case Tag::Map: {
            JsonValue value;
            for (std::uint32_t k = 0; k < h.len; ++k) {
                Head kh;
                if (!open(kh)) return false;
                if (kh.tag != Tag::Str) return invalid_type(kh, "a string key");
                if (!json(value)) return false;
            }
            leave();
            return true;
        }
        default: return invalid_type(h, "any valid JSON value");
    }
}

bool Reader::member(int index, Envelope& env) {
    switch (index) {
        case 0: return text(env.kind);
        case 1: return text(env.run_id);
        case 2: return step(env.step);
        case 3: return wall_time(env.wall_time);
        case 4: return text(env.context);
        default: return payload(env.payload);
    }
}

bool Reader::envelope(Envelope& env) {
    Head h;
    if (!open(h)) return false;
    if (h.tag == Tag::Array) {
        const std::uint32_t n = std::min<std::uint32_t>(h.len, 6);
        for (std::uint32_t k = 0; k < n; ++k)
            if (!member(static_cast<int>(k), env)) return false;
        if (h.len < 6)
            return fail(DecodeErrorKind::Syntax,
                        fmt::format("invalid length {}, expected struct Envelope with 6 elements", h.len));
        if (h.len > 6) return fail(DecodeErrorKind::LengthMismatch, "6");
        leave();
        return true;
    }
    if (h.tag != Tag::Map) return invalid_type(h, "struct Envelope");

    std::array<bool, 6> seen{};
    for (std::uint32_t k = 0; k < h.len; ++k) {
        Head kh;
        if (!head(kh)) return false;
        int index = -1;  // -1: a member this decoder does not know, skipped with its value
        switch (kh.tag) {
            case Tag::Str:
            case Tag::Bin:
                for (std::size_t m = 0; m < kMembers.size(); ++m)
                    if (kh.text() == kMembers[m]) index = static_cast<int>(m);
                break;
            case Tag::UInt:
                if (kh.u < 6) index = static_cast<int>(kh.u);
                break;
            case Tag::Array:
            case Tag::Map:
            case Tag::Ext:
                if (!enter()) return false;
                return invalid_type(kh, "field identifier");
            default: return invalid_type(kh, "field identifier");
        }
        if (index < 0) {
            if (!skip()) return false;
            continue;
        }
        if (seen[static_cast<std::size_t>(index)])
            return fail(DecodeErrorKind::Syntax,
                        fmt::format("duplicate field `{}`", kMembers[static_cast<std::size_t>(index)]));
        seen[static_cast<std::size_t>(index)] = true;
        if (!member(index, env)) return false;
    }
    for (std::size_t m = 0; m < kMembers.size(); ++m)
        if (!seen[m]) return fail(DecodeErrorKind::Syntax, fmt::format("missing field `{}`", kMembers[m]));
    leave();
    return true;
}

bool Reader::batch(EnvelopeBatch& out) {
    Head h;
    if (!open(h)) return false;
    if (h.tag == Tag::Bin) {
        // Bytes read as a list of small integers, none of which is an envelope.
        if (h.len == 0) return true;
        Head byte;
        byte.tag = Tag::UInt;
        byte.u = h.data[0];
        return invalid_type(byte, "struct Envelope");
    }
    if (h.tag != Tag::Array) return invalid_type(h, "a sequence");
    // The count is only a claim: never reserve more than the remaining bytes could hold
    // (an envelope takes at least seven bytes).
    list_capacity_ = std::min<std::size_t>(h.len, left() / 7);
    if (memory_ + list_capacity_ * sizeof(Envelope) > memory_limit_) return fail(DecodeErrorKind::MemoryLimit, {});
    if (build_) out.reserve(list_capacity_);
    Envelope unbuilt;  // where a count-only walk reads envelopes to
    for (std::uint32_t k = 0; k < h.len; ++k) {
        list_size_ = k + 1;
        if (build_) out.emplace_back();
        unclosed_ = (list_capacity_ - list_size_) * sizeof(Envelope);
        if (!envelope(build_ ? out.back() : unbuilt)) return false;
        memory_ += sizeof(Envelope);
    }
    leave();
    return true;
}

}  // namespace

std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::span<const std::uint8_t> bytes,
                                                                std::size_t& memory, std::size_t memory_limit) {
    if (memory_limit == kNoMemoryLimit) {
        // Built within its own count, lists never hold more than the batch needs.
        auto counted = count_envelope_batch(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!counted) return std::unexpected(std::move(counted.error()));
        memory_limit = *counted;
    }
    Reader reader(bytes.data(), bytes.data() + bytes.size(), memory_limit, true);
    EnvelopeBatch batch;
    if (!reader.batch(batch)) return std::unexpected(reader.error());
    memory = reader.memory() + reader.list_memory();
    return batch;
}

std::expected<std::size_t, DecodeError> count_envelope_batch(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    Reader reader(data, data + bytes.size(), kNoMemoryLimit, false);
    EnvelopeBatch none;
    if (!reader.batch(none)) return std::unexpected(reader.error());
    return reader.memory() + reader.list_memory();
}

std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::string_view bytes, std::size_t& memory,
                                                                std::size_t memory_limit) {
    return decode_envelope_batch(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), memory,
        memory_limit);
}

}  // namespace vondrik
