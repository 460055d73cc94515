#pragma once

#include "core/storage/storage_error.hpp"
#include "server/http/response.hpp"

#include <string_view>

namespace vondrik::log {
class Span;
}

namespace vondrik {

// Logs ERROR "internal error" (fields error and context, the calling handler's name) and gives
// the bare 500 the handler answers:  co_return internal_error(run.error(), "query_metrics");
// With the request's span (req.span) the event carries the request's method and target.
http::Response internal_error(const StorageError& error, std::string_view context, const log::Span* span = nullptr);

}  // namespace vondrik
