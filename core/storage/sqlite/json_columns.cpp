/*
 * Converts record members to and from compact JSON text for TEXT columns. Writers build a
 * bracketed, comma-separated list with write_list, handing each element to a json_writer function.
 * Readers go through read_list, which accepts only a whole document holding a single array. Each
 * public reader turns any failed parse into its empty form: the null JsonValue, an empty list, or
 * absent tags. Tags stay apart from the empty list because their writer stores "null" and
 * read_list rejects any text not opening with '['.
 */
#include "core/storage/sqlite/json_columns.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace vondrik::sqlite {

namespace {

// The caller's writer appends one element's text, and this adds only the brackets and separators:
// {1, 2} gives "[1,2]" and an empty vector gives "[]".
template <typename T, typename Write>
std::string write_list(const std::vector<T>& items, Write write) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write(out, items[i]);
    }
    out.push_back(']');
    return out;
}

// A whole document holding one array whose every element read(reader, element) accepts.
template <typename T, typename Read>
std::optional<std::vector<T>> read_list(std::string_view text, Read read) {
    JsonReader reader(text);
    // Checking for '[' before entering means a text such as "null", an object or a bare number
    // fails here, before any element is read.
    if (reader.peek() != '[' || !reader.enter()) return std::nullopt;
    std::vector<T> out;
    for (bool first = true;;) {
        bool has = false;
        if (!reader.next_element(first, has)) return std::nullopt;
        if (!has) break;
        // Each element starts value-initialized, so a reader that fills it partly and then fails
        // leaves nothing behind, because the whole list is dropped.
        T item{};
        if (!read(reader, item)) return std::nullopt;
        out.push_back(std::move(item));
    }
    if (!reader.close_array()) return std::nullopt;
    reader.leave();
    // Trailing content after the closing bracket, as in "[1] 2", makes the whole text unreadable
    // instead of returning the leading array.
    if (!reader.end_document()) return std::nullopt;
    return out;
}

}  // namespace

std::string json_column_text(const JsonValue& value) { return json_value_text(value); }

std::string json_column_text(const std::vector<std::string>& texts) {
    return write_list(texts, [](std::string& out, const std::string& t) { write_json_string(out, t); });
}

std::string json_column_text(const std::vector<double>& numbers) {
    return write_list(numbers, [](std::string& out, double v) { write_json_float(out, v); });
}

std::string json_column_text(const std::vector<std::int64_t>& integers) {
    return write_list(integers, [](std::string& out, std::int64_t v) { write_json_int(out, v); });
}

std::string tags_column_text(const std::optional<std::vector<std::string>>& tags) {
    // Paired with tags_column_value, which reads "null" back as absent since it is no array.
    return tags ? json_column_text(*tags) : std::string("null");
}

JsonValue json_column_value(std::string_view text) {
    auto value = read_json_value(text);
    // Unparsable text, including the empty string, reads as a default JsonValue instead of an
    // error.
    return value ? std::move(*value) : JsonValue();
}

std::optional<std::vector<std::string>> tags_column_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return read_list<std::string>(*text, [](JsonReader& r, std::string& out) { return r.read_string(out); });
}

std::vector<std::string> text_list_column_value(std::string_view text) {
    // Any element of the wrong type, such as a number in a text list, discards the whole list and
    // not just that element.
    return read_list<std::string>(text, [](JsonReader& r, std::string& out) { return r.read_string(out); })
        .value_or(std::vector<std::string>{});
}

std::vector<double> number_list_column_value(std::string_view text) {
    return read_list<double>(text, [](JsonReader& r, double& out) { return r.read_f64(out); })
        .value_or(std::vector<double>{});
}

std::vector<std::int64_t> integer_list_column_value(std::string_view text) {
    return read_list<std::int64_t>(text, [](JsonReader& r, std::int64_t& out) { return r.read_i64(out); })
        .value_or(std::vector<std::int64_t>{});
}

}  // namespace vondrik::sqlite
