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
auto IngestionWriter::until_unlocked(Call&& call, RunChecks* checks) -> decltype(call()) {
    const std::set<std::string, std::less<>> dropped = checks ? checks->dropped : std::set<std::string, std::less<>>{};
    // Once nobody waits for the batches, storage is not tried again for the rest of them.
    if (locked_ && given_up(std::chrono::milliseconds::zero())) return storage_failure(*locked_);
    for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        const auto began = std::chrono::steady_clock::now();
        auto result = call();
        const StorageError* failure = held_failure(result);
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

IngestionWriter::Outcome IngestionWriter::store(const ConvertedBatch& batch, const WriteSession* group) {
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
        return until_unlocked(insert, checked);
    };
    if (const auto& metrics = batch.metrics(); !metrics.empty()) {
        if (auto stored = call([&] { return storage_->insert_metrics(metrics, checked); }); !stored) {
            outcome.metrics = std::move(stored.error());
            outcome.refused = std::move(checks.refused);
        }
        checks.refused.clear();
        // The histograms would be stored outside the ended group, and again with the batch.
        if (outcome.metrics && group && !group->group_intact()) return done();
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
    const Outcome outcome = store(converted);
    progressed();
    bool stored = true;
    if (finish(converted, outcome)) {
        WriteSession alone;
        stored = write_taps_again(alone);
    }
    for (const auto& tap : taps_) tap->settle(stored);
}

void IngestionWriter::process_alone(WriteSession& session) {
    outcomes_.clear();
    outcomes_.push_back(store(*converted_[0]));
    progressed();
    finish_group(1, session);
}

void IngestionWriter::process_group(std::span<const EnvelopeBatch> batches, WriteSession& session) {
    if (batches.size() == 1) {
        converted_slot(0).assign(batches.front());
        process_alone(session);
        return;
    }
    if (auto begun = until_unlocked([&] { return session.begin_group(); }); !begun || !*begun) {
        for (const auto& batch : batches) {
            converted_slot(0).assign(batch);
            process_alone(session);
        }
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
        for (std::size_t i = 0; i < batches.size(); ++i) {
            ConvertedBatch& converted = converted_slot(i);
            converted.assign(batches[i]);  // a broken group may not have converted them all
            outcomes_.push_back(store(converted));
            progressed();
        }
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

void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps) {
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
        const std::size_t max_batches = session->max_group_batches();  // 0: values alone bound a group
        std::vector<EnvelopeBatch> group;
        std::size_t cost = 0;  // the series the batch last taken writes, where they are counted
        while (auto first = queue->receive(&cost)) {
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
            // Their memory goes before their room in the queue's bound does.
            const std::size_t finished = group.size();
            group.clear();
            queue->batches_finished(finished);
        }
        total = writer.total();
        session.reset();
        log::info(kIngestLogTarget, "ingestion writer finished", {{"total", total}});
    }  // taps and storage go here
    queue->close_receiver();
}

}  // namespace vondrik
