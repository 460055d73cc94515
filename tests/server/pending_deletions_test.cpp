// Deletions cut off part-way (here by a planted trigger standing in for a crash) are finished at
// the next open, in the background and in steps: meanwhile batches and runs for the id are
// refused, so nothing acknowledged is erased by the deletion, and afterwards the id is free.

#include "server/app/pending_deletions.hpp"

#include "core/storage/file/file_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "server/auth/user_info.hpp"
#include "server/routes/ingest.hpp"
#include "tests/support/log_pipe.hpp"
#include "tests/support/memory_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <mutex>
#include <optional>
#include <vector>

namespace vondrik {
namespace {

void exec(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close_v2(db);
}

RunMeta alices_run() {
    return RunMeta{.run_id = "r", .project = "p", .state = "finished", .config = JsonValue::object(),
                   .env = JsonValue::object(), .created_at = 1.0, .owner_id = 1};
}

TEST(PendingDeletions, ACutOffDeletionIsFinishedAtTheNextOpenWhileWritesForItsIdAreRefused) {
    const auto dir = testing::fresh_temp_dir();
    const auto file = dir / "v.db";
    {
        auto storage = SqliteStorage::open(file.string(), {}, {}, sqlite::DeletionTuning{.rows_per_step = 10});
        ASSERT_TRUE(storage);
        ASSERT_TRUE((*storage)->upsert_run(alices_run()));
        std::vector<MetricRow> rows;
        for (int step = 0; step < 100; ++step) rows.push_back(MetricRow{"r", step, 1.0, "loss", "", 1.0});
        ASSERT_TRUE((*storage)->insert_metrics(rows));
        // The crash: every step after the first fails, and the process is gone before a retry.
        exec(file, "CREATE TRIGGER planted AFTER DELETE ON metrics BEGIN "
                   "SELECT RAISE(ABORT, 'cut off') WHERE (SELECT COUNT(*) FROM metrics) < 90; END");
        EXPECT_FALSE((*storage)->delete_run("r"));
        exec(file, "DROP TRIGGER planted");
    }

    // The next open: the first step of what is left waits until the refusals are seen.
    std::latch stepped{1};
    std::latch go_on{1};
    bool first = true;
    sqlite::DeletionTuning tuning{.rows_per_step = 10, .after_step = [&](std::int64_t) {
        if (!std::exchange(first, false)) return;
        stepped.count_down();
        go_on.wait();
    }};
    auto opened = SqliteStorage::open(file.string(), {}, {}, std::move(tuning));
    ASSERT_TRUE(opened);
    const StorageHandle storage = *opened;
    std::latch finished{1};
    std::optional<StorageResult<Storage::DeletionEnd>> outcome;
    PendingDeletions pending(storage, [&](const std::string& id, const StorageResult<Storage::DeletionEnd>& result) {
        EXPECT_EQ(id, "r");
        outcome = result;
        finished.count_down();
    });
    ASSERT_EQ(pending.add_reserved().value(), 1u);
    stepped.wait();

    const UserInfo bob{2, "bob", kExperimenterRole};
    EnvelopeBatch batch{Envelope{"metric", "r", 500, 1.0, "", {{"loss", 7.0}}}};
    std::string reserved;
    EXPECT_EQ(routes::check_ingest_rights(*storage, bob, batch, &reserved).value(), routes::IngestRights::Reserved);
    EXPECT_EQ(reserved, "r");
    auto bobs = alices_run();
    bobs.owner_id = 2;
    auto created = storage->create_run(bobs, 2);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_id_reserved());

    // A batch checked as for an id without run before the deletion held it, stored now: dropped,
    // neither erased later by the deletion nor left for the id's next run.
    RunChecks checks{.expected = {{"r", {std::nullopt, RunWriter{2, false}}}}};
    const std::vector<MetricRow> early{MetricRow{"r", 400, 1.0, "loss", "", 3.0}};
    ASSERT_TRUE(storage->insert_metrics(early, &checks));
    EXPECT_TRUE(checks.dropped.contains("r"));

    go_on.count_down();
    finished.wait();
    ASSERT_TRUE(outcome && *outcome) << outcome->error().display();
    EXPECT_EQ(**outcome, Storage::DeletionEnd::Finished);
    EXPECT_TRUE(storage->reserved_ids().value().empty());
    EXPECT_TRUE(storage->query_metrics(MetricQuery{.run_id = "r"}).value().empty());

    // Free again: what is checked and stored now stays.
    ASSERT_TRUE(storage->create_run(bobs, 2).value());
    ASSERT_EQ(routes::check_ingest_rights(*storage, bob, batch).value(), routes::IngestRights::Allowed);
    const std::vector<MetricRow> point{MetricRow{"r", 500, 1.0, "loss", "", 7.0}};
    ASSERT_TRUE(storage->insert_metrics(point));
    EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value(), point);
    std::filesystem::remove_all(dir);
}

// The file store: a deletion cut off after its run went out of sight (its directory moved, part
// of its files removed) holds the id at the next open until the background has removed the
// rest; then a run created under the id shows only its own rows.
TEST(PendingDeletions, AFileStoreDeletionCutOffIsFinishedInTheBackgroundWhileItsIdIsRefused) {
    const auto dir = testing::fresh_temp_dir();
    {
        auto storage = FileStorage::open(dir).value();
        ASSERT_TRUE(storage->upsert_run(alices_run()));
        std::vector<MetricRow> rows;
        for (int series = 0; series < 50; ++series) rows.push_back(MetricRow{"r", 1, 1.0, fmt::format("m{}", series), "", 1.0});
        ASSERT_TRUE(storage->insert_metrics(rows));
        std::filesystem::create_directories(dir / "_deleting");
        std::filesystem::rename(dir / "p" / "r", dir / "_deleting" / "r");
        std::filesystem::remove(dir / "_deleting" / "r" / "run.json");
    }
    const StorageHandle storage = FileStorage::open(dir).value();
    const UserInfo bob{2, "bob", kExperimenterRole};
    EnvelopeBatch batch{Envelope{"metric", "r", 500, 1.0, "", {{"loss", 7.0}}}};
    std::string reserved;
    EXPECT_EQ(routes::check_ingest_rights(*storage, bob, batch, &reserved).value(), routes::IngestRights::Reserved);
    EXPECT_EQ(reserved, "r");
    auto bobs = alices_run();
    bobs.owner_id = 2;
    auto created = storage->create_run(bobs, 2);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_id_reserved());

    std::latch finished{1};
    std::optional<StorageResult<Storage::DeletionEnd>> outcome;
    PendingDeletions pending(storage, [&](const std::string&, const StorageResult<Storage::DeletionEnd>& result) {
        outcome = result;
        finished.count_down();
    });
    ASSERT_EQ(pending.add_reserved().value(), 1u);
    finished.wait();
    ASSERT_TRUE(outcome && *outcome) << outcome->error().display();
    EXPECT_EQ(**outcome, Storage::DeletionEnd::Finished);
    EXPECT_FALSE(std::filesystem::exists(dir / "_deleting" / "r"));
    ASSERT_TRUE(storage->create_run(bobs, 2).value());
    EXPECT_TRUE(storage->list_metric_series(MetricQuery{.run_id = "r"}).value().empty());
    std::filesystem::remove_all(dir);
}

// A storage whose deletions are scripted: each try of finish_deletion takes the next outcome, and
// may wait on the test first.
class ScriptedDeletions final : public testing::MemoryStorage {
public:
    explicit ScriptedDeletions(std::vector<StorageResult<DeletionEnd>> outcomes) : outcomes_(std::move(outcomes)) {}
    StorageResult<DeletionEnd> finish_deletion(const std::string&, std::stop_token) const override {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = tries_++;
        }
        if (index == 0 && hold_first) {
            first_began.count_down();
            let_first_end.wait();
        }
        return index < outcomes_.size() ? outcomes_[index] : StorageResult<DeletionEnd>(DeletionEnd::NotReserved);
    }
    bool hold_first = false;
    mutable std::latch first_began{1};
    mutable std::latch let_first_end{1};

private:
    std::vector<StorageResult<DeletionEnd>> outcomes_;
    mutable std::mutex mutex_;
    mutable std::size_t tries_ = 0;
};

// The background says what each try did: finished, nothing left, or failed (a warning, and the
// id tried again after the pause).
TEST(PendingDeletions, EachTryIsLoggedForWhatItDidAndAFailedOneIsMadeAgain) {
    testing::LogPipe log;
    auto storage = std::make_shared<ScriptedDeletions>(std::vector<StorageResult<Storage::DeletionEnd>>{
        storage_failure(StorageError::io("No space left on device").unwritable()), Storage::DeletionEnd::Finished,
        Storage::DeletionEnd::NotReserved});
    storage->hold_first = true;
    std::latch tried{3};
    std::vector<std::string> seen;
    PendingDeletions pending(
        storage,
        [&](const std::string& id, const StorageResult<Storage::DeletionEnd>&) {
            seen.push_back(id);
            tried.count_down();
        },
        std::chrono::milliseconds(1));
    // "b" is queued while the failing try of "a" is held, so "a" comes again behind it.
    pending.add("a");
    storage->first_began.wait();
    pending.add("b");
    storage->let_first_end.count_down();
    tried.wait();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
    const auto lines = log.rest();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("WARN run deletion step failed, trying again later run_id=a"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("INFO run deletion finished run_id=b"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("INFO run deletion had nothing left to finish run_id=a"), std::string::npos) << lines[2];
}

// An id added while its earlier try runs (deleted once more meanwhile) is tried again after it,
// not dropped with the earlier one.
TEST(PendingDeletions, AnIdAddedWhileItIsBeingFinishedIsTriedAgain) {
    auto storage = std::make_shared<ScriptedDeletions>(std::vector<StorageResult<Storage::DeletionEnd>>{
        Storage::DeletionEnd::Finished, Storage::DeletionEnd::Finished});
    storage->hold_first = true;
    std::latch tried{2};
    PendingDeletions pending(storage, [&](const std::string&, const StorageResult<Storage::DeletionEnd>&) {
        tried.count_down();
    });
    pending.add("r");
    storage->first_began.wait();
    pending.add("r");
    pending.add("r");  // once queued, not twice
    storage->let_first_end.count_down();
    tried.wait();
}

}  // namespace
}  // namespace vondrik
