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

}  // namespace vondrik
