/*
 * Opens a file-backed storage rooted at a data directory, creating that directory first, and wraps
 * it in the generic storage handle.
 */
#include "core/storage/file/file_storage.hpp"

namespace vondrik {

// The root and any missing parents exist before the storage object is built.
StorageResult<std::shared_ptr<FileStorage>> FileStorage::open(std::filesystem::path root) {
    if (auto made = file_store::make_directories(root); !made) return storage_failure(made.error());
    return std::shared_ptr<FileStorage>(new FileStorage(std::move(root)));
}

StorageResult<StorageHandle> new_file_storage(const std::filesystem::path& data_dir) {
    auto storage = FileStorage::open(data_dir);
    if (!storage) return storage_failure(storage.error());
    return StorageHandle(std::move(*storage));
}

}  // namespace vondrik
