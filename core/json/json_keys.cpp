#include "core/json/json_keys.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_text.hpp"

#include <algorithm>

namespace vondrik {

namespace {

// Walks the members of the object the reader stands at: `member(name)` reads or skips each value,
// the name valid until it reads. False when the text there is no such object.
template <class Member>
bool walk_members(JsonReader& reader, Member&& member) {
    if (reader.peek() != '{' || !reader.enter()) return false;
    bool first = true;
    for (;;) {
        std::string_view name;
        bool has = false;
        if (!reader.next_key(first, name, has)) return false;
        if (!has) break;
        if (!reader.take_colon() || !member(name)) return false;
    }
    reader.bump();
    reader.leave();
    return true;
}

}  // namespace

std::vector<std::string> json_object_keys(std::string_view text) {
    JsonReader reader(text);
    std::vector<std::string> keys;
    const bool read = walk_members(reader, [&](std::string_view key) {
        keys.emplace_back(key);
        return reader.skip_value();
    });
    if (!read || !reader.end_document()) return {};
    // A repeated name is one member of the tree.
    std::ranges::sort(keys);
    const auto [end, last] = std::ranges::unique(keys);
    keys.erase(end, last);
    keys.shrink_to_fit();
    return keys;
}

JsonValue json_object_member(std::string_view text, std::string_view name) {
    // The quick pass below does not check strings it skips as a tree's read would.
    if (!json_text_rewrites_as_is(text)) {
        auto whole = read_json_value(text);
        if (!whole || !whole->is_object()) return nullptr;
        auto it = whole->find(name);
        return it != whole->end() ? std::move(*it) : JsonValue();
    }
    JsonReader reader(text);
    JsonValue member;
    const bool read = walk_members(reader, [&](std::string_view key) {
        return key == name ? reader.read_value(member) : reader.skip_value();
    });
    if (!read || !reader.end_document()) return nullptr;
    return member;
}

namespace {

JsonValue cut_member_to(const JsonValue& member, const std::vector<std::string_view>& wanted) {
    if (!member.is_object()) return nullptr;
    JsonValue part = JsonValue::object();
    for (std::string_view name : wanted) {
        if (auto it = member.find(name); it != member.end()) part[std::string(name)] = *it;
    }
    return part;
}

}  // namespace

JsonValue json_object_member_part(std::string_view text, std::string_view name,
                                  std::span<const std::string_view> wanted_names) {
    std::vector<std::string_view> wanted(wanted_names.begin(), wanted_names.end());
    std::ranges::sort(wanted);
    const auto [end, last] = std::ranges::unique(wanted);
    wanted.erase(end, last);
    if (!json_text_rewrites_as_is(text)) return cut_member_to(json_object_member(text, name), wanted);
    JsonReader reader(text);
    JsonValue part;
    const bool read = walk_members(reader, [&](std::string_view key) {
        if (key != name) return reader.skip_value();
        if (reader.peek() != '{') {
            part = nullptr;
            return reader.skip_value();
        }
        part = JsonValue::object();
        return walk_members(reader, [&](std::string_view inner) {
            if (!std::ranges::binary_search(wanted, inner)) return reader.skip_value();
            // The reader's scratch holds an unescaped name only until the next read.
            return reader.read_value(part[std::string(inner)]);
        });
    });
    if (!read || !reader.end_document()) return nullptr;
    return part;
}

}  // namespace vondrik
