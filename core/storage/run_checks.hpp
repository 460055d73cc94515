#pragma once

// Rows written only into the run they were checked against. The ingest route checks a batch
// against the runs its ids name and queues it; the run may be deleted, and its id taken by a new
// run, before the writer stores the batch. So the batch carries the stamps those runs had
// (RunMeta::stamp), and a backend compares them with the stored runs in one step with the write,
// under the lock or in the transaction a deletion also needs.

#include "core/storage/storage_error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vondrik {

// What the rows of one write were checked against: run id -> the stamp of its run then. Rows of
// a listed id are stored only while that run stands; rows of a run deleted since, or deleted and
// created again (by anyone), are dropped and the id is noted in `dropped`. Rows of ids not
// listed are stored as always, also where no run has the id.
struct RunChecks {
    std::map<std::string, std::int64_t, std::less<>> expected;
    std::set<std::string, std::less<>> dropped;  // filled by the backend

    bool empty() const { return expected.empty(); }
    // Whether the rows of `run_id` may be stored now that its run has `stamp` (none: no run);
    // notes the id as dropped when they may not.
    bool admits(std::string_view run_id, std::optional<std::int64_t> stamp) {
        const auto it = expected.find(run_id);
        if (it == expected.end() || stamp == it->second) return true;
        dropped.emplace(run_id);
        return false;
    }
};

// Checks the listed runs that `rows` name, each once, with `stamp_of(run_id)` answering the
// stored run's stamp (or none) or a failure. Call it under the write's own lock or transaction,
// then leave out the rows of the runs in `checks->dropped`.
template <typename Row, typename StampOf>
StorageResult<void> check_runs(std::span<const Row> rows, RunChecks* checks, StampOf&& stamp_of) {
    if (checks == nullptr || checks->empty()) return {};
    std::set<std::string_view> looked_up;
    for (const Row& row : rows) {
        if (!checks->expected.contains(row.run_id) || !looked_up.insert(row.run_id).second) continue;
        StorageResult<std::optional<std::int64_t>> current = stamp_of(row.run_id);
        if (!current) return storage_failure(std::move(current.error()));
        checks->admits(row.run_id, *current);
    }
    return {};
}

// Whether a row of `run_id` is left out of a write checked by `checks`.
inline bool dropped_by(const RunChecks* checks, std::string_view run_id) {
    return checks != nullptr && !checks->dropped.empty() && checks->dropped.contains(run_id);
}

}  // namespace vondrik
