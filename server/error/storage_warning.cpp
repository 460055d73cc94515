/*
 * Logs a storage failure at WARN under kErrorLog, with the error text, the handler context and the
 * operation. It returns nothing, so the caller chooses the response.
 */
#include "server/error/storage_warning.hpp"

#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

namespace vondrik {

void storage_warning(const StorageError& error, std::string_view context, std::string_view operation,
                     const log::Span* span) {
    const std::string text = error.display();
    log::event(log::Level::Warn, kErrorLog, "storage failure",
               {{"error", log::display(text)}, {"context", context}, {"operation", operation}}, span);
}

}  // namespace vondrik
