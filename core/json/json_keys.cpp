#include "core/json/json_keys.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_text.hpp"

#include <algorithm>

namespace vondrik {

std::vector<std::string> json_object_keys(std::string_view text) {
    JsonReader reader(text);
    if (reader.peek() != '{' || !reader.enter()) return {};
    std::vector<std::string> keys;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!reader.next_key(first, key, has)) return {};
        if (!has) break;
        keys.emplace_back(key);
        if (!reader.take_colon() || !reader.skip_value()) return {};
    }
    reader.bump();
    reader.leave();
    if (!reader.end_document()) return {};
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
    if (reader.peek() != '{' || !reader.enter()) return nullptr;
    JsonValue member;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!reader.next_key(first, key, has)) return nullptr;
        if (!has) break;
        const bool wanted = key == name;
        if (!reader.take_colon()) return nullptr;
        if (wanted ? !reader.read_value(member) : !reader.skip_value()) return nullptr;
    }
    reader.bump();
    reader.leave();
    if (!reader.end_document()) return nullptr;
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
    if (reader.peek() != '{' || !reader.enter()) return nullptr;
    JsonValue part;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!reader.next_key(first, key, has)) return nullptr;
        if (!has) break;
        if (!reader.take_colon()) return nullptr;
        if (key != name) {
            if (!reader.skip_value()) return nullptr;
            continue;
        }
        if (reader.peek() != '{') {
            if (!reader.skip_value()) return nullptr;
            part = nullptr;
            continue;
        }
        if (!reader.enter()) return nullptr;
        part = JsonValue::object();
        bool first_inner = true;
        for (;;) {
            std::string_view inner;
            bool inner_has = false;
            if (!reader.next_key(first_inner, inner, inner_has)) return nullptr;
            if (!inner_has) break;
            if (!reader.take_colon()) return nullptr;
            if (!std::ranges::binary_search(wanted, inner)) {
                if (!reader.skip_value()) return nullptr;
                continue;
            }
            // The reader's scratch holds an unescaped name only until the next read.
            JsonValue& slot = part[std::string(inner)];
            if (!reader.read_value(slot)) return nullptr;
        }
        reader.bump();
        reader.leave();
    }
    reader.bump();
    reader.leave();
    if (!reader.end_document()) return nullptr;
    return part;
}

}  // namespace vondrik
