#pragma once

// What every way of thinning a run's series shares: the ranks a series keeps, and reading the
// kept points by rowid.

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/storage.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vondrik::sqlite {

// The ranks (1-based, ascending) a series of n points keeps under the limit: every point when
// n <= limit; else ranks 1, 1+s, 1+2s, ... with s = ceil(n / limit), and always the last; a
// limit of 0 keeps only the last.
template <typename Keep>
void kept_ranks(std::int64_t n, std::int64_t limit, Keep keep) {
    if (n <= limit) {
        for (std::int64_t r = 1; r <= n; ++r) keep(r);
        return;
    }
    if (limit > 0) {
        const std::int64_t stride = (n - 1) / limit + 1;  // ceil(n / limit) without overflow
        for (std::int64_t r = 1; r < n; r += stride) keep(r);
    }
    keep(n);
}

// Appends the points of `rowids`, in that order, to `rows`. Run it inside a read transaction:
// one snapshot, and no lock round trip per point.
StorageResult<void> read_points(Connection& conn, std::span<const std::int64_t> rowids, std::vector<MetricRow>& rows);

// Orders the kept points of every series (each already in step order, series after series) by
// step; equal steps of different series keep their order.
void order_by_step(std::vector<MetricRow>& rows);

}  // namespace vondrik::sqlite
