#include "core/taps/summary_tap.hpp"

#include "core/domain/summary_merge.hpp"
#include "core/ingest/batch_memory.hpp"

#include <algorithm>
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

// The rows of unsettled writes kept allocated between groups: a group of batches of a few series.
constexpr std::size_t kKeptUnsettledRows = 1024;

// What the allocator adds to a block, and a std::map node's colour and links (as the ingest
// queue counts them).
constexpr std::size_t kTapBlockOverhead = 16;
constexpr std::size_t kTapMapNodeLinks = 4 * sizeof(void*);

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

MetricDirection stored_direction(const SummaryRow* stored, MetricDirection otherwise) {
    if (stored == nullptr || !stored->direction) return otherwise;
    return *stored->direction == kSummaryMaximize ? MetricDirection::Maximize : MetricDirection::Minimize;
}

// A new series starts from its first value, merged with what was stored before, if anything. A
// stored series keeps the direction it began with, whatever the config says now.
SummaryAccumulator start(double value, std::int64_t step, MetricDirection direction, const SummaryRow* stored) {
    SummaryAccumulator acc{value, value, value, value, step, stored_direction(stored, direction)};
    if (stored != nullptr) {
        if (stored->min_val) acc.min = *stored->min_val;
        if (stored->max_val) acc.max = *stored->max_val;
        // The tap writes a best with its step; storage keeps a NaN best (a series whose first value
        // was NaN, which no later value beats) as none, with its step.
        if (stored->best_step) {
            acc.best = stored->best.value_or(std::nan(""));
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

std::string_view direction_text(MetricDirection direction) {
    return direction == MetricDirection::Maximize ? kSummaryMaximize : kSummaryMinimize;
}

// A write refused for what it holds (a run gone, a name or number storage cannot keep) would be
// refused again: its series are not held for it.
bool worth_holding(const StorageError& e) {
    return e.kind() != StorageError::Kind::NotFound && e.kind() != StorageError::Kind::InvalidOperation &&
           e.kind() != StorageError::Kind::Json;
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

SummaryTap::SummaryTap(StorageHandle storage, std::size_t budget_bytes)
    : storage_(std::move(storage)), budget_bytes_(budget_bytes) {}

StorageResult<void> SummaryTap::on_batch(const ConvertedBatch& batch) {
    if (forget_pending_.load(std::memory_order_acquire)) apply_forgotten();
    ++batch_;
    touched_.clear();

    // First the stamps and the held series of every row, and the series the batch starts, so
    // that each run is read for at most once.
    const EnvelopeBatch& envelopes = batch.envelopes();
    envelope_stamps_.clear();
    batch_stamps_.clear();
    row_series_.clear();
    wanted_.clear();
    for (std::size_t e = 0; e < envelopes.size(); ++e) {
        const std::string& run_id = envelopes[e].run_id;
        Stamp stamp = envelopes[e].run_stamp;
        if (stamp) {
            batch_stamps_.insert_or_assign(run_id, *stamp);
        } else if (auto known = batch_stamps_.find(run_id); known != batch_stamps_.end()) {
            stamp = known->second;
        } else if (auto run = runs_.find(run_id); run != runs_.end()) {
            // Checked before its run was created, and stored into the run that stands now: its
            // rows continue that run's series.
            stamp = run->second.latest_stamp;
        }
        envelope_stamps_.push_back(stamp);
        for (const MetricRow& row : batch.metrics_of(e)) {
            auto it = accumulators_.find(SeriesRef{row.run_id, stamp, row.key, row.context});
            if (it != accumulators_.end()) {
                row_series_.push_back(&it->second);
            } else {
                row_series_.push_back(nullptr);
                wanted_.push_back(Wanted{row.run_id, stamp, row.key, row.context});
            }
        }
    }
    if (!wanted_.empty()) read_for_new_series();

    std::size_t r = 0;
    for (std::size_t e = 0; e < envelopes.size(); ++e) {
        const Stamp& stamp = envelope_stamps_[e];
        for (const MetricRow& row : batch.metrics_of(e)) {
            Series* series = row_series_[r++];
            if (series == nullptr) {
                auto it = accumulators_.find(SeriesRef{row.run_id, stamp, row.key, row.context});
                if (it == accumulators_.end()) {
                    it = start_series(row, stamp);
                } else {
                    update(it->second.acc, row.value, row.step);
                }
                series = &it->second;
            } else {
                update(series->acc, row.value, row.step);
            }
            touch(*series);
        }
    }
    for (const auto& [run_id, stamp] : batch_stamps_) {
        if (auto run = runs_.find(run_id); run != runs_.end()) run->second.latest_stamp = stamp;
    }
    new_directions_.clear();
    seed_index_.clear();
    seeds_.clear();

    std::vector<SummaryRow>& rows = rows_;
    rows.clear();
    rows.reserve(touched_.size());
    for (const Series* series : touched_) {
        const SeriesId& id = *series->id;
        const SummaryAccumulator& acc = series->acc;
        rows.push_back(SummaryRow{id.run_id, id.key, id.context, acc.last, acc.best, acc.best_step, acc.min, acc.max,
                                  std::nullopt, std::string(direction_text(acc.direction))});
    }

    if (rows.empty()) return {};
    RunChecks checks = batch.run_checks();
    unsettled_.emplace_back(unsettled_rows_.size(), checks);
    unsettled_rows_.insert(unsettled_rows_.end(), rows.begin(), rows.end());
    auto written = storage_->upsert_summary(rows, checks.empty() ? nullptr : &checks);
    // A write refused for storage's state is written again (write_again) before the settle.
    if (!written && !written.error().passes_later() && worth_holding(written.error())) write_failed_ = true;
    return written;
}

// Failed reads are not reported: a series whose direction could not be read goes by its key's
// name, and one whose stored summary could not be read starts afresh. A run under the id other
// than the one the batch was checked against lends nothing: the batch's summaries will not be
// stored.
void SummaryTap::read_for_new_series() {
    std::ranges::sort(wanted_);
    const auto [end, last] = std::ranges::unique(wanted_);
    wanted_.erase(end, last);

    std::vector<std::string_view> keys;
    std::vector<SeriesName> names;
    for (auto run_begin = wanted_.begin(); run_begin != wanted_.end();) {
        const std::string_view run_id = run_begin->run_id;
        const auto run_end = std::find_if(run_begin, wanted_.end(), [&](const Wanted& w) { return w.run_id != run_id; });
        auto found = runs_.find(run_id);
        if (found == runs_.end()) {
            // First seen (again): whatever is stored for it was not written by a series held here.
            const std::string id(run_id);
            auto stored = storage_->has_summary(id);
            found = runs_.emplace(id, RunState{}).first;
            found->second.fresh = stored && !*stored;
            count_run(found->first, found->second);
        }
        RunState& run = found->second;

        bool lends = false;
        for (auto stamp_begin = run_begin; stamp_begin != run_end;) {
            const Stamp stamp = stamp_begin->stamp;
            const auto stamp_end = std::find_if(stamp_begin, run_end, [&](const Wanted& w) { return w.stamp != stamp; });
            StampState* known = stamp_state(run, stamp);
            const bool first_sight = known == nullptr;
            if (first_sight || (known->lends && known->listed)) {
                keys.clear();
                for (auto w = stamp_begin; w != stamp_end; ++w) {
                    if (keys.empty() || keys.back() != w->key) keys.push_back(w->key);
                }
                auto read = storage_->get_run_directions(found->first, keys);
                const bool found_run = read && *read;
                if (first_sight) {
                    run.stamps.push_back(StampState{.stamp = stamp});
                    count_run(found->first, run);
                    known = &run.stamps.back();
                    known->lends = !(found_run && stamp && (*read)->stamp != *stamp);
                    known->listed = known->lends && found_run && (*read)->metric_directions.is_object();
                }
                if (known->listed && found_run && (*read)->metric_directions.is_object()) {
                    for (const auto& [name, value] : (*read)->metric_directions.items()) {
                        if (!value.is_string()) continue;
                        const auto key = std::ranges::lower_bound(keys, std::string_view(name));
                        if (key == keys.end() || *key != name) continue;
                        new_directions_.insert_or_assign(
                            std::tuple(run_begin->run_id, stamp, *key),
                            names_maximize(value.get_ref<const std::string&>()) ? MetricDirection::Maximize
                                                                                : MetricDirection::Minimize);
                    }
                }
            }
            lends = lends || known->lends;
            stamp_begin = stamp_end;
        }

        if (!run.fresh && lends) {
            names.clear();
            for (auto w = run_begin; w != run_end; ++w) names.push_back(SeriesName{w->key, w->context});
            if (auto stored = storage_->get_series_summaries(found->first, names)) {
                for (SummaryRow& row : *stored) {
                    if (row.run_id == run_id) seeds_.push_back(std::move(row));
                }
            }
        }
        run_begin = run_end;
    }
    // Indexed once every seed is in place: the index views their texts.
    for (const SummaryRow& seed : seeds_) {
        seed_index_.emplace(std::tuple(std::string_view(seed.run_id), std::string_view(seed.key),
                                       std::string_view(seed.context)),
                            &seed);
    }
}

MetricDirection SummaryTap::direction_of(std::string_view run_id, const Stamp& stamp, std::string_view key) const {
    auto listed = new_directions_.find(std::tuple(run_id, stamp, key));
    return listed != new_directions_.end() ? listed->second : infer_direction(key);
}

const SummaryRow* SummaryTap::seed_of(std::string_view run_id, std::string_view key, std::string_view context) const {
    auto stored = seed_index_.find(std::tuple(run_id, key, context));
    return stored == seed_index_.end() ? nullptr : stored->second;
}

SummaryTap::Accumulators::iterator SummaryTap::start_series(const MetricRow& row, const Stamp& stamp) {
    auto found = runs_.find(row.run_id);
    if (found == runs_.end()) found = runs_.emplace(row.run_id, RunState{}).first;  // not read for: never so
    RunState& run = found->second;
    StampState* known = stamp_state(run, stamp);
    if (known == nullptr) {
        run.stamps.push_back(StampState{.stamp = stamp});
        known = &run.stamps.back();
    }
    const SummaryRow* seed = known->lends && !run.fresh ? seed_of(row.run_id, row.key, row.context) : nullptr;
    auto it = accumulators_.emplace(SeriesId{row.run_id, stamp, row.key, row.context},
                                    Series{.acc = start(row.value, row.step, direction_of(row.run_id, stamp, row.key), seed)})
                  .first;
    Series& series = it->second;
    series.id = &it->first;
    series.bytes = kTapBlockOverhead + kTapMapNodeLinks + sizeof(Accumulators::value_type) +
                   text_memory(it->first.run_id) + text_memory(it->first.key) + text_memory(it->first.context);
    held_bytes_ += series.bytes;
    ++run.series;
    ++known->series;
    count_run(found->first, run);
    // The series of the run's first batches, checked before it existed: their summary may still
    // wait in the writer's group, unstored, so it is taken from here.
    if (stamp) {
        auto earlier = accumulators_.find(SeriesRef{row.run_id, std::nullopt, row.key, row.context});
        if (earlier != accumulators_.end()) {
            merge_earlier(series.acc, earlier->second.acc);
            // Kept while this batch still writes it.
            if (earlier->second.batch != batch_) drop(earlier);
        }
    }
    return it;
}

void SummaryTap::touch(Series& series) {
    if (series.batch == batch_) return;
    series.batch = batch_;
    if (series.older != nullptr || series.newer != nullptr || oldest_ == &series) unlink(series);
    link_newest(series);
    touched_.push_back(&series);
}

void SummaryTap::link_newest(Series& series) {
    series.older = newest_;
    series.newer = nullptr;
    if (newest_ != nullptr) newest_->newer = &series;
    newest_ = &series;
    if (oldest_ == nullptr) oldest_ = &series;
}

void SummaryTap::unlink(Series& series) {
    (series.older != nullptr ? series.older->newer : oldest_) = series.newer;
    (series.newer != nullptr ? series.newer->older : newest_) = series.older;
    series.older = nullptr;
    series.newer = nullptr;
}

SummaryTap::StampState* SummaryTap::stamp_state(RunState& run, const Stamp& stamp) {
    for (StampState& known : run.stamps) {
        if (known.stamp == stamp) return &known;
    }
    return nullptr;
}

void SummaryTap::count_run(const std::string& run_id, RunState& run) {
    held_bytes_ -= run.bytes;
    run.bytes = kTapBlockOverhead + kTapMapNodeLinks + sizeof(decltype(runs_)::value_type) + text_memory(run_id);
    if (run.stamps.capacity() > 0) run.bytes += kTapBlockOverhead + run.stamps.capacity() * sizeof(StampState);
    held_bytes_ += run.bytes;
}

void SummaryTap::drop(Accumulators::iterator it) {
    Series& series = it->second;
    unlink(series);
    held_bytes_ -= series.bytes;
    if (auto found = runs_.find(it->first.run_id); found != runs_.end()) {
        RunState& run = found->second;
        // Its stored summary is not held any more: new series of the run read theirs.
        run.fresh = false;
        --run.series;
        if (StampState* known = stamp_state(run, it->first.stamp); known != nullptr && --known->series == 0)
            run.stamps.erase(run.stamps.begin() + (known - run.stamps.data()));
        if (run.series == 0) {
            held_bytes_ -= run.bytes;
            runs_.erase(found);
        }
    }
    accumulators_.erase(it);
}

StorageResult<void> SummaryTap::write_again() {
    for (std::size_t call = 0; call < unsettled_.size(); ++call) {
        const auto& [begin, checks] = unsettled_[call];
        const std::size_t end = call + 1 < unsettled_.size() ? unsettled_[call + 1].first : unsettled_rows_.size();
        const auto rows = std::span(unsettled_rows_).subspan(begin, end - begin);
        // Each try checks afresh: what a run deleted since holds is dropped.
        RunChecks fresh{checks.expected, {}};
        if (auto done = storage_->upsert_summary(rows, fresh.empty() ? nullptr : &fresh); !done) return done;
    }
    return {};
}

void SummaryTap::settle(bool stored) {
    unsettled_.clear();
    unsettled_rows_.clear();
    // A group far past the usual leaves no lasting memory behind.
    if (unsettled_rows_.capacity() > kKeptUnsettledRows) std::vector<SummaryRow>().swap(unsettled_rows_);
    // The series written since the last settle are the newest ones. Those whose write was lost
    // are held until a later write of theirs is stored: read back, they would start from a
    // summary without the lost values.
    const bool failed = std::exchange(write_failed_, false);
    const bool lost = !stored || failed;
    for (Series* series = newest_; series != nullptr && series->batch > settled_batch_; series = series->older)
        series->unstored = lost;
    settled_batch_ = batch_;
    // Only now: a series written since the last settle() may not be stored yet, and would start
    // again from a summary behind its own.
    for (Series* series = oldest_; series != nullptr && held_bytes_ > budget_bytes_;) {
        Series* newer = series->newer;
        if (!series->unstored) drop(accumulators_.find(*series->id));
        series = newer;
    }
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

void SummaryTap::drop_all() {
    accumulators_.clear();
    runs_.clear();
    oldest_ = nullptr;
    newest_ = nullptr;
    held_bytes_ = 0;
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
        drop_all();
        return;
    }
    // Series are ordered by run id first, and no stamp, "" are the least stamp, key and context:
    // one range per run id, of every stamp. The run goes with its last series.
    for (const std::string& run_id : runs) {
        auto it = accumulators_.lower_bound(SeriesRef{run_id, std::nullopt, "", ""});
        while (it != accumulators_.end() && it->first.run_id == run_id) drop(it++);
        if (auto run = runs_.find(run_id); run != runs_.end()) {
            held_bytes_ -= run->second.bytes;
            runs_.erase(run);
        }
    }
}

}  // namespace vondrik
