#pragma once

// Binds C++ records to their JSON object form through a small field table per record.
//
//   template <> struct JsonRecord<LoginRequest> {
//       static constexpr std::string_view name = "LoginRequest";
//       static constexpr auto fields = std::to_array({
//           json_field<&LoginRequest::username>("username"),
//           json_field<&LoginRequest::password>("password"),
//       });
//   };
//
// Writing: every member in table order, absent optionals as null. Reading: unknown members are
// skipped, a repeated member fails, a missing required one fails at the closing brace, null reads
// as absent for an optional member, and the array form (all values in table order) is accepted.
// Member types: std::string, std::int64_t, std::uint64_t, std::uint32_t, bool, double,
// JsonValue, other bound records, std::vector and std::optional of any of these (an optional
// JsonValue reads null as absent). json_field<&R::member, &fn>("name") gives a member that
// takes fn() when absent, also from the end of the array form.
// The specialisation lives in namespace vondrik and must be visible wherever R is read or written.
// Failures say whether the text was malformed (JsonErrorKind::Syntax, HTTP 400) or well-formed
// but not fitting the record (JsonErrorKind::Data, HTTP 422).

#include "core/json/json_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vondrik {

template <class R>
struct JsonRecord;

template <class R>
concept JsonRecordType = requires {
    { JsonRecord<R>::name } -> std::convertible_to<std::string_view>;
    JsonRecord<R>::fields;
};

template <class R>
struct JsonField {
    std::string_view name;
    void (*write)(std::string& out, const R& record);
    bool (*read)(JsonReader& reader, R& record);
    void (*absent)(R& record);  // what an absent member leaves; null: the member is required
    bool array_may_omit;        // may be left off the end of the array form
};

template <class T>
struct JsonCodec;

namespace json_detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <class R>
bool read_record(JsonReader& reader, R& record);
template <class R>
void write_record(std::string& out, const R& record);

}  // namespace json_detail

// A member read and written by the rules of its type.
template <auto Member>
constexpr auto json_field(std::string_view name) {
    using R = typename json_detail::MemberOf<decltype(Member)>::Record;
    using T = typename json_detail::MemberOf<decltype(Member)>::Type;
    void (*absent)(R&) = nullptr;
    if constexpr (JsonCodec<T>::optional) absent = [](R& r) { r.*Member = T{}; };
    return JsonField<R>{
        name,
        [](std::string& out, const R& r) { JsonCodec<T>::write(out, r.*Member); },
        [](JsonReader& reader, R& r) { return JsonCodec<T>::read(reader, r.*Member); },
        absent,
        false,
    };
}

// A member that takes Default() when absent, also from the end of the array form.
template <auto Member, auto Default>
constexpr auto json_field(std::string_view name) {
    using R = typename json_detail::MemberOf<decltype(Member)>::Record;
    using T = typename json_detail::MemberOf<decltype(Member)>::Type;
    return JsonField<R>{
        name,
        [](std::string& out, const R& r) { JsonCodec<T>::write(out, r.*Member); },
        [](JsonReader& reader, R& r) { return JsonCodec<T>::read(reader, r.*Member); },
        [](R& r) { r.*Member = Default(); },
        true,
    };
}

// ---------------------------------------------------------------- codecs per member type

template <>
struct JsonCodec<std::string> {
    static constexpr bool optional = false;
    static void write(std::string& out, const std::string& v) { write_json_string(out, v); }
    static bool read(JsonReader& reader, std::string& v) { return reader.read_string(v); }
};

template <>
struct JsonCodec<std::int64_t> {
    static constexpr bool optional = false;
    static void write(std::string& out, std::int64_t v) { write_json_int(out, v); }
    static bool read(JsonReader& reader, std::int64_t& v) { return reader.read_i64(v); }
};

template <>
struct JsonCodec<std::uint64_t> {
    static constexpr bool optional = false;
    static void write(std::string& out, std::uint64_t v) { write_json_uint(out, v); }
    static bool read(JsonReader& reader, std::uint64_t& v) { return reader.read_u64(v); }
};

template <>
struct JsonCodec<std::uint32_t> {
    static constexpr bool optional = false;
    static void write(std::string& out, std::uint32_t v) { write_json_uint(out, v); }
    static bool read(JsonReader& reader, std::uint32_t& v) { return reader.read_u32(v); }
};

template <>
struct JsonCodec<bool> {
    static constexpr bool optional = false;
    static void write(std::string& out, bool v) { write_json_bool(out, v); }
    static bool read(JsonReader& reader, bool& v) { return reader.read_bool(v); }
};

template <>
struct JsonCodec<double> {
    static constexpr bool optional = false;
    static void write(std::string& out, double v) { write_json_float(out, v); }
    static bool read(JsonReader& reader, double& v) { return reader.read_f64(v); }
};

template <>
struct JsonCodec<JsonValue> {
    static constexpr bool optional = false;
    static void write(std::string& out, const JsonValue& v) { write_json_value(out, v); }
    static bool read(JsonReader& reader, JsonValue& v) { return reader.read_value(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    static constexpr bool optional = true;
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) {
            JsonCodec<T>::write(out, *v);
        } else {
            out.append("null", 4);
        }
    }
    static bool read(JsonReader& reader, std::optional<T>& v) {
        bool was_null = false;
        if (!reader.take_null(was_null)) return false;
        if (was_null) {
            v.reset();
            return true;
        }
        v.emplace();
        return JsonCodec<T>::read(reader, *v);
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static constexpr bool optional = false;
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            JsonCodec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
    static bool read(JsonReader& reader, std::vector<T>& v) {
        const int c = reader.peek();
        if (c < 0) return reader.fail_eof_value();
        if (c != '[') return reader.fail_invalid_type("a sequence");
        if (!reader.enter()) return false;
        v.clear();
        bool first = true;
        for (;;) {
            bool has = false;
            if (!reader.next_element(first, has)) return false;
            if (!has) break;
            v.emplace_back();
            if (!JsonCodec<T>::read(reader, v.back())) return false;
        }
        reader.bump();  // ']'
        reader.leave();
        return true;
    }
};

template <JsonRecordType R>
struct JsonCodec<R> {
    static constexpr bool optional = false;
    static void write(std::string& out, const R& v) { json_detail::write_record(out, v); }
    static bool read(JsonReader& reader, R& v) { return json_detail::read_record(reader, v); }
};

// ---------------------------------------------------------------- records

namespace json_detail {

template <class R>
constexpr std::size_t find_field(std::string_view key) {
    const auto& fields = JsonRecord<R>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view name = fields[i].name;
        if (name.size() != key.size()) continue;
        std::size_t k = 0;
        while (k < key.size() && name[k] == key[k]) ++k;
        if (k == key.size()) return i;
    }
    return fields.size();
}

// The text before each member's value, `{"name":` or `,"name":`, laid out once per record.
template <class R>
struct MemberPrefixes {
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<R>::fields)>>;
    static constexpr std::size_t size = [] {
        std::size_t total = 0;
        for (const auto& field : JsonRecord<R>::fields) total += field.name.size() + 4;
        return total;
    }();
    struct Table {
        std::array<char, size + 1> text{};
        std::array<std::size_t, count + 1> start{};
    };
    static constexpr Table table = [] {
        Table t;
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            t.start[i] = at;
            t.text[at++] = i == 0 ? '{' : ',';
            t.text[at++] = '"';
            for (const char c : JsonRecord<R>::fields[i].name) t.text[at++] = c;
            t.text[at++] = '"';
            t.text[at++] = ':';
        }
        t.start[count] = at;
        return t;
    }();
};

template <class R>
void write_record(std::string& out, const R& record) {
    using P = MemberPrefixes<R>;
    const auto& fields = JsonRecord<R>::fields;
    if constexpr (P::count == 0) out.push_back('{');
    for (std::size_t i = 0; i < P::count; ++i) {
        out.append(P::table.text.data() + P::table.start[i], P::table.start[i + 1] - P::table.start[i]);
        fields[i].write(out, record);
    }
    out.push_back('}');
}

template <class R>
bool read_record(JsonReader& reader, R& record) {
    const auto& fields = JsonRecord<R>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<R>::fields)>>;
    static_assert(n <= 64, "a record binds at most 64 members");
    const int c = reader.peek();
    if (c < 0) return reader.fail_eof_value();
    if (c == '{') {
        if (!reader.enter()) return false;
        std::uint64_t seen = 0;
        bool first = true;
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!reader.next_key(first, key, has)) return false;
            if (!has) break;
            const std::size_t i = find_field<R>(key);
            if (i < n) {
                if (seen & (std::uint64_t{1} << i)) return reader.fail_duplicate_field(fields[i].name);
                if (!reader.take_colon() || !fields[i].read(reader, record)) return false;
                seen |= std::uint64_t{1} << i;
            } else if (!reader.take_colon() || !reader.skip_value()) {
                return false;
            }
        }
        reader.bump();  // '}'
        reader.leave();
        for (std::size_t i = 0; i < n; ++i) {
            if (seen & (std::uint64_t{1} << i)) continue;
            if (!fields[i].absent) return reader.fail_missing_field(fields[i].name);
            fields[i].absent(record);
        }
        return true;
    }
    if (c == '[') {
        if (!reader.enter()) return false;
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
            bool has = false;
            if (!reader.next_element(first, has)) return false;
            if (has) {
                if (!fields[i].read(reader, record)) return false;
            } else if (fields[i].array_may_omit) {
                fields[i].absent(record);
            } else {
                return reader.fail_invalid_length(i, JsonRecord<R>::name, n);
            }
        }
        if (!reader.close_record_array(n, JsonRecord<R>::name)) return false;
        reader.leave();
        return true;
    }
    std::string expected = "struct ";
    expected += JsonRecord<R>::name;
    return reader.fail_invalid_type(expected);
}

}  // namespace json_detail

// ---------------------------------------------------------------- entry points

template <JsonRecordType R>
void write_json(std::string& out, const R& record) {
    json_detail::write_record(out, record);
}

template <JsonRecordType R>
void write_json_list(std::string& out, const std::vector<R>& records) {
    JsonCodec<std::vector<R>>::write(out, records);
}

// Exactly one document holding the record, whitespace around it allowed.
template <JsonRecordType R>
std::expected<R, JsonError> read_json(std::string_view text,
                                      JsonReader::ExtraElements extra = JsonReader::ExtraElements::Syntax) {
    JsonReader reader(text, extra);
    R record{};
    if (!json_detail::read_record(reader, record) || !reader.end_document()) {
        return std::unexpected(reader.take_error());
    }
    return record;
}

// One array of records; the first element that fails fails the whole list.
template <JsonRecordType R>
std::expected<std::vector<R>, JsonError> read_json_list(std::string_view text) {
    JsonReader reader(text);
    std::vector<R> records;
    if (!JsonCodec<std::vector<R>>::read(reader, records) || !reader.end_document()) {
        return std::unexpected(reader.take_error());
    }
    return records;
}

// The body of a JSON response: the record's or the list's JSON form and nothing after it.
template <JsonRecordType R>
std::string json_body(const R& record) {
    std::string out;
    out.reserve(128);
    write_json(out, record);
    return out;
}

template <JsonRecordType R>
std::string json_body(const std::vector<R>& records) {
    std::string out;
    out.reserve(128);
    write_json_list(out, records);
    return out;
}

}  // namespace vondrik
