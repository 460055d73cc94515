#pragma once

#include "core/storage/storage_error.hpp"
#include "server/http/response.hpp"

#include <string_view>

namespace vondrik {

// Logs ERROR "internal error" (fields error and context, the calling handler's name) and gives
// the bare 500 the handler answers:  co_return internal_error(run.error(), "query_metrics");
http::Response internal_error(const StorageError& error, std::string_view context);

}  // namespace vondrik
