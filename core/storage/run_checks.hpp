#pragma once

// Rows written only into the run they were checked against. The ingest route checks a batch
// against the runs its ids name and queues it; the run may be deleted, and its id taken by a new
// run, before the writer stores the batch. So the batch carries the stamps those runs had
// (RunMeta::stamp), and a backend compares them with the stored runs in one step with the write,
// under the lock or in the transaction a deletion also needs. An id that named no run at the
// check carries who checked it instead: a run created under it since takes its rows only if that
// user may write it.

#include "core/storage/storage_error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

// A user as a check of ingest rights knew them: who may add to a run is its owner or an
// administrator.
struct RunWriter {
    std::int64_t user_id = 0;
    bool admin = false;

    bool may_write(std::optional<std::int64_t> owner_id) const { return admin || owner_id == user_id; }
    bool operator==(const RunWriter&) const = default;
};

// What the rows of one write were checked against: run id -> the stamp of its run then, or, for
// an id that named no run, who checked it. Rows of a stamped id are stored only while that run
// stands; rows of a run deleted since, or deleted and created again (by anyone), are dropped and
// the id is noted in `dropped`. Rows of an id checked without run are stored while it names no
// run (where the backend keeps such rows) or a run their checker may write, and dropped
// otherwise. Rows of ids not listed are stored as always, also where no run has the id.
struct RunChecks {
    struct Expected {
        std::optional<std::int64_t> stamp;  // none: no run at the check
        RunWriter checker;                  // for an id without run
        bool operator==(const Expected&) const = default;
    };
    // What a backend knows of the run an id names now.
    struct Current {
        std::int64_t stamp = 0;
        std::optional<std::int64_t> owner_id;
        // No run, but a deletion holds the id: rows stored now would be erased by it or outlive
        // it into the id's next run, so no checked row is.
        bool held = false;
    };

    std::map<std::string, Expected, std::less<>> expected;
    std::set<std::string, std::less<>> dropped;  // filled by the backend
    // Filled by the backend when the write fails: the positions, in the rows it was given, of
    // those it did not store, ascending (SQLite stores all or none; the file store refuses the
    // rows of a run it does not have and those it cannot write). The others were stored.
    std::vector<std::size_t> refused;

    bool empty() const { return expected.empty(); }
    // Whether the rows of `run_id` may be stored now that its id names `current` (none: no run);
    // notes the id as dropped when they may not.
    bool admits(std::string_view run_id, const std::optional<Current>& current) {
        const auto it = expected.find(run_id);
        if (it == expected.end()) return true;
        const Expected& checked = it->second;
        const bool held = current && current->held;
        const bool stands = !held && (checked.stamp ? current && current->stamp == *checked.stamp
                                                    : !current || checked.checker.may_write(current->owner_id));
        if (!stands) dropped.emplace(run_id);
        return stands;
    }
};

// Checks the listed runs that `rows` name, each once, with `run_of(run_id)` answering what the
// backend holds under the id now (a RunChecks::Current, or none) or a failure. Call it under the
// write's own lock or transaction, then leave out the rows of the runs in `checks->dropped`.
template <typename Row, typename RunOf>
StorageResult<void> check_runs(std::span<const Row> rows, RunChecks* checks, RunOf&& run_of) {
    if (checks == nullptr || checks->empty()) return {};
    std::set<std::string_view> looked_up;
    for (const Row& row : rows) {
        if (!checks->expected.contains(row.run_id) || !looked_up.insert(row.run_id).second) continue;
        StorageResult<std::optional<RunChecks::Current>> current = run_of(row.run_id);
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
