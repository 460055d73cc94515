#pragma once

#include "core/storage/storage_error.hpp"

#include <string_view>

namespace vondrik::log {
class Span;
}

namespace vondrik {

// Logs WARN "storage failure" (fields error, context and operation) where a failure does not go
// through internal_error: a lookup answered with 403 or a bare 500, a count taken as 0. The
// answer stays what it was; the log says why.
void storage_warning(const StorageError& error, std::string_view context, std::string_view operation,
                     const log::Span* span = nullptr);

}  // namespace vondrik
