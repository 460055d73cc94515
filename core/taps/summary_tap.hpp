#pragma once

// The tap that keeps each metric series' last value, minimum, maximum and best value (with its
// step) and writes them as summary rows after every batch.

#include "core/storage/storage.hpp"
#include "core/taps/batch_tap.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <tuple>
#include <utility>
#include <unordered_set>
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
    explicit SummaryTap(StorageHandle storage);

    // Updates the series of every metric row and stores, with a single upsert_summary call (none
    // for a batch without metric rows), one summary row per series the batch touched, holding
    // its state after the batch: what a row per metric row would leave stored, without a list as
    // long as the batch. The call carries the batch's run checks, so nothing is written for a run
    // deleted since. The updates stay in memory also when the call fails.
    StorageResult<void> on_batch(const ConvertedBatch& batch) override;

    // The upsert_summary calls since the last settle(), made again in order.
    StorageResult<void> write_again() override;
    void settle() override { unsettled_.clear(); }

    // Forgets what the tap holds for a deleted run (its series, the summaries it read back and its
    // directions), so a run created again under the same id starts from nothing. Safe from any
    // thread and never waits for a batch: it takes effect before the next batch begins.
    void forget_run(std::string run_id);
    // The same for every run, when more runs went than are worth naming (a project's).
    void forget_all_runs();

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
    using DirectionMap = std::map<std::string, MetricDirection, std::less<>>;
    using Accumulators = std::map<SeriesId, SummaryAccumulator, SeriesLess>;
    using RunKey = std::pair<std::string, Stamp>;

    // The direction a new series of the run starts with. On the run's first sight reads its
    // "metric_directions" and its stored summaries, once for the tap's lifetime.
    MetricDirection direction_for(const RunKey& run, const std::string& key);
    void load_run(const RunKey& run, DirectionMap& directions);
    // Drops the state of the runs forgotten since the last batch.
    void apply_forgotten();

    StorageHandle storage_;

    // Only the writer's thread, one batch after the other, touches what follows up to the
    // forgotten runs.
    Accumulators accumulators_;
    // Summaries stored before this tap saw the run, waiting for the series' first new value.
    std::map<SeriesId, SummaryRow, SeriesLess> stored_;
    // The series the batch at hand touched, in order of first touch, and its rows; kept to reuse
    // their memory.
    std::vector<Accumulators::iterator> touched_;
    std::unordered_set<const SummaryAccumulator*> seen_;
    std::vector<SummaryRow> rows_;

    // Each upsert_summary call (rows and run checks) whose write is not known to be stored yet.
    std::vector<std::pair<std::vector<SummaryRow>, RunChecks>> unsettled_;

    std::map<RunKey, DirectionMap> directions_;
    // The stamp the latest checked batch of each run carried: rows of the run without a stamp
    // (checked before the run existed) go into the same series.
    std::map<std::string, std::int64_t, std::less<>> stamps_;

    // Runs to forget, posted by other threads; the flag spares the writer a lock on every batch.
    std::atomic<bool> forget_pending_{false};
    std::mutex forget_mutex_;
    std::vector<std::string> forget_runs_;
    bool forget_all_ = false;
};

}  // namespace vondrik
