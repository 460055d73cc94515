#pragma once

// Records and record lists in files, through the core's JSON reader and writer. A record that
// could not be read back (a non-finite number in a required member, a JSON value nested past
// the reader's limit) is refused before anything is written.

#include "core/domain/record_json.hpp"
#include "core/storage/file/file_io.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vondrik::file_store {

// Json, naming the first member that would not read back; absent when the record is writable.
std::optional<StorageError> unwritable(const RunMeta& r);
std::optional<StorageError> unwritable(const MetricRow& r);
std::optional<StorageError> unwritable(const HistogramRow& r);
std::optional<StorageError> unwritable(const SummaryRow& r);
std::optional<StorageError> unwritable(const TextRow& r);
std::optional<StorageError> unwritable(const FigureRow& r);
std::optional<StorageError> unwritable(const TableRow& r);
std::optional<StorageError> unwritable(const MediaRow& r);
std::optional<StorageError> unwritable(const UserRow& r);
std::optional<StorageError> unwritable(const ApiToken& r);
std::optional<StorageError> unwritable(const ShareInfo& r);
std::optional<StorageError> unwritable(const ReportRow& r);
std::optional<StorageError> unwritable(const ExploreRow& r);
std::optional<StorageError> unwritable(const RunDashboardRow& r);

inline StorageError json_failure(const JsonError& e) { return StorageError::json(e.message); }

// One record per file; absent when the file does not exist.
template <JsonRecordType R>
StorageResult<std::optional<R>> read_record_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return storage_failure(bytes.error());
    if (!*bytes) return std::nullopt;
    auto record = read_json<R>(**bytes);
    if (!record) return storage_failure(json_failure(record.error()));
    return std::move(*record);
}

// The records of a whole list file's bytes.
template <JsonRecordType R>
StorageResult<std::vector<R>> parse_list(std::string_view bytes) {
    std::vector<R> records;
    // A compact record takes about a hundred bytes: reserving for that spares the copies of a
    // growing list, which dominate reading a long series.
    records.reserve(bytes.size() / 96);
    JsonReader reader(bytes);
    if (!JsonCodec<std::vector<R>>::read(reader, records) || !reader.end_document()) {
        return storage_failure(json_failure(reader.error()));
    }
    return records;
}

// An array of records per file; a missing file is an empty list.
template <JsonRecordType R>
StorageResult<std::vector<R>> read_list_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return storage_failure(bytes.error());
    if (!*bytes) return std::vector<R>{};
    return parse_list<R>(**bytes);
}

template <JsonRecordType R>
StorageResult<void> write_record_file(const fs::path& path, const R& record, FileMode mode = FileMode::Shared) {
    if (auto refused = unwritable(record)) return storage_failure(std::move(*refused));
    std::string out;
    write_json(out, record);
    return write_atomic(path, out, mode);
}

// The records are checked where they enter the list, so a stored list is written as it is.
template <JsonRecordType R>
StorageResult<void> write_list_file(const fs::path& path, const std::vector<R>& records,
                                    FileMode mode = FileMode::Shared) {
    std::string out;
    out.reserve(64 + records.size() * 96);
    write_json_list(out, records);
    return write_atomic(path, out, mode);
}

}  // namespace vondrik::file_store
