#pragma once

// The tap that keeps each metric series' last value, minimum, maximum and best value (with its
// step) and writes them as summary rows after every batch. What it holds is bounded: past its
// budget it drops the series written least recently, and a dropped series logged again starts
// from its stored summary, so the rows it writes are those it would write holding everything.

#include "core/storage/storage.hpp"
#include "core/taps/batch_tap.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vondrik {

enum class MetricDirection { Minimize, Maximize };

// Maximize when the lower-cased key contains a word of a score (acc, auc, f1, ap, ...).
MetricDirection infer_direction(std::string_view key);

// The state of one series; its direction is fixed when it is created.
struct SummaryAccumulator {
    double last = 0.0;
    double min = 0.0;
    double max = 0.0;
    double best = 0.0;
    std::int64_t best_step = 0;
    MetricDirection direction = MetricDirection::Minimize;

    bool operator==(const SummaryAccumulator&) const = default;
};

class SummaryTap final : public BatchTap {
public:
    // What the tap may hold unless told otherwise: enough for a small server.
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{128} << 20;

    // `budget_bytes` bounds what the tap holds between batches: its series and what it keeps of
    // their runs, as the allocator hands it out.
    explicit SummaryTap(StorageHandle storage, std::size_t budget_bytes = kDefaultBudgetBytes);

    // Updates the series of every metric row and stores, with a single upsert_summary call (none
    // for a batch without metric rows), one summary row per series the batch touched, holding
    // its state after the batch: what a row per metric row would leave stored, without a list as
    // long as the batch. The call carries the batch's run checks, so nothing is written for a run
    // deleted since. The updates stay in memory also when the call fails.
    StorageResult<void> on_batch(const ConvertedBatch& batch) override;

    // The upsert_summary calls since the last settle(), made again in order.
    StorageResult<void> write_again() override;
    // What was written is stored now (or given up): past the budget, the series written least
    // recently are dropped, as each of them is its stored summary. A series whose latest write
    // was not stored (`stored` false, or this tap's own call failed) is kept until one is.
    void settle(bool stored = true) override;

    // Forgets what the tap holds for a deleted run (its series and what it knew of the run), so a
    // run created again under the same id starts from nothing. Safe from any thread and never
    // waits for a batch: it takes effect before the next batch begins.
    void forget_run(std::string run_id);
    // The same for every run, when more runs went than are worth naming (a project's).
    void forget_all_runs();

    // What the tap holds now, as counted against its budget, and its series; the writer's thread.
    std::size_t held_bytes() const { return held_bytes_; }
    std::size_t held_series() const { return accumulators_.size(); }

private:
    // Series are told apart by the stamp of the run their batch was checked against too (none
    // when unchecked), so a run created again under a deleted run's id never continues the old
    // run's series, whenever its deletion is forgotten here. A run's batches without stamp and
    // with one still make one series: the first stamped series of a run takes over the one
    // without, and later rows without stamp join it.
    using Stamp = std::optional<std::int64_t>;
    struct SeriesId {
        std::string run_id;
        Stamp stamp;
        std::string key;
        std::string context;
    };
    struct SeriesRef {
        std::string_view run_id;
        Stamp stamp;
        std::string_view key;
        std::string_view context;
    };
    struct SeriesLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            using Tuple = std::tuple<std::string_view, const Stamp&, std::string_view, std::string_view>;
            return Tuple(a.run_id, a.stamp, a.key, a.context) < Tuple(b.run_id, b.stamp, b.key, b.context);
        }
    };
    // A held series: its state, its place in the order of writes and the bytes counted for it.
    struct Series {
        SummaryAccumulator acc;
        std::uint64_t batch = 0;  // the last batch that touched it
        Series* older = nullptr;
        Series* newer = nullptr;
        const SeriesId* id = nullptr;
        std::size_t bytes = 0;
        bool unstored = false;  // its latest write was lost: never dropped for the budget
    };
    using Accumulators = std::map<SeriesId, Series, SeriesLess>;

    // What the tap knows of a run as the batches of one stamp find it, read when its first
    // series starts.
    struct StampState {
        Stamp stamp;
        // The stored run is the one the batches were checked against (or they name none): it
        // lends its directions and summaries.
        bool lends = true;
        // Its config holds a "metric_directions" object: a new series' key is looked up there.
        bool listed = false;
        std::size_t series = 0;
    };
    // A run with held series.
    struct RunState {
        // The stamp the latest checked batch of the run carried: rows of the run without a stamp
        // (checked before the run existed) go into the same series.
        Stamp latest_stamp;
        // Every summary stored for the run is that of a series held here (nothing was stored when
        // it was first seen, and none of its series was dropped since): new series start bare,
        // without a read.
        bool fresh = false;
        std::size_t series = 0;
        std::vector<StampState> stamps;
        std::size_t bytes = 0;
    };

    // A series a batch starts, to be read for.
    struct Wanted {
        std::string_view run_id;
        Stamp stamp;
        std::string_view key;
        std::string_view context;
        auto operator<=>(const Wanted&) const = default;
    };

    // Reads what the batch's new series start from: each run's directions for their keys and,
    // unless the run is fresh, their stored summaries; one call of each per run at most.
    void read_for_new_series();
    MetricDirection direction_of(std::string_view run_id, const Stamp& stamp, std::string_view key) const;
    const SummaryRow* seed_of(std::string_view run_id, std::string_view key, std::string_view context) const;
    // Starts a series of the batch at hand (its run read for by read_for_new_series).
    Accumulators::iterator start_series(const MetricRow& row, const Stamp& stamp);
    void touch(Series& series);
    void link_newest(Series& series);
    void unlink(Series& series);
    // Drops one held series and what its run holds only for it.
    void drop(Accumulators::iterator it);
    // Counts the run's own bytes again, after its stamps changed.
    void count_run(const std::string& run_id, RunState& run);
    StampState* stamp_state(RunState& run, const Stamp& stamp);
    // Drops the state of the runs forgotten since the last batch.
    void apply_forgotten();
    void drop_all();

    StorageHandle storage_;
    std::size_t budget_bytes_;

    // Only the writer's thread, one batch after the other, touches what follows up to the
    // forgotten runs.
    Accumulators accumulators_;
    std::map<std::string, RunState, std::less<>> runs_;
    std::size_t held_bytes_ = 0;
    // The held series from the one written least recently to the latest.
    Series* oldest_ = nullptr;
    Series* newest_ = nullptr;
    std::uint64_t batch_ = 0;
    // The last batch settle() saw, and whether a write of the tap failed since.
    std::uint64_t settled_batch_ = 0;
    bool write_failed_ = false;

    // For the batch at hand, kept to reuse their memory: the stamp each envelope's rows go by,
    // the stamps its envelopes carried per run, each metric row's series when held already, the
    // series it starts, and what was read for them.
    std::vector<Stamp> envelope_stamps_;
    std::map<std::string_view, std::int64_t, std::less<>> batch_stamps_;
    std::vector<Series*> row_series_;
    std::vector<Wanted> wanted_;
    std::map<std::tuple<std::string_view, Stamp, std::string_view>, MetricDirection> new_directions_;
    std::vector<SummaryRow> seeds_;
    std::map<std::tuple<std::string_view, std::string_view, std::string_view>, const SummaryRow*> seed_index_;
    // The series the batch touched, in order of first touch, and its rows.
    std::vector<Series*> touched_;
    std::vector<SummaryRow> rows_;

    // Each upsert_summary call (rows and run checks) whose write is not known to be stored yet.
    // Their rows lie one call after the other in unsettled_rows_, each call's from its offset: kept
    // from group to group, so that storing a group allocates nothing for them.
    std::vector<std::pair<std::size_t, RunChecks>> unsettled_;
    std::vector<SummaryRow> unsettled_rows_;

    // Runs to forget, posted by other threads; the flag spares the writer a lock on every batch.
    std::atomic<bool> forget_pending_{false};
    std::mutex forget_mutex_;
    std::vector<std::string> forget_runs_;
    bool forget_all_ = false;
};

}  // namespace vondrik
