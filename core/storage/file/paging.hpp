#pragma once

// Offset then limit over a list in stored order. Both are taken as unsigned counts: a negative
// offset skips everything, a negative limit (kNoLimit) keeps everything; an absent one does
// nothing. Collection listings pass kPageSize when the caller gave no limit.

#include "core/storage/file/list_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vondrik::file_store {

inline constexpr std::int64_t kPageSize = 100;

template <typename R>
std::vector<R> page(std::vector<R> records, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    if (offset) {
        const auto skip = std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset), records.size());
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(skip));
    }
    if (limit) {
        const auto keep = static_cast<std::uint64_t>(*limit);
        if (keep < records.size()) records.resize(static_cast<std::size_t>(keep));
    }
    return records;
}

// The same page over records handed one at a time in stored order: whether each lands on it.
class PageWindow {
public:
    PageWindow(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset)
        : skip_(offset ? static_cast<std::uint64_t>(*offset) : 0),
          keep_(limit ? static_cast<std::uint64_t>(*limit) : std::numeric_limits<std::uint64_t>::max()) {}

    // Whether the next record lands on the page; it is counted either way.
    bool lands() {
        const std::uint64_t at = seen_++;
        return at >= skip_ && at - skip_ < keep_;
    }

private:
    std::uint64_t skip_;
    std::uint64_t keep_;
    std::uint64_t seen_ = 0;
};

// Walks a collection file a record at a time, handing on_page(record) each record that matches
// and lands on the page; the others are dropped as soon as they are read. The whole file is read,
// so a damaged one fails as a whole read of it fails.
template <JsonRecordType R, class Match, class OnPage>
StorageResult<void> walk_page(const fs::path& path, Match&& match, std::optional<std::int64_t> limit,
                              std::optional<std::int64_t> offset, OnPage&& on_page) {
    PageWindow window(limit, offset);
    return walk_list_file<R>(path, [&](R& record) {
        if (match(std::as_const(record)) && window.lands()) on_page(record);
    });
}

// The records of the page, holding no other.
template <JsonRecordType R, class Match>
StorageResult<std::vector<R>> read_page(const fs::path& path, Match&& match, std::optional<std::int64_t> limit,
                                        std::optional<std::int64_t> offset) {
    std::vector<R> records;
    auto walked = walk_page<R>(path, match, limit, offset, [&](R& record) { records.push_back(std::move(record)); });
    if (!walked) return storage_failure(walked.error());
    return records;
}

}  // namespace vondrik::file_store
