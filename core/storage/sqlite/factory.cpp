#include "core/storage/storage.hpp"

namespace vondrik {

StorageResult<StorageHandle> new_sqlite_storage(std::string_view) {
    return storage_failure(StorageError::invalid_operation("sqlite storage is not available in this build"));
}

}  // namespace vondrik
