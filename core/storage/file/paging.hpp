#pragma once

// Offset then limit over a list in stored order. Both are taken as unsigned counts: a negative
// offset skips everything, a negative limit (kNoLimit) keeps everything; an absent one does
// nothing. Collection listings pass kPageSize when the caller gave no limit.

#include <algorithm>
#include <cstdint>
#include <optional>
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

}  // namespace vondrik::file_store
