#include "core/storage/storage.hpp"

namespace vondrik {

StorageResult<StorageHandle> new_file_storage(const std::filesystem::path&) {
    return storage_failure(StorageError::invalid_operation("file storage is not available in this build"));
}

}  // namespace vondrik
