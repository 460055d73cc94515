#pragma once

// The member names of a stored JSON object, read without building its tree.

#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

// The names of the top-level members of `text`, ascending by their bytes and each once: those of
// the tree read_json_value reads from it. None when the text is not a JSON object.
std::vector<std::string> json_object_keys(std::string_view text);

}  // namespace vondrik
