#include "core/json/json_keys.hpp"

#include "core/json/json_reader.hpp"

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

}  // namespace vondrik
