#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

// An explore's run_ids text as a list, or nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_run_id_list(std::string_view json_text);

}  // namespace vondrik
