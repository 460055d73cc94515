#pragma once

// Reading a file that holds one JSON array of records a record at a time: series files, and the
// collection files at the root of a data directory (users, tokens, shares, reports, explores,
// run dashboards). Only a piece of the file and one record are held while it is read, whatever
// the file's length; a lookup stops at its match.

#include "core/storage/file/record_files.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vondrik::file_store {

// The bytes a walk over a list file reads at a time; a row longer than that doubles the buffer
// until it fits, so a long row is parsed from its start only a few times.
inline constexpr std::size_t kListPiece = std::size_t{64} << 10;

// Reads an open list file's rows one at a time, each into the same `row`, handing it to
// visit(row) as it is read: only a piece of the file and one row are held, whatever its length.
// A visit that returns bool ends the walk when it returns false: the rest of the file is not
// read. A file that does not parse fails as parse_list fails on its whole bytes; the rows before
// the fault have been visited then.
template <JsonRecordType Row, class Visit>
StorageResult<void> walk_list(const OpenFile& file, Visit&& visit) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(file.stamp().size, 0));
    std::string buffer;
    std::size_t at = 0;    // the first byte of the buffer not taken yet
    std::size_t read = 0;  // the bytes of the file read into the buffer so far
    buffer.reserve(std::min(size, kListPiece));
    // Moves what is left to the front and reads up to a piece, the buffer holding no more than
    // a piece unless a row is longer (then twice what it holds of it); false at the file's end.
    const auto more = [&]() -> StorageResult<bool> {
        if (read >= size) return false;
        buffer.erase(0, at);
        at = 0;
        const std::size_t kept = buffer.size();
        const std::size_t want = std::min(kept < kListPiece ? kListPiece - kept : kept, size - read);
        std::optional<StorageError> failed;
        buffer.resize_and_overwrite(kept + want, [&](char* data, std::size_t) -> std::size_t {
            auto got = read_open_into(file, read, data + kept, want);
            if (got) return kept + *got;
            failed = std::move(got.error());
            return kept;
        });
        if (failed) return storage_failure(std::move(*failed));
        if (buffer.size() == kept) return false;  // shorter than stamped: what is there is judged
        read += buffer.size() - kept;
        return true;
    };
    // The whole file once more, for the very failure a whole read reports.
    const auto failure = [&]() -> StorageResult<void> {
        auto bytes = read_open(file);
        if (!bytes) return storage_failure(bytes.error());
        auto rows = parse_list<Row>(*bytes);
        if (!rows) return storage_failure(rows.error());
        return storage_failure(StorageError::json("list file could not be read row by row"));
    };
    bool began = false;
    bool first = true;
    bool ended = false;
    bool stopped = false;
    Row row;
    for (;;) {
        // Each step reads from where the last one stopped; one that runs out of bytes (or fails)
        // is tried again with more, until the file's end, where its failure stands.
        JsonReader reader(std::string_view(buffer).substr(at));
        if (ended) {  // only whitespace may follow the list
            if (!reader.end_document()) return failure();
            at = buffer.size();
            auto got = more();
            if (!got) return storage_failure(got.error());
            if (!*got) return {};
            continue;
        }
        const bool took = [&] {
            int c = reader.peek();
            if (c < 0) return false;
            if (!began) {
                if (c != '[' || !reader.enter()) return false;
                began = true;
                return true;
            }
            if (c == ']') {
                reader.bump();
                ended = true;
                return true;
            }
            if (!first) {
                if (c != ',') return false;
                reader.bump();
                c = reader.peek();
                if (c < 0 || c == ']') return false;
            }
            if (!JsonCodec<Row>::read(reader, row)) return false;
            first = false;
            if constexpr (std::is_same_v<std::invoke_result_t<Visit&, Row&>, bool>) {
                if (!visit(row)) stopped = true;
            } else {
                visit(row);
            }
            return true;
        }();
        if (stopped) return {};
        if (took) {
            at += reader.offset();
            continue;
        }
        auto got = more();
        if (!got) return storage_failure(got.error());
        if (!*got) return failure();
    }
}

// walk_list over the file at path; a missing file holds no rows.
template <JsonRecordType Row, class Visit>
StorageResult<void> walk_list_file(const fs::path& path, Visit&& visit) {
    auto opened = open_file(path);
    if (!opened) return storage_failure(opened.error());
    if (!*opened) return {};
    return walk_list<Row>(**opened, std::forward<Visit>(visit));
}

// The first row of the file that matches, read no further; absent when none does (the whole
// file read then, so a damaged one fails).
template <JsonRecordType Row, class Match>
StorageResult<std::optional<Row>> find_in_list_file(const fs::path& path, Match&& match) {
    std::optional<Row> found;
    auto walked = walk_list_file<Row>(path, [&](Row& row) {
        if (!match(std::as_const(row))) return true;
        found = std::move(row);
        return false;
    });
    if (!walked) return storage_failure(walked.error());
    return found;
}

// How many rows of the file match.
template <JsonRecordType Row, class Match>
StorageResult<std::int64_t> count_in_list_file(const fs::path& path, Match&& match) {
    std::int64_t count = 0;
    auto walked = walk_list_file<Row>(path, [&](const Row& row) {
        if (match(row)) ++count;
    });
    if (!walked) return storage_failure(walked.error());
    return count;
}

}  // namespace vondrik::file_store
