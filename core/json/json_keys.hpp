#pragma once

// The member names of a stored JSON object, and one member's value, read without building its
// tree.

#include "core/json/json_value.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

// The names of the top-level members of `text`, ascending by their bytes and each once: those of
// the tree read_json_value reads from it. None when the text is not a JSON object.
std::vector<std::string> json_object_keys(std::string_view text);

// The member `name` of the object `text` as read_json_value's tree holds it (a repeated name: its
// last value); null when the text does not read, is not an object or has no such member. Only
// that member is built into a tree when the text is as our writer writes it (json_text_rewrites_as_is);
// any other text is read whole.
JsonValue json_object_member(std::string_view text, std::string_view name);

// json_object_member's answer cut to the members named in `wanted` when it is an object (maybe
// none of them), null when it is no object: of a large member only those are built.
JsonValue json_object_member_part(std::string_view text, std::string_view name,
                                  std::span<const std::string_view> wanted);

}  // namespace vondrik
