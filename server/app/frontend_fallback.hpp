#pragma once

#include "server/app/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vondrik {

// Serves the web front end for GET and HEAD on paths no route matches: the named file from the
// front-end directory, or its index.html for a path that names no readable file; 404 when the
// front end has no index.html or the path leads outside the directory.
boost::asio::awaitable<http::Response> frontend_fallback(const AppState& state, http::Request& req);

// The file the fallback reads for a request path: the front-end directory joined with the path
// (leading '/' removed, "index.html" when nothing is left), resolved textually; nullopt when the
// result is not the directory itself or below it. No ".." survives in the result.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view request_path);

// The media type of a file name by its extension (any case); "application/octet-stream" when
// unknown or absent.
std::string_view media_type_for(std::string_view file_name);

}  // namespace vondrik
