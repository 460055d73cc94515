// What the server remembers of callers and runs between ingest requests (AccessMemo): a request
// whose caller and runs were just found is served without the blocking pool, every change this
// server makes to who may write takes effect on the next request, another process's once the
// memo's lifetime is over, and a full memo costs only lookups.

#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/util/clock.hpp"
#include "server/auth/access_memo.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/password.hpp"
#include "server/routes/handlers.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/store_state.hpp"
#include "tests/support/envelopes.hpp"
#include "tests/support/memory_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace vondrik {
namespace {

constexpr double kLifetime = 1.0;

// A clock the test moves, starting now (token expiries are wall-clock times).
struct TestClock {
    std::function<double()> reader() {
        return [this] { return now.load(); };
    }
    std::atomic<double> now{now_ts()};
};

class RememberedAccess : public testing::OnNamedStore {
protected:
    void SetUp() override {
        OnNamedStore::SetUp();
        if (HasFatalFailure()) return;
        state = testing::state_over(storage, AuthOptions{.pbkdf2_iterations = 10,
                                                         .clock = clock.reader(),
                                                         .memo = {.lifetime_seconds = kLifetime}});
        state.ingest_tx = std::make_shared<IngestQueue>();
        writer = std::thread([queue = state.ingest_tx, store = storage] {
            run_ingestion_writer_with_taps(queue, store, TapList{});
        });
        bob = add_user("bob", kExperimenterRole);
    }
    void TearDown() override {
        state.ingest_tx->close();
        writer.join();
        OnNamedStore::TearDown();
    }

    // A user with the API token "tok-<name>".
    std::int64_t add_user(const std::string& name, const char* role) {
        UserRow row{.username = name, .password = hash_password("pw", 10), .role = role};
        const auto id = storage->insert_user(row).value();
        EXPECT_TRUE(storage->create_api_token("tok-" + name, id, "t", std::nullopt));
        return id;
    }
    void add_run(const std::string& id, std::int64_t owner) {
        RunMeta run;
        run.run_id = id;
        run.project = "p" + std::to_string(owner);
        run.state = "finished";
        run.config = JsonValue::object();
        run.env = JsonValue::object();
        run.owner_id = owner;
        ASSERT_TRUE(storage->upsert_run(run));
    }

    unsigned ingest(const std::string& token, const std::string& run_id) {
        return ingest_body(token, testing::metric_batch(run_id, ++step, "loss"));
    }
    unsigned ingest_body(const std::string& token, std::string body) {
        http::Request req = testing::make_request("POST", "/api/v1/ingest");
        req.headers.add("authorization", "Bearer " + token);
        req.body = std::move(body);
        return testing::run_sync(routes::ingest_metrics(state, req)).status;
    }
    // A batch answered 200 from what the last one found, without the blocking pool.
    void expect_remembered(const std::string& token, const std::string& run_id) {
        const auto trips = state.blocking->jobs_posted();
        EXPECT_EQ(ingest(token, run_id), 200u);
        EXPECT_EQ(state.blocking->jobs_posted(), trips) << "served from what was found";
    }

    TestClock clock;
    AppState state;
    std::thread writer;
    std::int64_t bob = 0;
    std::uint8_t step = 0;
};

TEST_P(RememberedAccess, WhatThisServerChangesTakesEffectOnTheNextRequest) {
    const struct Case {
        const char* name;
        const char* role;
        bool session;  // the caller known by a login session rather than an API token
        bool own_run;  // else Bob's
        std::function<void(const AppState&, std::int64_t user, const std::string& token, const std::string& run)>
            change;
        unsigned status;
    } cases[] = {
        {"the caller removed", kExperimenterRole, false, true,
         [](const AppState& s, std::int64_t user, auto&, auto&) { ASSERT_TRUE(s.auth->remove_user(user)); }, 401},
        {"the caller of a session removed", kExperimenterRole, true, true,
         [](const AppState& s, std::int64_t user, auto&, auto&) { ASSERT_TRUE(s.auth->remove_user(user)); }, 401},
        {"the token revoked", kExperimenterRole, false, true,
         [](const AppState& s, std::int64_t, const std::string& token, auto&) {
             ASSERT_TRUE(s.storage->delete_api_token(token));
         },
         401},
        {"the token expired", kExperimenterRole, false, true,
         [this](const AppState& s, std::int64_t, const std::string& token, auto&) {
             ASSERT_TRUE(s.storage->update_api_token_expiry(token, clock.now.load()));
         },
         401},
        {"the administrator role taken", kAdminRole, false, false,
         [](const AppState& s, std::int64_t user, auto&, auto&) {
             ASSERT_TRUE(s.auth->set_role(user, kExperimenterRole));
         },
         403},
        {"the run deleted and made again by another user", kExperimenterRole, false, true,
         [this](const AppState& s, std::int64_t, auto&, const std::string& run) {
             ASSERT_TRUE(s.storage->delete_run(run));
             add_run(run, bob);
         },
         403},
        // A record stored over the run's: the file store takes it whole, owner and all, while SQLite
        // keeps a run's first owner, so there the caller still writes it.
        {"the run taken over by another user's record", kExperimenterRole, false, true,
         [this](const AppState& s, std::int64_t user, auto&, const std::string& run) {
             RunMeta taken;
             taken.run_id = run;
             taken.project = "p" + std::to_string(user);
             taken.state = "running";
             taken.config = JsonValue::object();
             taken.env = JsonValue::object();
             taken.owner_id = bob;
             ASSERT_TRUE(s.storage->upsert_run(taken));
         },
         GetParam() == "file" ? 403u : 200u},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "u" + std::to_string(i++);
        const auto user = add_user(name, c.role);
        const std::string token = c.session ? state.auth->login(name, "pw").value().token : "tok-" + name;
        const std::string run = "r-" + name;
        add_run(run, c.own_run ? user : bob);

        ASSERT_EQ(ingest(token, run), 200u);
        expect_remembered(token, run);
        c.change(state, user, token, run);
        EXPECT_EQ(ingest(token, run), c.status);
    }
}

// Another process writes the same store: its change is not counted, and is seen once what was
// found is older than the memo's lifetime.
TEST_P(RememberedAccess, AnotherProcessesChangeIsSeenOnceTheMemoLapses) {
    const auto alice = add_user("alice", kExperimenterRole);
    add_run("r", alice);
    ASSERT_EQ(ingest("tok-alice", "r"), 200u);
    auto other = testing::open_store_named(GetParam(), dir);
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE((*other)->delete_api_token("tok-alice"));

    expect_remembered("tok-alice", "r");
    clock.now = clock.now.load() + kLifetime;
    EXPECT_EQ(ingest("tok-alice", "r"), 401u);
}

// However well its caller and run are known, a large body is decoded on the blocking pool: on an
// I/O thread its decoding would hold the connections served there longer than the trip costs.
TEST_P(RememberedAccess, ALargeBodyIsDecodedOffTheIOThreads) {
    const auto alice = add_user("alice", kExperimenterRole);
    add_run("r", alice);
    ASSERT_EQ(ingest("tok-alice", "r"), 200u);
    std::string body("\xDC\x02\x00", 3);  // 512 points
    for (int i = 0; i < 512; ++i) {
        body += testing::metric_batch("r", static_cast<std::uint8_t>(i % 128), "loss").substr(1);
    }
    ASSERT_GT(body.size(), 8u * 1024);

    const auto trips = state.blocking->jobs_posted();
    EXPECT_EQ(ingest_body("tok-alice", std::move(body)), 200u);
    EXPECT_EQ(state.blocking->jobs_posted() - trips, 1u);
    expect_remembered("tok-alice", "r");
}

INSTANTIATE_TEST_SUITE_P(Stores, RememberedAccess, ::testing::Values("sqlite", "file"));

// The memo alone, over a SQLite store whose writes move its count.
class AccessMemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = new_sqlite_storage(":memory:").value();
    }
    AccessMemo memo(std::size_t max_findings = 16) {
        return AccessMemo(storage, clock.reader(), {.lifetime_seconds = kLifetime, .max_findings = max_findings});
    }
    void change_access() { ASSERT_TRUE(storage->delete_user(999)); }

    TestClock clock;
    StorageHandle storage;
    const UserInfo alice{7, "alice", kExperimenterRole};
};

TEST_F(AccessMemoTest, WhatWasReadBeforeAChangeIsNotTrustedAfterIt) {
    const auto memo = this->memo();
    const auto before = memo.before_lookup();
    change_access();
    memo.remember_user(alice, before);  // may be what the change undid
    memo.remember_run("r", RememberedRun{7, 1}, before);
    EXPECT_FALSE(memo.user(7));
    EXPECT_FALSE(memo.run("r"));

    memo.remember_user(alice, memo.before_lookup());
    memo.remember_token("tok", alice, std::nullopt, memo.before_lookup());
    memo.remember_run("r", RememberedRun{7, 1}, memo.before_lookup());
    EXPECT_EQ(memo.user(7), alice);
    EXPECT_EQ(memo.token_user("tok"), alice);
    ASSERT_TRUE(memo.run("r"));
    EXPECT_EQ(memo.run("r")->stamp, 1);
    change_access();
    EXPECT_FALSE(memo.user(7));
    EXPECT_FALSE(memo.token_user("tok"));
    EXPECT_FALSE(memo.run("r"));
}

TEST_F(AccessMemoTest, AFindingLastsItsLifetimeAndATokenNoLongerThanItself) {
    const auto memo = this->memo();
    const double start = clock.now;
    memo.remember_user(alice, memo.before_lookup());
    memo.remember_token("short", alice, start + kLifetime / 2, memo.before_lookup());
    memo.remember_token("long", alice, start + 10 * kLifetime, memo.before_lookup());

    clock.now = start + kLifetime / 2;  // live while now < expiry, as storage judges it
    EXPECT_FALSE(memo.token_user("short"));
    EXPECT_EQ(memo.token_user("long"), alice);
    EXPECT_EQ(memo.user(7), alice);
    clock.now = start + kLifetime;
    EXPECT_FALSE(memo.token_user("long"));
    EXPECT_FALSE(memo.user(7));
}

// Full, it drops only what it no longer trusts; while all is trusted, a new finding is just not
// remembered.
TEST_F(AccessMemoTest, AFullMemoMakesRoomOnlyFromWhatItNoLongerTrusts) {
    const auto memo = this->memo(2);
    memo.remember_run("a", RememberedRun{7, 1}, memo.before_lookup());
    memo.remember_run("b", RememberedRun{7, 2}, memo.before_lookup());
    memo.remember_run("c", RememberedRun{7, 3}, memo.before_lookup());
    EXPECT_TRUE(memo.run("a"));
    EXPECT_TRUE(memo.run("b"));
    EXPECT_FALSE(memo.run("c"));
    memo.remember_run("a", RememberedRun{7, 4}, memo.before_lookup());  // found again: kept in its place
    EXPECT_EQ(memo.run("a")->stamp, 4);

    clock.now = clock.now.load() + kLifetime;
    memo.remember_run("c", RememberedRun{7, 3}, memo.before_lookup());
    EXPECT_TRUE(memo.run("c"));
}

TEST(AccessMemo, AStoreWithoutAccessCountRemembersNothing) {
    TestClock clock;
    const AccessMemo memo(std::make_shared<testing::MemoryStorage>(), clock.reader());
    const UserInfo alice{7, "alice", kExperimenterRole};
    memo.remember_user(alice, memo.before_lookup());
    memo.remember_token("tok", alice, std::nullopt, memo.before_lookup());
    EXPECT_FALSE(memo.user(7));
    EXPECT_FALSE(memo.token_user("tok"));
}

}  // namespace
}  // namespace vondrik
