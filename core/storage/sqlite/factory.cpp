#include "core/storage/sqlite/sqlite_storage.hpp"

namespace vondrik {

StorageResult<StorageHandle> new_sqlite_storage(std::string_view database_url) {
    auto storage = SqliteStorage::open(database_url);
    if (!storage) return storage_failure(storage.error());
    return StorageHandle(std::move(*storage));
}

}  // namespace vondrik
