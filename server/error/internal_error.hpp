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
// With the request's span (req.span) the event carries the request's method and target. A lock
// another connection held past the busy wait is no fault of the server's: it answers 503 with
// Retry-After instead, logged at WARN as "storage locked".
http::Response internal_error(const StorageError& error, std::string_view context, const log::Span* span = nullptr);

// The answer of a handler that logs a storage failure its own way: 503 with Retry-After for a
// lock held past the busy wait, the bare 500 for any other.
http::Response storage_error_answer(const StorageError& error);

// A write the storage refused for what the request holds (InvalidOperation, such as a name too
// long for the file store) answers 400 with {"error": <the storage's text>} and logs WARN
// "storage refused request"; every other failure is internal_error.
http::Response storage_failure_response(const StorageError& error, std::string_view context, const log::Span* span = nullptr);

// A read that failed for the storage's state rather than the request's (a lock, descriptors or
// memory running out, a read error) answers 503 with Retry-After and logs WARN "storage read
// failed"; every other failure is internal_error.
http::Response storage_read_failure(const StorageError& error, std::string_view context, const log::Span* span = nullptr);

}  // namespace vondrik
