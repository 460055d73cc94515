// The access count of both stores: each write that may change who a token names or who may
// write a run moves it once done, while ingestion and reads leave it alone, so that what the
// server found of callers and runs outlasts steady ingest.

#include "core/storage/storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vondrik {
namespace {

// Each test runs on both stores, chosen by the parameter. It gets a fresh temp directory holding
// user alice, her API token "tok" named "ci", and two finished runs, r and q, owned by her.
class AccessCountTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dir = testing::fresh_temp_dir();
        // The file store lives under dir/data and SQLite in dir/v.db, both inside the per-test
        // directory.
        auto opened =
            GetParam() == "file" ? new_file_storage(dir / "data") : new_sqlite_storage((dir / "v.db").string());
        ASSERT_TRUE(opened) << opened.error().display();
        storage = *opened;
        alice = storage->insert_user(UserRow{.username = "alice", .password = "h", .role = "experimenter"}).value();
        ASSERT_TRUE(storage->create_api_token("tok", alice, "ci", std::nullopt));
        // Each run's project equals its id, so deleting project q touches run q and leaves r
        // alone.
        for (const char* id : {"r", "q"}) {
            RunMeta run;
            run.run_id = id;
            run.project = id;
            run.state = "finished";
            run.config = JsonValue::object();
            run.env = JsonValue::object();
            run.owner_id = alice;
            ASSERT_TRUE(storage->upsert_run(run));
        }
    }
    void TearDown() override {
        // The store is dropped before the directory that holds its files is removed.
        storage.reset();
        std::filesystem::remove_all(dir);
    }

    // value() throws if the count cannot be read, which fails the test.
    std::uint64_t count() const { return storage->access_generation().value(); }

    std::filesystem::path dir;
    StorageHandle storage;
    std::int64_t alice = 0;
};

// The cases share one store in order. For example, "tokens by name" runs after tok was already
// revoked, and "user removed" comes last, after alice's role and password changed.
TEST_P(AccessCountTest, EveryChangeOfAccessMovesTheCountOnceDone) {
    const struct {
        const char* name;
        std::function<StorageResult<void>(const Storage&, std::int64_t)> write;
    } cases[] = {
        {"role", [](const Storage& s, std::int64_t id) { return s.update_user_role(id, "admin"); }},
        {"password", [](const Storage& s, std::int64_t id) { return s.update_user_password(id, "h2"); }},
        {"token expiry", [](const Storage& s, std::int64_t) { return s.update_api_token_expiry("tok", 1.0); }},
        {"token revoked", [](const Storage& s, std::int64_t) { return s.delete_api_token("tok"); }},
        {"tokens by name",
         [](const Storage& s, std::int64_t) -> StorageResult<void> {
             if (auto n = s.delete_api_tokens_by_name("ci"); !n) return std::unexpected(n.error());
             return {};
         }},
        {"run deleted", [](const Storage& s, std::int64_t) { return s.delete_run("r"); }},
        {"project deleted",
         [](const Storage& s, std::int64_t) -> StorageResult<void> {
             if (auto n = s.delete_runs_by_project("q"); !n) return std::unexpected(n.error());
             return {};
         }},
        {"user removed", [](const Storage& s, std::int64_t id) { return s.delete_user(id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = count();
        ASSERT_TRUE(c.write(*storage, alice));
        // The check needs the count to grow, not to grow by exactly one.
        EXPECT_GT(count(), before);
    }
}

TEST_P(AccessCountTest, IngestionAndReadsLeaveTheCountAlone) {
    const auto before = count();
    // One metric row, one heartbeat and four reads: none of them may move the count.
    const std::vector<MetricRow> rows{MetricRow{.run_id = "r", .step = 1, .key = "loss", .value = 0.5}};
    ASSERT_TRUE(storage->insert_metrics(rows));
    ASSERT_TRUE(storage->heartbeat("r", 2.0));
    // value() then a truthy optional: the run must still exist after ingestion.
    ASSERT_TRUE(storage->get_run("r").value());
    ASSERT_TRUE(storage->get_user_by_api_token("tok").value());
    ASSERT_TRUE(storage->get_user_by_id(alice).value());
    EXPECT_EQ(count(), before);
}

// A run's record stored again moves the count exactly when it changes the run's owner: the file
// store replaces the record whole, SQLite keeps a run's first owner.
TEST_P(AccessCountTest, ARunStoredAgainMovesTheCountWhenItsOwnerChanges) {
    const auto bob = storage->insert_user(UserRow{.username = "bob", .password = "h", .role = "experimenter"}).value();
    const struct {
        const char* name;
        std::optional<std::int64_t> owner;
    } cases[] = {
        {"by its owner", alice},
        {"taken over by another user", bob},
        {"left without an owner", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the record the previous case left.
        const auto stored = storage->get_run("r").value().value();
        RunMeta run = stored;
        run.state = "running";
        run.owner_id = c.owner;
        const auto before = count();
        ASSERT_TRUE(storage->upsert_run(run));
        const auto owner = storage->get_run("r").value().value().owner_id;
        // The file store takes the owner given; SQLite keeps alice, the first owner.
        EXPECT_EQ(owner, GetParam() == "file" ? c.owner : stored.owner_id);
        // On SQLite the owner stays alice, so no case may move the count. On the file store, alice
        // to alice leaves it, alice to bob moves it, and bob to none moves it.
        EXPECT_EQ(count() != before, owner != stored.owner_id);
    }
}

// The parameter values are the same strings SetUp compares to pick the store.
INSTANTIATE_TEST_SUITE_P(Stores, AccessCountTest, ::testing::Values("sqlite", "file"));

}  // namespace
}  // namespace vondrik
