// The id counter: "_seq.json" holds the last id issued to users, tables and media.

#include "core/json/json_reader.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/util/random.hpp"

#include <algorithm>
#include <limits>

namespace vondrik {

using namespace file_store;

namespace {

StorageResult<std::int64_t> next_in(const std::filesystem::path& path, std::int64_t floor) {
    auto bytes = read_file(path);
    if (!bytes) return storage_failure(bytes.error());
    std::int64_t last = 0;
    if (*bytes) {
        JsonReader reader(**bytes);
        if (!reader.read_i64(last) || !reader.end_document()) return storage_failure(json_failure(reader.error()));
    }
    last = std::max(last, floor);
    if (last == std::numeric_limits<std::int64_t>::max()) {
        return storage_failure(StorageError::invalid_operation("id counter exhausted"));
    }
    const std::int64_t id = last + 1;
    std::string out;
    write_json_int(out, id);
    if (auto written = write_atomic(path, out); !written) return storage_failure(written.error());
    return id;
}

}  // namespace

StorageResult<std::int64_t> FileStorage::next_id(std::int64_t floor) const {
    return next_in(root_ / kCounterFile, floor);
}

// Random, odd so never 0: nothing to keep, and never the same twice in practice.
StorageResult<std::int64_t> FileStorage::next_run_stamp() const {
    auto random = try_secure_random_u64();
    if (!random) return storage_failure(StorageError::io("no secure random number for a run stamp"));
    return static_cast<std::int64_t>((*random & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) | 1);
}

}  // namespace vondrik
