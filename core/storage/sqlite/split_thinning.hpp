#pragma once

// Thinning the series of one run on several connections at once. Ranking needs every index entry
// of a series, and one connection walks about ten million a second: a series of millions would
// hold a chart for a quarter of a second. Each series' step range is cut into pieces that pooled
// connections walk side by side, all on one snapshot, so ranks and kept points are exactly those
// of a single walk.

#include "core/storage/sqlite/connection_pool.hpp"
#include "core/storage/storage.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vondrik::sqlite {

struct ScanTuning {
    // Selections spanning fewer steps than this in all are walked on one connection.
    std::int64_t split_from = 100'000;
    // The most connections one selection is walked on.
    std::size_t max_parts = 4;
    // The smallest step range walked as one piece.
    std::int64_t min_piece_span = 4096;
};

// The thinned points of a selection naming a run, when the walk was split; empty when it was not
// worth it or could not be done now (workers busy, write lock held elsewhere): the caller then
// walks on its own. `conn` is the caller's pooled connection, outside any transaction.
std::optional<StorageResult<std::vector<MetricRow>>> thin_split(Connection& conn, const ConnectionPool& pool,
                                                                const MetricQuery& query, std::int64_t limit,
                                                                const ScanTuning& tuning);

}  // namespace vondrik::sqlite
