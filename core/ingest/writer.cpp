#include "core/ingest/writer.hpp"

#include "core/log/logger.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace vondrik {

IngestionWriter::IngestionWriter(StorageHandle storage, TapList taps)
    : storage_(std::move(storage)), taps_(std::move(taps)) {}

namespace {

// Between two tries of a store refused for a lock or a disk that cannot write: short at first,
// as most locks are, and never long, as every try of a lock already waits out the busy timeout
// itself.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

// A failure that is storage's state, not the batch's: the batch stays with the writer.
template <typename T>
const StorageError* held_failure(const StorageResult<T>& result) {
    return !result && result.error().passes_later() ? &result.error() : nullptr;
}

bool held(const std::optional<StorageError>& failure) { return failure && failure->passes_later(); }

}  // namespace

bool IngestionWriter::given_up(std::chrono::milliseconds pause) const {
    if (progress_ != nullptr) return progress_->wait_receiver_closed(pause);
    std::this_thread::sleep_for(pause);
    return false;
}

template <typename Call>
auto IngestionWriter::until_unlocked(Call&& call, RunChecks* checks, bool space_ends) -> decltype(call()) {
    const std::set<std::string, std::less<>> dropped = checks ? checks->dropped : std::set<std::string, std::less<>>{};
    // Once nobody waits for the batches, storage is not tried again for the rest of them.
    if (locked_ && given_up(std::chrono::milliseconds::zero())) return storage_failure(*locked_);
    for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        const auto began = std::chrono::steady_clock::now();
        auto result = call();
        const StorageError* failure = held_failure(result);
        // The batch is set aside: a smaller write may pass now.
        if (failure && space_ends && failure->is_no_space()) return result;
        if (failure == nullptr) {
            // Storage answered for the call, not for itself: it takes writes again.
            if (locked_) {
                if (progress_) progress_->consumer_held(false);
                log::info(kIngestLogTarget, locked_->is_busy() ? "storage lock free again, the writer goes on"
                                                               : "storage writes again, the writer goes on");
                locked_.reset();
            }
            return result;
        }
        if (!locked_) {
            // Held since the try began; told before it is logged, so that whoever reads the log
            // finds the queue told already.
            if (progress_) progress_->consumer_held(true, std::chrono::steady_clock::now() - began);
            const std::string e = failure->diagnostic();
            log::warn(kIngestLogTarget,
                      failure->is_busy() ? "storage locked by another connection, the writer tries again until it is free"
                                         : "storage cannot write, the writer tries again until it can",
                      {{"e", log::display(e)}});
        }
        locked_ = *failure;
        // A lock's try sleeps through the busy wait; a failing disk's works, so it waits at least
        // as long as it worked: a writer held by a full disk never spins.
        auto wait = pause;
        if (!failure->is_busy())
            wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
        if (given_up(wait)) return result;
        if (checks) {
            checks->dropped = dropped;
            checks->refused.clear();
        }
    }
}

IngestionWriter::Outcome IngestionWriter::store(const ConvertedBatch& batch, const WriteSession* group,
                                                bool metrics_stored, bool space_ends) {
    Outcome outcome;
    RunChecks checks = batch.run_checks();
    // Also unchecked: a failed store names the rows it did not take.
    RunChecks* checked = &checks;
    auto done = [&] {
        outcome.dropped = std::move(checks.dropped);
        return std::move(outcome);
    };
    // Inside a group a failure ends it, and the batch is stored again alone.
    auto call = [&](auto&& insert) -> StorageResult<void> {
        if (group) return insert();
        return until_unlocked(insert, checked, space_ends);
    };
    if (const auto& metrics = batch.metrics(); !metrics.empty() && !metrics_stored) {
        if (auto stored = call([&] { return storage_->insert_metrics(metrics, checked); }); !stored) {
            outcome.metrics = std::move(stored.error());
            outcome.refused = std::move(checks.refused);
        }
        checks.refused.clear();
        // The histograms would be stored outside the ended group, and again with the batch; or,
        // set aside, with the metrics.
        if (outcome.metrics && ((group && !group->group_intact()) || (space_ends && outcome.metrics->is_no_space())))
            return done();
    }
    if (const auto& histograms = batch.histograms(); !histograms.empty()) {
        if (auto stored = call([&] { return storage_->insert_histograms(histograms, checked); }); !stored)
            outcome.histograms = std::move(stored.error());
    }
    return done();
}

namespace {

// Rows the storage refuses for what they hold (a name too long for the file store) are the
// client's fault, not the server's: a warning, naming what was refused.
log::Level failure_level(const StorageError& e) {
    return e.kind() == StorageError::Kind::InvalidOperation ? log::Level::Warn : log::Level::Error;
}

}  // namespace

bool IngestionWriter::finish(ConvertedBatch& batch, const Outcome& outcome) {
    if (outcome.aside) return false;
    if (outcome.metrics) {
        const std::string e = outcome.metrics->diagnostic();
        log::event(failure_level(*outcome.metrics), kIngestLogTarget, "insert_metrics failed",
                   {{"e", log::display(e)}, {"count", batch.metrics().size()}});
    } else {
        std::size_t stored = batch.metrics().size();
        for (const std::string& run_id : outcome.dropped)
            stored -= static_cast<std::size_t>(std::ranges::count_if(
                batch.metrics(), [&](const auto& row) { return row.run_id == run_id; }));
        total_ += stored;
    }
    if (outcome.histograms) {
        const std::string e = outcome.histograms->diagnostic();
        log::event(failure_level(*outcome.histograms), kIngestLogTarget, "insert_histograms failed",
                   {{"e", log::display(e)}, {"count", batch.histograms().size()}});
    }
    for (const std::string& run_id : outcome.dropped) {
        const auto of_run = [&](const auto& row) { return row.run_id == run_id; };
        const auto count = static_cast<std::uint64_t>(std::ranges::count_if(batch.metrics(), of_run) +
                                                      std::ranges::count_if(batch.histograms(), of_run));
        log::warn(kIngestLogTarget, "rows dropped: their run was deleted after the batch was checked",
                  {{"run_id", run_id}, {"count", count}});
    }
    // Given up while storage could not take them: rows that were not stored reach no tap, whose
    // own writes would only wait for the same storage.
    if (held(outcome.metrics) || held(outcome.histograms)) return false;
    // Rows storage did not take reach no tap either: no summary counts them.
    if (outcome.metrics) batch.drop_metrics(outcome.refused);
    batch.drop_runs(outcome.dropped);
    bool tap_held = false;
    for (const auto& tap : taps_) {
        if (auto done = tap->on_batch(batch); !done) {
            if (done.error().passes_later()) {
                tap_held = true;
                continue;
            }
            const std::string e = done.error().diagnostic();
            log::warn(kIngestLogTarget, "tap processing failed", {{"e", log::display(e)}});
        }
    }
    return tap_held;
}

bool IngestionWriter::write_taps_again(WriteSession& session) {
    auto again = until_unlocked([&]() -> StorageResult<void> {
        auto begun = session.begin_group();
        if (!begun) return storage_failure(begun.error());
        for (const auto& tap : taps_) {
            if (auto done = tap->write_again(); !done) {
                if (*begun) session.rollback_group();
                return done;
            }
        }
        if (!*begun) return {};
        auto committed = session.commit_group();
        if (!committed) session.rollback_group();
        return committed;
    });
    if (!again) {
        const std::string e = again.error().diagnostic();
        log::warn(kIngestLogTarget, "tap processing failed", {{"e", log::display(e)}});
    }
    return again.has_value();
}

ConvertedBatch& IngestionWriter::converted_slot(std::size_t index) {
    while (converted_.size() <= index) converted_.push_back(std::make_unique<ConvertedBatch>());
    return *converted_[index];
}

void IngestionWriter::process(const EnvelopeBatch& batch) {
    ConvertedBatch& converted = converted_slot(0);
    converted.assign(batch);
    const Outcome outcome = store(converted, nullptr, false, false);
    progressed();
    bool stored = true;
    if (finish(converted, outcome)) {
        WriteSession alone;
        stored = write_taps_again(alone);
    }
    for (const auto& tap : taps_) tap->settle(stored);
}

bool IngestionWriter::behind_aside(const EnvelopeBatch& batch) const {
    if (aside_runs_.empty()) return false;
    return std::ranges::any_of(batch, [&](const Envelope& e) { return aside_runs_.contains(e.run_id); });
}

void IngestionWriter::set_aside(std::size_t place, const EnvelopeBatch& batch, bool metrics_stored,
                                std::chrono::steady_clock::duration tried) {
    const auto now = std::chrono::steady_clock::now();
    // A failed try is as long as the copy it made: the writer never spins on it.
    const auto next = now + std::max<std::chrono::steady_clock::duration>(kFirstPause, tried);
    aside_.push_back(Aside{batch, metrics_stored, now, next, kFirstPause, stored_batches_});
    std::set<std::string_view> runs;
    for (const Envelope& e : batch) {
        if (runs.insert(e.run_id).second) ++aside_runs_[e.run_id];
    }
    aside_now_.push_back(place);
}

void IngestionWriter::forget_aside(std::size_t place) {
    std::set<std::string_view> runs;
    for (const Envelope& e : aside_[place].batch) {
        if (!runs.insert(e.run_id).second) continue;
        const auto found = aside_runs_.find(e.run_id);
        if (found != aside_runs_.end() && --found->second == 0) aside_runs_.erase(found);
    }
    aside_.erase(aside_.begin() + static_cast<std::ptrdiff_t>(place));
}

IngestionWriter::Outcome IngestionWriter::store_alone(std::size_t place, const EnvelopeBatch& batch,
                                                     ConvertedBatch& converted) {
    if (behind_aside(batch)) {
        set_aside(place, batch, false, {});
        return Outcome{.aside = true};
    }
    converted.assign(batch);
    const auto began = std::chrono::steady_clock::now();
    Outcome outcome = store(converted);
    if (!outcome.short_of_space()) {
        ++stored_batches_;
        progressed();
        return outcome;
    }
    const StorageError& e = outcome.metrics ? *outcome.metrics : *outcome.histograms;
    const std::string text = e.diagnostic();
    log::warn(kIngestLogTarget, "storage has no space for a batch, the writer sets it aside and goes on with the others",
              {{"e", log::display(text)}, {"count", converted.metrics().size() + converted.histograms().size()}});
    set_aside(place, batch, !outcome.metrics, std::chrono::steady_clock::now() - began);
    outcome.aside = true;
    return outcome;
}

std::chrono::milliseconds IngestionWriter::next_aside_try() const {
    const auto now = std::chrono::steady_clock::now();
    auto next = kLongestPause;
    for (const Aside& one : aside_)
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(std::max(one.next_try - now, {})));
    return next;
}

void IngestionWriter::retry_aside(WriteSession& session, const std::function<void(std::size_t)>& finished) {
    // Runs with a batch still set aside before: their later batches keep waiting, in order.
    std::set<std::string, std::less<>> waiting;
    auto wait_behind = [&](const Aside& one) {
        for (const Envelope& e : one.batch) waiting.insert(e.run_id);
    };
    for (std::size_t place = 0; place < aside_.size();) {
        Aside& one = aside_[place];
        const auto now = std::chrono::steady_clock::now();
        const bool behind = std::ranges::any_of(one.batch, [&](const Envelope& e) { return waiting.contains(e.run_id); });
        if (behind || now < one.next_try) {
            wait_behind(one);
            ++place;
            continue;
        }
        ConvertedBatch& converted = converted_slot(0);
        converted.assign(one.batch);
        Outcome outcome = store(converted, nullptr, one.metrics_stored);
        const auto took = std::chrono::steady_clock::now() - now;
        if (outcome.short_of_space()) {
            one.metrics_stored = one.metrics_stored || !outcome.metrics;
            const bool others_stored = stored_batches_ > one.stored_before;
            if (!others_stored || now - one.since < aside_limit_) {
                one.pause = std::min(one.pause * 2, kLongestPause);
                one.next_try = now + std::max<std::chrono::steady_clock::duration>(one.pause, took);
                wait_behind(one);
                ++place;
                continue;
            }
            log::warn(kIngestLogTarget, "a batch set aside for want of space is given up: others were stored meanwhile",
                      {{"count", converted.metrics().size() + converted.histograms().size()}});
        } else if (!outcome.failed()) {
            ++stored_batches_;
            log::info(kIngestLogTarget, "a batch set aside for want of space is stored");
        }
        outcomes_.clear();
        outcomes_.push_back(std::move(outcome));
        progressed();
        finish_group(1, session);
        forget_aside(place);
        finished(place);
    }
}

void IngestionWriter::process_alone(std::size_t place, const EnvelopeBatch& batch, WriteSession& session) {
    outcomes_.clear();
    outcomes_.push_back(store_alone(place, batch, converted_slot(0)));
    finish_group(1, session);
}

void IngestionWriter::process_group(std::span<const EnvelopeBatch> batches, WriteSession& session) {
    aside_now_.clear();
    // Behind a batch set aside, each batch goes alone, to be set aside too or stored.
    const bool alone = batches.size() == 1 || std::ranges::any_of(batches, [&](const auto& b) { return behind_aside(b); });
    if (alone) {
        for (std::size_t i = 0; i < batches.size(); ++i) process_alone(i, batches[i], session);
        return;
    }
    if (auto begun = until_unlocked([&] { return session.begin_group(); }); !begun || !*begun) {
        for (std::size_t i = 0; i < batches.size(); ++i) process_alone(i, batches[i], session);
        return;
    }

    outcomes_.clear();
    bool intact = true;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        ConvertedBatch& converted = converted_slot(i);
        converted.assign(batches[i]);
        outcomes_.push_back(store(converted, &session));
        // A batch storage cannot take now is no progress, and ends the group too: stored again
        // one by one, in order, each waits for storage as long as it takes.
        const Outcome& last = outcomes_.back();
        const bool stalled = held(last.metrics) || held(last.histograms);
        if (!stalled) progressed();
        if (last.failed() && (!session.group_intact() || stalled)) {
            intact = false;
            break;
        }
    }
    if (intact && !session.commit_group()) intact = false;
    if (!intact) {
        session.rollback_group();
        outcomes_.clear();
        // A broken group may not have converted them all.
        for (std::size_t i = 0; i < batches.size(); ++i) outcomes_.push_back(store_alone(i, batches[i], converted_slot(i)));
    } else {
        stored_batches_ += batches.size();
    }
    finish_group(batches.size(), session);
}

void IngestionWriter::finish_group(std::size_t count, WriteSession& session) {
    // The taps' writes (the summaries) are one group too, so that a backend writes each of them
    // once for all the batches, and, as the group holds the write lock from its start, none of
    // them fails for a lock. Each tap call still answers for itself.
    auto begun = until_unlocked([&] { return session.begin_group(); });
    const bool grouped = begun && *begun;
    bool tap_held = false;
    bool stored = true;
    for (std::size_t i = 0; i < count; ++i) {
        tap_held = finish(*converted_[i], outcomes_[i]) || tap_held;
        progressed();
    }
    // A write refused for storage's state inside the group, or the group's commit refused so:
    // the taps' writes are made again, like the rows, so that no summary stays behind its rows.
    if (grouped && tap_held) {
        session.rollback_group();
    } else if (grouped) {
        if (auto done = session.commit_group(); !done) {
            session.rollback_group();
            if (done.error().passes_later()) {
                tap_held = true;
            } else {
                stored = false;
                const std::string e = done.error().diagnostic();
                log::warn(kIngestLogTarget, "tap processing failed", {{"e", log::display(e)}});
            }
        }
    }
    if (tap_held) stored = write_taps_again(session);
    for (const auto& tap : taps_) tap->settle(stored);
}

void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps,
                                    std::chrono::milliseconds aside_limit) {
    std::uint64_t total = 0;
    {
        // Without a session of its own the writer still works, handing each call over.
        auto opened = storage->open_write_session();
        std::unique_ptr<WriteSession> session =
            opened ? std::move(*opened) : std::make_unique<WriteSession>();
        session->stop_lock_waits_when([&queue] { return queue->wait_receiver_closed(std::chrono::milliseconds::zero()); });
        // Where each series is a file to rewrite, a group stops once it writes as many series as
        // one batch may: a batch whose turn has come waits behind one such group at most.
        const std::size_t max_series = storage->max_batch_series();  // 0: no bound
        IngestionWriter writer(std::move(storage), std::move(taps));
        writer.report_progress_to(*queue);
        writer.set_aside_limit(aside_limit);
        const std::size_t max_batches = session->max_group_batches();  // 0: values alone bound a group
        std::vector<EnvelopeBatch> group;
        std::size_t cost = 0;  // the series the batch last taken writes, where they are counted
        auto finish_aside = [&](std::size_t place) { queue->aside_finished(place); };
        for (;;) {
            std::optional<EnvelopeBatch> first;
            if (writer.has_aside()) {
                // Batches set aside are tried again between the groups, the queue or not.
                const auto pause = writer.next_aside_try();
                if (queue->ended()) {
                    if (queue->wait_receiver_closed(pause)) break;
                } else {
                    first = queue->receive_for(pause, &cost);
                }
                if (!first) {
                    if (queue->wait_receiver_closed(std::chrono::milliseconds::zero())) break;
                    writer.retry_aside(*session, finish_aside);
                    if (!writer.has_aside() && queue->ended()) break;
                    continue;
                }
            } else if (!(first = queue->receive(&cost))) {
                break;
            }
            group.clear();
            std::size_t values = 0;
            std::size_t series = 0;
            for (auto batch = std::move(first); batch; batch = queue->try_receive(&cost)) {
                for (const Envelope& envelope : *batch) values += envelope.payload.size();
                series += cost;
                group.push_back(std::move(*batch));
                if (values >= kMaxGroupValues || (max_batches != 0 && group.size() >= max_batches) ||
                    (max_series != 0 && series >= max_series))
                    break;
            }
            writer.process_group(group, *session);
            // Their memory goes before their room in the queue's bound does; those set aside stay.
            const auto& aside = writer.set_aside_now();
            if (!aside.empty()) queue->set_aside(aside);
            const std::size_t finished = group.size() - aside.size();
            group.clear();
            queue->batches_finished(finished);
            if (writer.has_aside()) writer.retry_aside(*session, finish_aside);
        }
        total = writer.total();
        session.reset();
        log::info(kIngestLogTarget, "ingestion writer finished", {{"total", total}});
    }  // taps and storage go here
    queue->close_receiver();
}

}  // namespace vondrik
