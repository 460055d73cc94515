#include "core/taps/summary_tap.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

namespace vondrik {

namespace {

// Lower-casing only ASCII is enough here: no other upper-case letter maps onto a letter
// sequence that could complete one of these words.
constexpr std::array<std::string_view, 13> kMaximizeWords = {
    "acc", "accuracy", "auc", "f1", "recall", "precision", "score", "iou", "ndcg", "miou", "ap", "dice", "mcc"};

constexpr std::size_t kMaxRunsToForget = 1024;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool better(MetricDirection direction, double candidate, double best) {
    return direction == MetricDirection::Maximize ? candidate > best : candidate < best;
}

// fmin/fmax: a NaN operand never wins.
void update(SummaryAccumulator& acc, double value, std::int64_t step) {
    acc.last = value;
    acc.min = std::fmin(acc.min, value);
    acc.max = std::fmax(acc.max, value);
    if (better(acc.direction, value, acc.best)) {
        acc.best = value;
        acc.best_step = step;
    }
}

// A new series starts from its first value, merged with what was stored before, if anything.
SummaryAccumulator start(double value, std::int64_t step, MetricDirection direction, const SummaryRow* stored) {
    SummaryAccumulator acc{value, value, value, value, step, direction};
    if (stored != nullptr) {
        if (stored->min_val) acc.min = *stored->min_val;
        if (stored->max_val) acc.max = *stored->max_val;
        if (stored->best && stored->best_step) {
            acc.best = *stored->best;
            acc.best_step = *stored->best_step;
        }
    }
    update(acc, value, step);
    return acc;
}

// Folds into `acc` the series state of values that came before all of its own.
void merge_earlier(SummaryAccumulator& acc, const SummaryAccumulator& earlier) {
    acc.min = std::fmin(acc.min, earlier.min);
    acc.max = std::fmax(acc.max, earlier.max);
    // As one value after the other would: a later best replaces an earlier one only if better.
    if (!better(acc.direction, acc.best, earlier.best)) {
        acc.best = earlier.best;
        acc.best_step = earlier.best_step;
    }
}

bool names_maximize(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return lower == "max" || lower == "maximize";
}

}  // namespace

MetricDirection infer_direction(std::string_view key) {
    const std::string lower = ascii_lower(key);
    for (std::string_view word : kMaximizeWords)
        if (lower.find(word) != std::string::npos) return MetricDirection::Maximize;
    return MetricDirection::Minimize;
}

SummaryTap::SummaryTap(StorageHandle storage) : storage_(std::move(storage)) {}

StorageResult<void> SummaryTap::on_batch(const ConvertedBatch& batch) {
    if (forget_pending_.load(std::memory_order_acquire)) apply_forgotten();
    touched_.clear();
    seen_.clear();

    const EnvelopeBatch& envelopes = batch.envelopes();
    for (std::size_t e = 0; e < envelopes.size(); ++e) {
        Stamp stamp = envelopes[e].run_stamp;
        if (stamp) {
            stamps_.insert_or_assign(envelopes[e].run_id, *stamp);
        } else if (auto known = stamps_.find(envelopes[e].run_id); known != stamps_.end()) {
            // Checked before its run was created, and stored into the run that stands now: its
            // rows continue that run's series.
            stamp = known->second;
        }
        for (const MetricRow& row : batch.metrics_of(e)) {
            auto it = accumulators_.find(SeriesRef{row.run_id, stamp, row.key, row.context});
            if (it == accumulators_.end()) {
                const MetricDirection direction = direction_for(RunKey(row.run_id, stamp), row.key);
                SeriesId id{row.run_id, stamp, row.key, row.context};
                auto stored = stored_.find(id);
                const SummaryRow* seed = stored == stored_.end() ? nullptr : &stored->second;
                SummaryAccumulator acc = start(row.value, row.step, direction, seed);
                if (seed != nullptr) stored_.erase(stored);
                // The series of the run's first batches, checked before it existed: their summary
                // may still wait in the writer's group, unstored, so it is taken from here.
                if (stamp) {
                    auto earlier = accumulators_.find(SeriesRef{row.run_id, std::nullopt, row.key, row.context});
                    if (earlier != accumulators_.end()) {
                        merge_earlier(acc, earlier->second);
                        // Kept while this batch still writes it.
                        if (!seen_.contains(&earlier->second)) accumulators_.erase(earlier);
                    }
                }
                it = accumulators_.emplace(std::move(id), acc).first;
            } else {
                update(it->second, row.value, row.step);
            }
            if (seen_.insert(&it->second).second) touched_.push_back(it);
        }
    }

    std::vector<SummaryRow>& rows = rows_;
    rows.clear();
    rows.reserve(touched_.size());
    for (const auto& it : touched_) {
        const SeriesId& id = it->first;
        const SummaryAccumulator& acc = it->second;
        rows.push_back(SummaryRow{id.run_id, id.key, id.context, acc.last, acc.best, acc.best_step, acc.min, acc.max,
                                  std::nullopt});
    }

    if (rows.empty()) return {};
    RunChecks checks = batch.run_checks();
    unsettled_.emplace_back(rows, checks);
    return storage_->upsert_summary(rows, checks.empty() ? nullptr : &checks);
}

StorageResult<void> SummaryTap::write_again() {
    for (auto& [rows, checks] : unsettled_) {
        // Each try checks afresh: what a run deleted since holds is dropped.
        RunChecks fresh{checks.expected, {}};
        if (auto done = storage_->upsert_summary(rows, fresh.empty() ? nullptr : &fresh); !done) return done;
    }
    return {};
}

void SummaryTap::forget_run(std::string run_id) {
    std::lock_guard lock(forget_mutex_);
    // While no batch comes, deletions pile up: past a bound, forgetting everything costs less
    // (live runs reload what is stored) than keeping every id.
    if (!forget_all_ && forget_runs_.size() < kMaxRunsToForget) {
        forget_runs_.push_back(std::move(run_id));
    } else {
        forget_all_ = true;
        forget_runs_.clear();
    }
    forget_pending_.store(true, std::memory_order_release);
}

void SummaryTap::forget_all_runs() {
    std::lock_guard lock(forget_mutex_);
    forget_all_ = true;
    forget_pending_.store(true, std::memory_order_release);
}

void SummaryTap::apply_forgotten() {
    std::vector<std::string> runs;
    bool all = false;
    {
        std::lock_guard lock(forget_mutex_);
        runs.swap(forget_runs_);
        all = std::exchange(forget_all_, false);
        forget_pending_.store(false, std::memory_order_relaxed);
    }
    if (all) {
        accumulators_.clear();
        stored_.clear();
        directions_.clear();
        stamps_.clear();
        return;
    }
    // Series are ordered by run id first, and no stamp, "" are the least stamp, key and context:
    // one range per run id, of every stamp.
    auto erase_run = [](auto& series, const std::string& run_id) {
        auto it = series.lower_bound(SeriesRef{run_id, std::nullopt, "", ""});
        while (it != series.end() && it->first.run_id == run_id) it = series.erase(it);
    };
    for (const std::string& run_id : runs) {
        erase_run(accumulators_, run_id);
        erase_run(stored_, run_id);
        auto it = directions_.lower_bound(RunKey(run_id, std::nullopt));
        while (it != directions_.end() && it->first.first == run_id) it = directions_.erase(it);
        stamps_.erase(run_id);
    }
}

MetricDirection SummaryTap::direction_for(const RunKey& run_key, const std::string& key) {
    if (auto run = directions_.find(run_key); run != directions_.end()) {
        auto listed = run->second.find(key);
        return listed != run->second.end() ? listed->second : infer_direction(key);
    }
    DirectionMap directions;
    load_run(run_key, directions);
    auto listed = directions.find(key);
    const MetricDirection direction = listed != directions.end() ? listed->second : infer_direction(key);
    directions_.insert_or_assign(run_key, std::move(directions));
    return direction;
}

// Failed reads are not reported: the run then goes by key names, and its series start afresh. A
// run under the id other than the one the batch was checked against lends nothing: the batch's
// summaries will not be stored.
void SummaryTap::load_run(const RunKey& run_key, DirectionMap& directions) {
    const auto& [run_id, stamp] = run_key;
    // Only the stamp and the one config member: configs may be large, and runs many.
    auto run = storage_->get_run_directions(run_id);
    if (run && *run && stamp && (*run)->stamp != *stamp) return;
    if (run && *run && (*run)->metric_directions.is_object()) {
        for (const auto& [name, value] : (*run)->metric_directions.items()) {
            if (!value.is_string()) continue;
            directions.insert_or_assign(name, names_maximize(value.get_ref<const std::string&>())
                                                  ? MetricDirection::Maximize
                                                  : MetricDirection::Minimize);
        }
    }
    const std::string ids[] = {run_id};
    if (auto summaries = storage_->get_summary(ids)) {
        for (SummaryRow& stored : *summaries) {
            if (stored.run_id != run_id) continue;
            SeriesId id{stored.run_id, stamp, stored.key, stored.context};
            stored_.insert_or_assign(std::move(id), std::move(stored));
        }
    }
}

}  // namespace vondrik
