/*
 * Maps StorageError values to HTTP responses and logs them under kErrorLog. A busy lock answers
 * 503 with Retry-After, a refused write 400 with a JSON body, and a read failure caused by the
 * storage's state 503; anything else falls to internal_error and a bare 500. The other functions
 * call internal_error as their fallback.
 */
#include "server/error/internal_error.hpp"

#include "core/json/json_writer.hpp"
#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

namespace vondrik {

namespace {

// Another connection held the lock past the busy wait: the request may pass once it is free.
http::Response storage_locked(const StorageError& error, std::string_view context, const log::Span* span) {
    const std::string text = error.display();
    log::event(log::Level::Warn, kErrorLog, "storage locked",
               {{"error", log::display(text)}, {"context", context}}, span);
    return http::Response::retry_later();
}

}  // namespace

http::Response storage_error_answer(const StorageError& error) {
    // Logs nothing; the caller does its own logging.
    return error.is_busy() ? http::Response::retry_later() : http::Response::empty(500);
}

http::Response internal_error(const StorageError& error, std::string_view context, const log::Span* span) {
    // Busy is checked first, so a held lock is logged at WARN, never at ERROR.
    if (error.is_busy()) return storage_locked(error, context, span);
    const std::string text = error.display();
    log::event(log::Level::Error, kErrorLog, "internal error",
               {{"error", log::display(text)}, {"context", context}}, span);
    return http::Response::empty(500);
}

http::Response storage_failure_response(const StorageError& error, std::string_view context, const log::Span* span) {
    // Only InvalidOperation answers 400.
    if (error.kind() != StorageError::Kind::InvalidOperation) return internal_error(error, context, span);
    const std::string text = error.display();
    log::event(log::Level::Warn, kErrorLog, "storage refused request",
               {{"error", log::display(text)}, {"context", context}}, span);
    // The body uses message(), while the log uses display(). A message abc gives the body
    // {"error":"abc"}.
    std::string body = "{\"error\":";
    write_json_string(body, error.message());
    body.push_back('}');
    return http::Response::json(400, std::move(body));
}

http::Response storage_read_failure(const StorageError& error, std::string_view context, const log::Span* span) {
    // passes_later() or an Io failure gives 503. The rest go to internal_error, which still
    // answers 503 for a busy lock.
    if (!error.passes_later() && error.kind() != StorageError::Kind::Io) return internal_error(error, context, span);
    const std::string text = error.display();
    log::event(log::Level::Warn, kErrorLog, "storage read failed",
               {{"error", log::display(text)}, {"context", context}}, span);
    return http::Response::retry_later();
}

}  // namespace vondrik
