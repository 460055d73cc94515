// The one numeric counter of users, tables and media: "_seq.json" holds the last id issued.

#include "core/json/json_reader.hpp"
#include "core/storage/file/file_storage.hpp"

#include <algorithm>
#include <limits>

namespace vondrik {

using namespace file_store;

// Issues one more than the larger of the stored last id and floor, then stores that id as the new
// last; when read_file yields no bytes, the last id counts as 0.
StorageResult<std::int64_t> FileStorage::next_id(std::int64_t floor) const {
    const auto path = root_ / kCounterFile;
    auto bytes = read_file(path);
    if (!bytes) return storage_failure(bytes.error());
    std::int64_t last = 0;
    if (*bytes) {
        JsonReader reader(**bytes);
        if (!reader.read_i64(last) || !reader.end_document()) return storage_failure(json_failure(reader.error()));
    }
    // Stored 41 with floor 100 issues 101; with floor 10 it issues 42.
    last = std::max(last, floor);
    // Checked before adding, so last + 1 cannot overflow.
    if (last == std::numeric_limits<std::int64_t>::max()) {
        return storage_failure(StorageError::invalid_operation("id counter exhausted"));
    }
    const std::int64_t id = last + 1;
    std::string out;
    write_json_int(out, id);
    // If this write fails, no id is returned.
    if (auto written = write_atomic(path, out); !written) return storage_failure(written.error());
    return id;
}

}  // namespace vondrik
