// Ingest and deletion on both stores, through the routes and a running writer: a run's deletion
// comes after every batch acknowledged before it, a batch checked against a run goes into that
// run or nowhere, a stalled writer makes the deletion refuse
// rather than wait forever, and a batch whose names the store cannot keep is refused before it
// is acknowledged.

#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/storage/file/writer_lock.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/taps/summary_tap.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/password.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/ingest.hpp"
#include "tests/server/gate_tap.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/store_state.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/envelopes.hpp"
#include "tests/support/log_pipe.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace vondrik {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAliceToken = "tok-alice";
constexpr const char* kBobToken = "tok-bob";

using testing::metric_batch;
using testing::msgpack_str;

// `count` points of "loss" at steps 0 to count - 1 (under 65,536), in one batch.
std::string many_points(std::string_view run_id, std::uint16_t count) {
    std::string out = "\xDC";
    out.push_back(static_cast<char>(count >> 8));
    out.push_back(static_cast<char>(count & 0xFF));
    for (std::uint16_t step = 0; step < count; ++step) {
        out += std::string("\x96") + msgpack_str("metric") + msgpack_str(run_id) + "\xCD";
        out.push_back(static_cast<char>(step >> 8));
        out.push_back(static_cast<char>(step & 0xFF));
        out += std::string("\xCB\x40\x8F\x40\0\0\0\0\0", 9) + msgpack_str("") + "\x81" + msgpack_str("loss") + "\x05";
    }
    return out;
}

class IngestAndDeletion : public testing::OnNamedStore {
protected:
    void SetUp() override {
        OnNamedStore::SetUp();
        if (HasFatalFailure()) return;
        state = testing::state_over(storage);
        state.ingest_tx = std::make_shared<IngestQueue>();
        state.summary_tap = std::make_shared<SummaryTap>(storage);
        alice = add_user("alice", kAliceToken);
        bob = add_user("bob", kBobToken);

        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(gate));
        taps.push_back(std::make_unique<SharedTap>(state.summary_tap));
        writer = std::thread([queue = state.ingest_tx, store = storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(std::move(queue), std::move(store), std::move(taps));
        });
    }

    void TearDown() override {
        gate->release();
        state.ingest_tx->close();
        writer.join();
        OnNamedStore::TearDown();
    }

    std::int64_t add_user(const std::string& name, const char* token) {
        UserRow row;
        row.username = name;
        row.password = hash_password("pw", 10);
        row.role = "experimenter";
        const auto id = storage->insert_user(row).value();
        EXPECT_TRUE(storage->create_api_token(token, id, "t", std::nullopt));
        return id;
    }

    void add_run(const std::string& id, const std::string& project, std::int64_t owner) {
        RunMeta run;
        run.run_id = id;
        run.project = project;
        run.state = "finished";  // SQLite refuses to delete a project with running runs
        run.config = JsonValue::object();
        run.env = JsonValue::object();
        run.owner_id = owner;
        ASSERT_TRUE(storage->upsert_run(run));
    }

    http::Response call(routes::HandlerResult (*handler)(const AppState&, http::Request&), std::string target,
                        const char* token, std::vector<std::pair<std::string, std::string>> path = {},
                        std::string body = {}, bool json = true) {
        http::Request req = testing::make_request("POST", std::move(target));
        req.headers.add("authorization", std::string("Bearer ") + token);
        if (json) req.headers.add("content-type", "application/json");
        req.body = std::move(body);
        req.path_params = std::move(path);
        return testing::run_sync(handler(state, req));
    }

    http::Response ingest(const char* token, std::string body) {
        return call(routes::ingest_metrics, "/api/v1/ingest", token, {}, std::move(body), false);
    }

    // A batch of run r that the writer holds in the gate, so that what is sent next stays queued.
    void hold_the_writer() {
        ASSERT_EQ(ingest(kAliceToken, metric_batch("r", 1, "loss")).status, 200u);
        gate->entered.wait();
    }

    AppState state;
    std::shared_ptr<testing::GateTap> gate = std::make_shared<testing::GateTap>();
    std::thread writer;
    std::int64_t alice = 0;
    std::int64_t bob = 0;
};

TEST_P(IngestAndDeletion, ADeletedRunKeepsNothingForTheNextRunOfItsId) {
    add_run("r", "p", alice);
    hold_the_writer();
    ASSERT_EQ(ingest(kAliceToken, metric_batch("r", 2, "loss")).status, 200u);  // acknowledged, still queued

    // Deleted by Alice, then created again by Bob. Whichever comes first, the deletion waiting
    // for the writer or both calls done, the writer is let go only then.
    std::atomic<bool> done{false};
    http::Response deleted;
    http::Response created;
    std::thread requests([&] {
        deleted = call(routes::delete_run_handler, "/api/v1/runs/r/delete", kAliceToken, {{"id", "r"}});
        created = call(routes::create_run, "/api/v1/runs", kBobToken, {}, R"({"project":"q","run_id":"r"})");
        done = true;
    });
    while (state.ingest_tx->settle_waiters() == 0 && !done) std::this_thread::yield();
    gate->release();
    requests.join();
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(created.status, 201u);
    ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);

    const auto run = storage->get_run("r").value();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->owner_id, bob);
    EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value().size(), 0u);
    const std::vector<std::string> ids{"r"};
    EXPECT_EQ(storage->get_summary(ids).value().size(), 0u);
}

// A batch checked against Alice's run x, as the route checks it, but queued only after her
// deletion answered and Bob made a new x: Bob's run gets none of its points and none of Alice's
// summaries, and his series start from his own values.
TEST_P(IngestAndDeletion, ABatchCheckedBeforeADeletionButQueuedAfterItReachesNoLaterRun) {
    add_run("x", "p", alice);
    ASSERT_EQ(ingest(kAliceToken, metric_batch("x", 1, "loss")).status, 200u);  // loss 5 in Alice's run
    gate->entered.wait();
    gate->release();

    EnvelopeBatch late{Envelope{"metric", "x", 2, 1.0, "", {{"loss", -100.0}}},
                       Envelope{"histogram", "x", 2, 1.0, "", {{"w", nullptr}, {"num", 1}}}};
    const UserInfo as_alice{alice, "alice", kExperimenterRole};
    ASSERT_EQ(routes::check_ingest_rights(*storage, as_alice, late).value(), routes::IngestRights::Allowed);

    ASSERT_EQ(call(routes::delete_run_handler, "/api/v1/runs/x/delete", kAliceToken, {{"id", "x"}}).status, 200u);
    ASSERT_EQ(call(routes::create_run, "/api/v1/runs", kBobToken, {}, R"({"project":"q","run_id":"x"})").status, 201u);
    ASSERT_TRUE(state.ingest_tx->send(std::move(late), 1));
    ASSERT_EQ(ingest(kBobToken, metric_batch("x", 3, "loss")).status, 200u);  // loss 5 in Bob's run
    ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);

    EXPECT_EQ(storage->get_run("x").value()->owner_id, bob);
    const auto points = storage->query_metrics(MetricQuery{.run_id = "x"}).value();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].step, 3);
    EXPECT_TRUE(storage->query_histograms("x", std::nullopt, std::nullopt).value().empty());
    const std::vector<std::string> ids{"x"};
    const auto summaries = storage->get_summary(ids).value();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].min_val, 5.0);
    EXPECT_EQ(summaries[0].max_val, 5.0);
    EXPECT_EQ(summaries[0].best_step, 3);
}

// A batch checked while its id named no run, queued after someone created a run under the id:
// the run gets its rows only if the batch's user may write it (its owner, or an administrator),
// in points, histograms and summaries; another user's run gets none of them, with a warning.
TEST_P(IngestAndDeletion, RowsCheckedWhileTheirIdNamedNoRunReachOnlyARunTheirUserMayWrite) {
    struct Case {
        const char* name;
        UserInfo checker;
        const char* creator;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"another user's run gets none", {alice, "alice", kExperimenterRole}, kBobToken, 0},
        {"the checker's own run gets them", {alice, "alice", kExperimenterRole}, kAliceToken, 1},
        {"an administrator's go into anyone's run", {alice + bob + 1, "root", kAdminRole}, kBobToken, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "free" + std::to_string(i);
        EnvelopeBatch late{Envelope{"metric", id, 2, 1.0, "", {{"loss", -100.0}}},
                           Envelope{"histogram", id, 2, 1.0, "", {{"w", nullptr}, {"num", 1}}}};
        ASSERT_EQ(routes::check_ingest_rights(*storage, c.checker, late).value(), routes::IngestRights::Allowed);
        const std::string project = c.creator == kBobToken ? "bobs" : "alices";
        ASSERT_EQ(call(routes::create_run, "/api/v1/runs", c.creator, {},
                       R"({"project":")" + project + R"(","run_id":")" + id + R"("})")
                      .status,
                  201u);
        ASSERT_TRUE(state.ingest_tx->send(std::move(late), 1));
        if (i == 0) {
            gate->entered.wait();
            gate->release();
        }
        ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);

        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = id}).value().size(), c.kept);
        EXPECT_EQ(storage->query_histograms(id, std::nullopt, std::nullopt).value().size(), c.kept);
        const std::vector<std::string> ids{id};
        EXPECT_EQ(storage->get_summary(ids).value().size(), c.kept);
    }
}

// Points logged into an id no run has: SQLite keeps them for the run created later under the id,
// by whoever creates it; the file store has no place for them.
TEST_P(IngestAndDeletion, PointsOfAnIdWithoutRunGoWhereTheyAlwaysWent) {
    ASSERT_EQ(ingest(kAliceToken, metric_batch("later", 1, "loss")).status, 200u);
    gate->entered.wait();
    gate->release();
    ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);
    ASSERT_EQ(call(routes::create_run, "/api/v1/runs", kBobToken, {}, R"({"project":"q","run_id":"later"})").status,
              201u);
    EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "later"}).value().size(), GetParam() == "file" ? 0u : 1u);
}

TEST_P(IngestAndDeletion, AStalledWriterMakesDeletionsRefuseAndKeepTheRuns) {
    state.ingest_stall_limit = 50ms;
    add_run("r", "p", alice);
    hold_the_writer();
    ASSERT_EQ(ingest(kAliceToken, metric_batch("r", 2, "loss")).status, 200u);

    EXPECT_EQ(call(routes::delete_run_handler, "/api/v1/runs/r/delete", kAliceToken, {{"id", "r"}}).status, 503u);
    const auto project =
        call(routes::delete_project_handler, "/api/v1/projects/p/delete", kAliceToken, {{"name", "p"}});
    EXPECT_EQ(project.status, 503u);
    EXPECT_NE(project.body.find("\"error\":"), std::string::npos) << project.body;
    EXPECT_TRUE(storage->get_run("r").value());

    // Once the writer goes on, deletion does too, and takes both batches with the run.
    state.ingest_stall_limit = kIngestStallLimit;
    gate->release();
    EXPECT_EQ(call(routes::delete_project_handler, "/api/v1/projects/p/delete", kAliceToken, {{"name", "p"}}).body,
              R"({"deleted":1})");
    EXPECT_FALSE(storage->get_run("r").value());
    const auto points = storage->query_metrics(MetricQuery{.run_id = "r"});  // the file store: no such run
    EXPECT_TRUE(!points || points->empty());
}

// A disk that cannot take a batch acknowledged before it filled (a file-size limit standing in,
// which the check before acknowledging does not see): on the file store, where the limit is no
// space, the batch is set aside and another user's batches are still acknowledged and stored,
// Alice's next one waiting behind hers; on SQLite, where it is a write error, the writer is held
// and past the held limit new batches are refused with 503 and Retry-After, and deletions at once.
// Once space returns, every batch acknowledged is stored.
TEST_P(IngestAndDeletion, AFullDiskSetsABatchAsideOrHoldsTheWriterUntilSpaceReturns) {
    const bool file_store = GetParam() == "file";
    state.ingest_held_limit = 0ms;
    state.ingest_stall_limit = std::chrono::hours(1);  // a deletion that waited would hang here
    add_run("r", "p", alice);
    add_run("rb", "pb", bob);
    testing::LogPipe log;
    std::optional<testing::FileSizeLimit> full(testing::FileSizeLimit::above_files_in(dir, 64 << 10));
    gate->release();
    ASSERT_EQ(ingest(kAliceToken, many_points("r", 20'000)).status, 200u);
    const std::string refused = file_store ? "storage has no space for a batch, the writer sets it aside"
                                           : "storage cannot write, the writer tries again";
    ASSERT_EQ(log.wait_for({refused, "insert_metrics failed"}), refused);

    if (file_store) {
        gate->hold();
        ASSERT_EQ(ingest(kBobToken, metric_batch("rb", 1, "acc")).status, 200u);
        gate->entered.wait();  // Bob's batch is stored and shown to the taps
        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "rb"}).value().size(), 1u);
        gate->release();
        ASSERT_EQ(ingest(kAliceToken, metric_batch("r", 1, "acc")).status, 200u);
        EXPECT_EQ(state.ingest_tx->settled(), 0u);  // Alice's first is still in hand
    } else {
        const auto answer = ingest(kAliceToken, metric_batch("r", 1, "acc"));
        EXPECT_EQ(answer.status, 503u);
        EXPECT_EQ(answer.headers.get("retry-after"), "5");
        const auto deletion = call(routes::delete_run_handler, "/api/v1/runs/r/delete", kAliceToken, {{"id", "r"}});
        EXPECT_EQ(deletion.status, 503u);
        EXPECT_EQ(state.ingest_tx->accepted(), 1u);
        EXPECT_EQ(state.ingest_tx->settled(), 0u);
        full->lift();
        ASSERT_EQ(state.ingest_tx->wait_settled(1), IngestQueue::WaitResult::Settled);
        ASSERT_EQ(ingest(kAliceToken, metric_batch("r", 1, "acc")).status, 200u);
    }
    full->lift();
    ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);
    full.reset();
    EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value().size(), 20'001u);
    EXPECT_TRUE(storage->get_run("r").value());
}

TEST_P(IngestAndDeletion, ABatchWithANameTheStoreCannotKeepIsRefusedBeforeItIsQueued) {
    add_run("r", "p", alice);
    const std::string long_name = "ctx/" + std::string(300, 'n');
    const auto answer = ingest(kAliceToken, metric_batch("r", 1, long_name));
    if (GetParam() == "file") {
        EXPECT_EQ(answer.status, 400u);
        EXPECT_NE(answer.body.find("too long for a file name"), std::string::npos) << answer.body;
        EXPECT_NE(answer.body.find(long_name), std::string::npos) << answer.body;
        EXPECT_EQ(state.ingest_tx->accepted(), 0u);
    } else {
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(state.ingest_tx->accepted(), 1u);
    }
}

// While a deletion of Alice's run r is under way (SQLite: held after its first step, by a second
// opener of the file; the file store: waiting for the writer lock the test holds), batches for r
// are refused with 503 and Retry-After, from Alice and from Bob alike, and nothing is queued; a
// run created under r is refused the same way on SQLite, without doing the deletion's work. Once
// the deletion is done, Bob's run of r holds exactly what he sent.
TEST_P(IngestAndDeletion, WritesForAnIdHeldByADeletionAreRefusedUntilItIsDone) {
    const bool sqlite = GetParam() == "sqlite";
    add_run("r", "p", alice);
    std::vector<MetricRow> old_rows;
    for (int step = 1; step <= 5; ++step) old_rows.push_back(MetricRow{"r", step, 1.0, "loss", "", -1.0});
    ASSERT_TRUE(storage->insert_metrics(old_rows));

    std::latch first_step{1};
    std::latch go_on{1};
    std::optional<file_store::WriterLock> writer_lock;
    StorageHandle deleter = storage;
    bool held = false;  // read by the deleting thread, so it lives as long as the test
    if (sqlite) {
        sqlite::DeletionTuning tuning{.rows_per_step = 1, .after_step = [&](std::int64_t) {
            if (std::exchange(held, true)) return;
            first_step.count_down();
            go_on.wait();
        }};
        auto opened = SqliteStorage::open((dir / "v.db").string(), {}, {}, std::move(tuning));
        ASSERT_TRUE(opened) << opened.error().display();
        deleter = *opened;
    } else {
        auto locked = file_store::WriterLock::acquire(dir / "data");
        ASSERT_TRUE(locked);
        writer_lock.emplace(std::move(*locked));
    }
    std::thread deleting([&] { EXPECT_TRUE(deleter->delete_run("r")); });
    if (sqlite) {
        first_step.wait();
    } else {
        while (!storage->id_reserved("r").value()) std::this_thread::yield();
    }

    for (const char* token : {kAliceToken, kBobToken}) {
        const auto refused = ingest(token, metric_batch("r", 9, "loss"));
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.headers.get("retry-after"), std::optional<std::string>("5"));
        EXPECT_NE(refused.body.find("still being deleted"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(state.ingest_tx->accepted(), 0u);
    if (sqlite) {
        const auto created = call(routes::create_run, "/api/v1/runs", kBobToken, {}, R"({"project":"q","run_id":"r"})");
        EXPECT_EQ(created.status, 503u);
        EXPECT_TRUE(created.headers.get("retry-after"));
        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value().size(), 4u);  // as the deletion left them
    }

    go_on.count_down();
    writer_lock.reset();
    deleting.join();
    EXPECT_FALSE(storage->id_reserved("r").value());
    ASSERT_EQ(call(routes::create_run, "/api/v1/runs", kBobToken, {}, R"({"project":"q","run_id":"r"})").status, 201u);
    ASSERT_EQ(ingest(kBobToken, metric_batch("r", 3, "loss")).status, 200u);
    gate->entered.wait();
    gate->release();
    ASSERT_EQ(state.ingest_tx->wait_settled(state.ingest_tx->accepted()), IngestQueue::WaitResult::Settled);
    const auto points = storage->query_metrics(MetricQuery{.run_id = "r"}).value();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].step, 3);
    EXPECT_EQ(points[0].value, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Stores, IngestAndDeletion, ::testing::Values("sqlite", "file"));

}  // namespace
}  // namespace vondrik
