#pragma once

// Small pieces shared by the run endpoints.

#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/log_targets.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::routes {

// An optional text as log fields show it: None, or Some("text").
std::string optional_text_diagnostic(const std::optional<std::string>& text);

// "run_" and a random 64-bit number in lower-case hexadecimal.
std::string new_run_id();

// Splits at every comma, trims Unicode white space from each part and drops empty parts.
std::vector<std::string> split_comma_list(std::string_view text);

}  // namespace vondrik::routes
