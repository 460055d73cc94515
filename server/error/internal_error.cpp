#include "server/error/internal_error.hpp"

#include "core/log/logger.hpp"

namespace vondrik {

http::Response internal_error(const StorageError& error, std::string_view context, const log::Span* span) {
    const std::string text = error.display();
    log::event(log::Level::Error, "vondrik_server::error", "internal error",
               {{"error", log::display(text)}, {"context", context}}, span);
    return http::Response::empty(500);
}

}  // namespace vondrik
