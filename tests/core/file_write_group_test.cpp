// The file store's write groups: what the ingestion writer's batches taken together leave on
// disk, when they get there, and what a failing call or commit leaves behind.

#include "tests/core/file_store_fixture.hpp"

#include <array>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vondrik::testing {
namespace {

using FileWriteGroup = FileStoreTest;

MetricRow run_point(std::string run_id, std::string key, std::int64_t step, double value = 1.0) {
    return MetricRow{std::move(run_id), step, 1.0, std::move(key), "", value};
}

std::vector<std::int64_t> stored_steps(const StorageResult<std::vector<MetricRow>>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows.value()) out.push_back(row.step);
    return out;
}

SummaryRow summary_row(std::string key, double last) {
    return SummaryRow{"r1", std::move(key), "", last, last, 1, last, last, std::nullopt};
}

TEST_F(FileWriteGroup, CallsAnswerAtOnceAndTheirFilesAreWrittenAtTheCommitInCallOrder) {
    add_run("r1");
    auto session = storage().open_write_session().value();
    ASSERT_TRUE(session->begin_group().value());

    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 1), run_point("r1", "loss", 2)}));
    // A failing call answers for itself and leaves the others' rows in the group.
    auto refused = storage().insert_metrics(std::array{run_point("ghost", "loss", 9)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "not found: ghost");
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 3), run_point("r1", "acc", 3)}));
    EXPECT_TRUE(storage().upsert_summary(std::array{summary_row("loss", 2.0)}));
    EXPECT_TRUE(storage().upsert_summary(std::array{summary_row("loss", 3.0), summary_row("acc", 0.5)}));
    EXPECT_TRUE(session->group_intact());

    // Nothing is on disk before the commit; readers see the files as they were.
    EXPECT_EQ(read("p/r1/metrics/loss@.json"), "<absent>");
    EXPECT_EQ(read("p/r1/summary/loss@.json"), "<absent>");

    ASSERT_TRUE(session->commit_group());
    EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss"})),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "acc"})),
              (std::vector<std::int64_t>{3}));
    auto summaries = storage().get_summary(std::array{std::string("r1")});
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 2u);
    for (const auto& row : *summaries) EXPECT_EQ(row, summary_row(row.key, row.key == "loss" ? 3.0 : 0.5));
    EXPECT_FALSE(exists("p/r1/metrics/loss@.json.tmp"));

    // Later groups append after what the earlier ones wrote.
    ASSERT_TRUE(session->begin_group().value());
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 4)}));
    ASSERT_TRUE(session->commit_group());
    EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss"})),
              (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(FileWriteGroup, RollbackStoresNothingAndReleasesTheWriterLock) {
    add_run("r1");
    auto session = storage().open_write_session().value();
    ASSERT_TRUE(session->begin_group().value());
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 1)}));
    EXPECT_TRUE(storage().upsert_summary(std::array{summary_row("loss", 1.0)}));
    session->rollback_group();
    EXPECT_FALSE(exists("p/r1/metrics"));
    EXPECT_FALSE(exists("p/r1/summary"));
    // Another thread's write would wait forever on a lock left held.
    std::thread other([&] { EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 2)})); });
    other.join();
    EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1"})), (std::vector<std::int64_t>{2}));
}

// A child forked while a group holds the lock inherits the lock's descriptor; the lock is the
// parent's all the same and goes with its group, while the child lives on.
TEST_F(FileWriteGroup, AChildForkedDuringAGroupDoesNotKeepTheWriterLock) {
    add_run("r1");
    auto session = storage().open_write_session().value();
    ASSERT_TRUE(session->begin_group().value());
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_child[1]);
        char done;
        (void)!::read(to_child[0], &done, 1);  // lives until the parent has checked
        ::_exit(0);
    }
    ::close(to_child[0]);
    session->rollback_group();

    const int probe = ::open((root_ / "_write.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the writer lock is still held";
    ::close(probe);
    ::close(to_child[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// The commit writes every temporary file before it renames any: one that cannot be written
// leaves every file as it was, so the writer can store the batches again one by one.
TEST_F(FileWriteGroup, CommitThatCannotWriteATemporaryFileChangesNothing) {
    add_run("r1");
    ASSERT_TRUE(storage().insert_metrics(std::array{run_point("r1", "acc", 1)}));
    const std::string before = read("p/r1/metrics/acc@.json");
    std::filesystem::create_directories(root_ / "p/r1/metrics/loss@.json.tmp");  // blocks that one

    auto session = storage().open_write_session().value();
    ASSERT_TRUE(session->begin_group().value());
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "acc", 2)}));
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 2)}));
    auto committed = session->commit_group();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), StorageError::Kind::Io);
    session->rollback_group();

    EXPECT_EQ(read("p/r1/metrics/acc@.json"), before);
    EXPECT_EQ(read("p/r1/metrics/loss@.json"), "<absent>");
    EXPECT_FALSE(exists("p/r1/metrics/acc@.json.tmp"));
    // Without the group the rows of the readable series are stored again.
    EXPECT_TRUE(storage().insert_metrics(std::array{run_point("r1", "acc", 2)}));
    EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "acc"})),
              (std::vector<std::int64_t>{1, 2}));
}

// A group may touch more series than it keeps stored files open for; the rest are held in
// memory, and every series gets its rows either way.
TEST_F(FileWriteGroup, GroupOfManySeriesStoresEveryOne) {
    add_run("r1");
    constexpr int kSeries = 150;
    std::vector<MetricRow> first;
    for (int i = 0; i < kSeries; ++i) first.push_back(run_point("r1", "m" + std::to_string(i), 1));
    ASSERT_TRUE(storage().insert_metrics(first));  // so that the group appends to written files

    auto session = storage().open_write_session().value();
    ASSERT_TRUE(session->begin_group().value());
    for (int i = 0; i < kSeries; ++i) {
        ASSERT_TRUE(storage().insert_metrics(std::array{run_point("r1", "m" + std::to_string(i), 2)}));
    }
    ASSERT_TRUE(session->commit_group());
    for (int i = 0; i < kSeries; ++i) {
        EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "m" + std::to_string(i)})),
                  (std::vector<std::int64_t>{1, 2}))
            << i;
    }
}

// An append puts its rows after a list this store wrote without reading it back; a file that
// someone else changed since is read back whole, so damage still refuses the append and rows
// written by another writer stay.
TEST_F(FileWriteGroup, AppendsReadBackAFileChangedByAnotherWriter) {
    struct Case {
        std::string name;
        std::string planted;
        std::optional<StorageError::Kind> failure;
        std::vector<std::int64_t> steps;  // stored afterwards
    };
    const std::vector<Case> cases = {
        {"damaged", "[{\"run_id\":", StorageError::Kind::Json, {}},
        {"another writer's rows",
         "[{\"run_id\":\"r1\",\"step\":7,\"wall_time\":1.0,\"key\":\"loss\",\"context\":\"\",\"value\":2.0}]",
         std::nullopt,
         {7, 8}},
    };
    add_run("r1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ / "p/r1/metrics");
        ASSERT_TRUE(storage().insert_metrics(std::array{run_point("r1", "loss", 1)}));
        {
            // In place, as an editor would: the same file, new bytes.
            std::ofstream out(root_ / "p/r1/metrics/loss@.json", std::ios::binary | std::ios::in | std::ios::trunc);
            out << c.planted;
        }
        auto appended = storage().insert_metrics(std::array{run_point("r1", "loss", 8)});
        if (c.failure) {
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error().kind(), *c.failure);
            EXPECT_EQ(read("p/r1/metrics/loss@.json"), c.planted);
        } else {
            ASSERT_TRUE(appended) << appended.error().display();
            EXPECT_EQ(stored_steps(storage().query_metrics(MetricQuery{.run_id = "r1"})), c.steps);
        }
    }
}

}  // namespace
}  // namespace vondrik::testing
