#include "core/domain/record_json.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/json/json_binder.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/metrics_series.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"
#include "tests/server/metric_answers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace vondrik {
namespace {

using testing::run_sync;

// Array-form MessagePack envelopes of one metric each.
std::string be(std::uint64_t v, int width) {
    std::string out;
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return out;
}
std::string mp_str(std::string_view s) { return std::string(1, static_cast<char>(0xA0 | s.size())) + std::string(s); }
std::string mp_f64(double v) { return "\xCB" + be(std::bit_cast<std::uint64_t>(v), 8); }
std::string metric_envelope(std::string_view run_id, std::uint8_t step, double value) {
    return std::string("\x96") + mp_str("metric") + mp_str(run_id) + std::string(1, static_cast<char>(step)) +
           mp_f64(1000.0) + mp_str("") + "\x81" + mp_str("loss") + mp_f64(value);
}
std::string batch(std::initializer_list<std::string> envelopes) {
    std::string out(1, static_cast<char>(0x90 | envelopes.size()));
    for (const auto& e : envelopes) out += e;
    return out;
}

// Alice owns run ra, Bob owns rb, rn has no owner. Each caller has an API token.
class MetricHandlers : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        state.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, std::chrono::seconds(10));
        state.ingest_tx = std::make_shared<IngestQueue>(4);
        const auto admin = storage->get_user_by_username("admin").value()->id.value();
        alice = add_user("alice", "experimenter");
        const auto bob = add_user("bob", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-admin", admin, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token("tok-bob", bob, "t", std::nullopt));
        add_run("ra", alice);
        add_run("rb", bob);
        add_run("rn", std::nullopt);
    }

    void add_run(const std::string& id, std::optional<std::int64_t> owner) {
        RunMeta run;
        run.run_id = id;
        run.project = "p-" + id;
        run.state = "running";
        run.owner_id = owner;
        ASSERT_TRUE(storage->upsert_run(run));
    }

    void add_points(const std::string& run_id, int n, const std::string& key = "loss") {
        std::vector<MetricRow> rows;
        for (int i = 0; i < n; ++i) rows.push_back(MetricRow{run_id, i, 100.0 + i, key, "", 0.5 * i});
        ASSERT_TRUE(storage->insert_metrics(rows));
    }

    http::Response call(routes::HandlerResult (*handler)(const AppState&, http::Request&), std::string method,
                        std::string target, std::string token = "", std::string body = "",
                        std::string content_type = "") {
        auto req = testing::make_request(std::move(method), std::move(target));
        if (!token.empty()) req.headers.add("authorization", "Bearer " + token);
        if (!content_type.empty()) req.headers.add("content-type", content_type);
        req.answers = answers;
        req.client = ClientKey::peer("127.0.0.1");
        req.body = std::move(body);
        auto res = run_sync(handler(state, req));
        last_client = req.client;
        return res;
    }

    http::Response ingest(const std::string& token, std::string body) {
        return call(routes::ingest_metrics, "POST", "/api/v1/ingest", token, std::move(body));
    }

    AppState state;
    std::int64_t alice = 0;
    http::WriteBudget* answers = nullptr;  // the bound the requests' server would have
    ClientKey last_client;  // who the last call's checks found asking
};

TEST_F(MetricHandlers, IngestAnswersEachRefusalAndQueuesNothingThen) {
    const std::string own = batch({metric_envelope("ra", 1, 0.5)});
    struct Case {
        const char* name;
        std::string token;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {"no token", "", own, 401},
        {"unknown token", "nope", own, 401},
        {"not MessagePack", "tok-alice", "{\"a\":1}", 400},
        {"empty body", "tok-alice", "", 400},
        {"a map, not an array", "tok-alice", "\x80", 400},
        {"truncated", "tok-alice", own.substr(0, own.size() - 3), 400},
        {"another user's run", "tok-alice", batch({metric_envelope("ra", 1, 0.5), metric_envelope("rb", 1, 0.5)}), 403},
        {"a run without owner", "tok-alice", batch({metric_envelope("rn", 1, 0.5)}), 403},
    };
    for (const auto& c : cases) {
        auto res = ingest(c.token, c.body);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, "") << c.name;
    }
    EXPECT_EQ(state.ingest_tx->size(), 0u);
}

// A storage that bounds the series of a batch (the file store) has a batch past it refused whole,
// naming the bound; a token that storage could not resolve for its resources is answered 503 with
// Retry-After, not 401. Nothing is queued for either.
TEST_F(MetricHandlers, IngestRefusesABatchOfTooManySeriesAndAnUnresolvedTokenIsNoRefusal) {
    storage->batch_series_bound = 2;
    const std::string three = batch({metric_envelope("ra", 1, 0.5), metric_envelope("n1", 1, 0.5),
                                     metric_envelope("n2", 1, 0.5)});
    auto refused = ingest("tok-alice", three);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, R"({"error":"a batch may write at most 2 distinct series on this storage: split the batch"})");
    EXPECT_EQ(state.ingest_tx->size(), 0u);
    const std::string two_series = batch({metric_envelope("ra", 1, 0.5), metric_envelope("ra", 2, 0.5),
                                          metric_envelope("n1", 1, 0.5), metric_envelope("n1", 2, 0.5)});
    EXPECT_EQ(ingest("tok-alice", two_series).status, 200u) << "steps of one series are one series";
    EXPECT_EQ(state.ingest_tx->size(), 1u);

    storage->fail("get_user_by_api_token", StorageError::io("Too many open files").unwritable(), 1);
    auto unresolved = ingest("tok-alice", two_series);
    EXPECT_EQ(unresolved.status, 503u);
    EXPECT_EQ(unresolved.headers.get("retry-after"), std::optional<std::string_view>("5"));
    EXPECT_EQ(state.ingest_tx->size(), 1u);
}

// A batch the disk has no room for is refused with 507 naming the space, before it is
// acknowledged; a quick look that cannot tell sends it to the full check, whose backlog is what
// the queue holds, its own room included.
TEST_F(MetricHandlers, IngestRefusesABatchTheDiskHasNoRoomForBeforeAcknowledgingIt) {
    const SpaceCheck fits{};
    const SpaceCheck unsure{SpaceCheck::Fit::Unsure, 0, 0};
    const SpaceCheck short_of{SpaceCheck::Fit::Short, 5'000'000, 1'200};
    struct Case {
        const char* name;
        SpaceCheck quick;
        SpaceCheck full;
        unsigned status;
        std::size_t full_checks;
    };
    const Case cases[] = {
        {"room at a glance", fits, short_of, 200, 0},
        {"short at a glance", short_of, fits, 507, 0},
        {"unsure at a glance, room", unsure, fits, 200, 1},
        {"unsure at a glance, short", unsure, short_of, 507, 1},
    };
    const std::string body = batch({metric_envelope("ra", 1, 0.5), metric_envelope("ra", 2, 0.25)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.ingest_tx = std::make_shared<IngestQueue>(8);
        storage->quick_space = c.quick;
        storage->full_space = c.full;
        storage->full_space_checks = 0;
        const auto res = ingest("tok-alice", body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(state.ingest_tx->accepted(), c.status == 200 ? 1u : 0u);
        EXPECT_EQ(storage->full_space_checks, c.full_checks);
        if (c.full_checks > 0) {
            EXPECT_GT(storage->last_growth, 0u);  // two rows of one series
            EXPECT_GT(storage->last_backlog, 0u);  // its own room, held while it is checked
        }
        if (c.status == 507) {
            EXPECT_EQ(res.body,
                      R"({"error":"not enough free space on the server's disk to store this batch: it needs about 5000000 bytes, 1200 are free for it; send it again once space is freed"})");
        }
    }
}

TEST_F(MetricHandlers, IngestQueuesWholeBatchesOfOwnAndNewRuns) {
    // Room for alice's two batches within her quarter of the places.
    state.ingest_tx = std::make_shared<IngestQueue>(8);
    EXPECT_EQ(ingest("tok-alice", batch({metric_envelope("ra", 1, 0.5), metric_envelope("brand-new", 2, 1.0)})).status, 200u);
    EXPECT_EQ(ingest("tok-alice", "\x90").status, 200u);  // an empty batch is a batch
    EXPECT_EQ(ingest("tok-admin", batch({metric_envelope("rb", 1, 0.5), metric_envelope("rn", 1, 0.5)}) + "junk").status,
              200u);
    ASSERT_EQ(state.ingest_tx->size(), 3u);
    // Taken by turns between users, each one's in order: alice's first, the admin's, alice's second.
    EXPECT_EQ(state.ingest_tx->try_receive()->size(), 2u);
    EXPECT_EQ(state.ingest_tx->try_receive()->at(0).run_id, "rb");
    EXPECT_EQ(state.ingest_tx->try_receive()->size(), 0u);

    auto over = ingest("", std::string(http::kBodyLimit + 1, 'x'));
    EXPECT_EQ(over.status, 413u);

    state.ingest_tx->close_receiver();
    EXPECT_EQ(ingest("tok-alice", batch({metric_envelope("ra", 1, 0.5)})).status, 503u);
}

TEST_F(MetricHandlers, IngestWaitsForRoomWhileTheQueueIsFull) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(state.ingest_tx->send(EnvelopeBatch{}, 1));
    }
    std::optional<unsigned> status;
    std::thread client([&] { status = ingest("tok-alice", batch({metric_envelope("ra", 9, 0.5)})).status; });
    while (state.ingest_tx->waiting_senders() == 0) std::this_thread::yield();
    EXPECT_EQ(status, std::nullopt);
    // Taking one batch makes room for the waiting request, which then completes.
    ASSERT_TRUE(state.ingest_tx->receive());
    client.join();
    EXPECT_EQ(status, 200u);
    ASSERT_EQ(state.ingest_tx->size(), 4u);
    // Shared by cost: alice, who had no share of the writer yet, then the blocking senders.
    EXPECT_EQ(state.ingest_tx->receive()->at(0).step, 9);
    EXPECT_TRUE(state.ingest_tx->receive()->empty());
}

TEST_F(MetricHandlers, IngestWaitsForRoomWhileTheQueueHoldsItsBytes) {
    state.ingest_tx = std::make_shared<IngestQueue>(100, 4096);
    ASSERT_TRUE(state.ingest_tx->send(EnvelopeBatch{}, 4000));
    std::optional<unsigned> status;
    // Far below the batch count, but its decoded envelopes do not fit beside the filler.
    std::thread client([&] { status = ingest("tok-alice", batch({metric_envelope("ra", 9, 0.5)})).status; });
    while (state.ingest_tx->waiting_senders() == 0) std::this_thread::yield();
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(state.ingest_tx->size(), 1u);
    ASSERT_TRUE(state.ingest_tx->receive());
    state.ingest_tx->batches_finished(1);  // its bytes stay in the bound until then
    client.join();
    EXPECT_EQ(status, 200u);
    auto queued = state.ingest_tx->receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->at(0).step, 9);
    state.ingest_tx->batches_finished(1);
    EXPECT_EQ(state.ingest_tx->bytes(), 0u);
}

TEST_F(MetricHandlers, SingleQueryServesRepeatsFromTheCacheUnlessAfterStepIsGiven) {
    add_points("ra", 5);
    const std::string target = "/api/v1/metrics?run_id=ra&key=loss";
    auto first = call(routes::query_metrics, "GET", target, "tok-alice");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(storage->call_count("query_metrics"), 1u);

    add_points("ra", 8);  // the cached answer stays for its lifetime
    auto second = call(routes::query_metrics, "GET", target, "tok-alice");
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(storage->call_count("query_metrics"), 1u);

    // Another max_points is another entry; after_step always reads storage and fills nothing.
    EXPECT_EQ(call(routes::query_metrics, "GET", target + "&max_points=1000", "tok-alice").body, first.body);
    EXPECT_EQ(storage->call_count("query_metrics"), 1u);
    EXPECT_NE(call(routes::query_metrics, "GET", target + "&max_points=50", "tok-alice").body, first.body);
    EXPECT_EQ(storage->call_count("query_metrics"), 2u);
    call(routes::query_metrics, "GET", target + "&after_step=-1", "tok-alice");
    call(routes::query_metrics, "GET", target + "&after_step=-1", "tok-alice");
    EXPECT_EQ(storage->call_count("query_metrics"), 4u);
    EXPECT_EQ(state.lttb_cache->unsynchronized().size(), 2u);
}

TEST_F(MetricHandlers, SingleQueryRefusalsStoreNothingInTheCache) {
    add_points("ra", 3);
    struct Case {
        const char* name;
        std::string target;
        std::string token;
        unsigned status;
    };
    const Case cases[] = {
        {"max_points 1 over three points", "/api/v1/metrics?run_id=ra&max_points=1", "tok-alice", 400},
        {"max_points 0 over three points", "/api/v1/metrics?run_id=ra&max_points=0", "tok-alice", 400},
        {"tenfold past 64 bits", "/api/v1/metrics?run_id=ra&max_points=1844674407370955162", "tok-alice", 400},
        {"tenfold past 64 bits, unknown run", "/api/v1/metrics?run_id=zz&max_points=18446744073709551615", "", 400},
        {"missing run_id", "/api/v1/metrics?key=loss", "tok-alice", 400},
        {"repeated key", "/api/v1/metrics?run_id=ra&key=a&key=b", "tok-alice", 400},
        {"unknown run", "/api/v1/metrics?run_id=zz", "", 404},
        {"anonymous", "/api/v1/metrics?run_id=ra", "", 401},
        {"another user's run", "/api/v1/metrics?run_id=rb", "tok-alice", 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(routes::query_metrics, "GET", c.target, c.token).status, c.status) << c.name;
    }
    storage->fail("query_metrics", StorageError::database("disk gone"), 1);
    EXPECT_EQ(call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra", "tok-alice").status, 500u);
    EXPECT_EQ(state.lttb_cache->unsynchronized().size(), 0u);

    // The largest max_points that fits is accepted.
    auto widest = call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra&max_points=1844674407370955161",
                       "tok-alice");
    EXPECT_EQ(widest.status, 200u);
    // A lone point is answered whatever max_points says.
    add_points("rb", 1, "lone");
    EXPECT_EQ(call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=rb&max_points=0", "tok-admin").status, 200u);
}

TEST_F(MetricHandlers, BatchQueryChecksEveryItemFirstAndLeavesOutFailedReads) {
    add_points("ra", 4);
    add_points("rb", 2);
    auto post = [&](const std::string& body, const std::string& token, const std::string& query = "") {
        return call(routes::batch_query_metrics, "POST", "/api/v1/metrics:batch-query" + query, token, body,
                    "application/json");
    };
    auto empty = post(R"({"queries":[]})", "");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");

    EXPECT_EQ(post(R"({"queries":[{"run_id":"ra"},{"run_id":"zz"}]})", "tok-alice").status, 404u);
    EXPECT_EQ(post(R"({"queries":[{"run_id":"ra"},{"run_id":"rb"}]})", "tok-alice").status, 403u);
    EXPECT_EQ(storage->call_count("query_metrics"), 0u);
    EXPECT_EQ(post(R"({"queries":[{"run_id":"ra","max_points":1}]})", "tok-alice").status, 400u);
    EXPECT_EQ(post(R"({"queries":[{"key":"loss"}]})", "tok-alice").status, 422u);

    storage->fail("query_metrics", StorageError::database("disk gone"), 1);
    auto partial = post(R"({"queries":[["ra","loss",null,null,2,null,null],{"run_id":"ra","after_step":2}]})",
                        "tok-alice");
    ASSERT_EQ(partial.status, 200u);
    EXPECT_EQ(partial.body,
              R"([{"context":null,"key":null,"points":[{"idx":0,"step":3,"value":1.5,"wall_time":103.0}],"run_id":"ra"}])");

    // A share of the run in the query string opens it; the item's own token does not.
    ASSERT_TRUE(storage->create_share("sh1", "run", "rb", std::nullopt));
    EXPECT_EQ(post(R"({"queries":[{"run_id":"rb","token":"sh1"}]})", "").status, 401u);
    auto shared = post(R"({"queries":[{"run_id":"rb","max_points":2,"ema_alpha":0.5}]})", "", "?token=sh1");
    ASSERT_EQ(shared.status, 200u);
    EXPECT_EQ(shared.body,
              R"([{"context":null,"key":null,"points":[{"idx":0,"step":0,"value":0.0,"wall_time":100.0},)"
              R"({"idx":1,"step":1,"value":0.25,"wall_time":101.0}],"run_id":"rb"}])");
}

// A query takes room for what it reads and answers, not for what it asks, and reads a run's
// series one at a time, so it never holds more than its answer and one series' rows.
TEST_F(MetricHandlers, QueriesHoldRoomForWhatTheyReadOneSeriesAtATime) {
    http::WriteBudget budget(std::size_t{1} << 30);
    answers = &budget;
    std::vector<std::size_t> held;  // the room held at each read
    storage->before("query_metrics", [&] { held.push_back(budget.unsent()); });
    using routes::kAnswerBytesPerPoint, routes::kReadBytesPerRow;

    // 50,000 points asked of a 5,000-point series: room for 5,000 (asking alone would be 22 MB).
    add_points("ra", 5000);
    const std::size_t one_series = 5000 * (kAnswerBytesPerPoint + kReadBytesPerRow);
    ASSERT_EQ(call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra&max_points=50000", "tok-alice").status, 200u);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GE(held[0], one_series);
    EXPECT_LE(held[0], one_series + 1024);
    const auto batch = call(routes::batch_query_metrics, "POST", "/api/v1/metrics:batch-query", "tok-alice",
                            R"({"queries":[{"run_id":"ra","key":"loss","max_points":50000}]})", "application/json");
    ASSERT_EQ(batch.status, 200u);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_GE(held[1], one_series);
    EXPECT_LE(held[1], one_series + 1024);
    EXPECT_EQ(budget.unsent(), 0u);

    // Forty series without a key: each read holds the answer's room and one series' rows.
    held.clear();
    std::vector<MetricRow> rows;
    for (int s = 0; s < 40; ++s) {
        for (int i = 0; i < 300; ++i) rows.push_back(MetricRow{"rb", i, 1.0 * i, "m" + std::to_string(s), "", 0.1 * i});
    }
    ASSERT_TRUE(storage->insert_metrics(rows));
    const auto many = call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=rb&max_points=100", "tok-bob");
    ASSERT_EQ(many.status, 200u);
    ASSERT_EQ(held.size(), 40u);
    const std::size_t answer_and_one = 40 * (100 * kAnswerBytesPerPoint + 128) + 300 * kReadBytesPerRow;
    for (const std::size_t h : held) {
        EXPECT_LE(h, answer_and_one);
        EXPECT_GE(h, many.body.size() + 300 * kReadBytesPerRow);
    }
    EXPECT_EQ(many.body, routes::single_query_series(rows, std::nullopt, std::nullopt, 100).value());

    // Past the bound and over its share, a query is refused before it reads anything.
    http::WriteBudget small(std::size_t{1} << 20);
    answers = &small;
    const auto other = small.take(std::size_t{1} << 20, ClientKey::user(12345));
    const std::size_t reads = held.size();
    const auto refused = call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra&max_points=5000", "tok-alice");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.headers.get("retry-after"), "5");
    EXPECT_EQ(call(routes::batch_query_metrics, "POST", "/api/v1/metrics:batch-query", "tok-alice",
                   R"({"queries":[{"run_id":"ra","max_points":5000}]})", "application/json")
                  .status,
              503u);
    EXPECT_EQ(held.size(), reads);
    // A small answer is built all the same.
    EXPECT_EQ(call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra&after_step=4990", "tok-alice").status, 200u);
}

// Points stored between a query's listing and its read are counted before their answer is
// built: past the bound, such a query is refused rather than holding rows it took no room for.
TEST_F(MetricHandlers, PointsStoredBetweenListingAndReadAreCounted) {
    http::WriteBudget small(std::size_t{1} << 20);
    answers = &small;
    const auto other = small.take(std::size_t{1} << 20, ClientKey::user(12345));  // the bound is full
    add_points("ra", 5);
    struct Case {
        const char* name;
        routes::HandlerResult (*handler)(const AppState&, http::Request&);
        const char* method;
        const char* target;
        const char* body;
    };
    const Case cases[] = {
        {"single", routes::query_metrics, "GET", "/api/v1/metrics?run_id=ra&key=loss&max_points=5000&after_step=-1", ""},  // past the cache
        {"batch", routes::batch_query_metrics, "POST", "/api/v1/metrics:batch-query",
         R"({"queries":[{"run_id":"ra","key":"loss","max_points":5000}]})"},
    };
    for (const auto& c : cases) {
        // Five points listed and read: room within what is always taken.
        EXPECT_EQ(call(c.handler, c.method, c.target, "tok-alice", c.body, "application/json").status, 200u) << c.name;
        // Two thousand more stored before the read: past the client's share of the full bound.
        bool stored = false;
        storage->before("query_metrics", [&] {
            if (std::exchange(stored, true)) return;
            std::vector<MetricRow> more;
            for (int i = 0; i < 2000; ++i) more.push_back(MetricRow{"ra", 100 + i, 1.0, "loss", "", 1.0});
            ASSERT_TRUE(storage->insert_metrics(more));
        });
        EXPECT_EQ(call(c.handler, c.method, c.target, "tok-alice", c.body, "application/json").status, 503u) << c.name;
        EXPECT_TRUE(stored) << c.name;
        storage->before("query_metrics", [] {});
        ASSERT_TRUE(storage->delete_metrics_for_run("ra"));
        add_points("ra", 5);
    }
}

// A batch query works through its items in trips to the pool and ends between them once its
// client has left or the server stops: the items after are neither listed nor read.
TEST_F(MetricHandlers, BatchQueryEndsWhenItsClientLeavesOrTheServerStops) {
    add_points("ra", 10);
    std::string items;
    for (int i = 0; i < 40; ++i) items += std::string(i ? "," : "") + R"({"run_id":"ra","key":"loss"})";
    const std::string body = R"({"queries":[)" + items + "]}";
    const std::string request = "POST /api/v1/metrics:batch-query HTTP/1.1\r\nhost: t\r\n"
                                "authorization: Bearer tok-alice\r\ncontent-type: application/json\r\n"
                                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "the client leaves" : "the server stops");
        state.shutdown = std::make_shared<http::ShutdownSignal>();
        // The last server's drain closed the line of request bodies.
        state.request_bodies = std::make_shared<BodyLine>(kRequestBodyBytes, http::kBodyLimit);
        std::latch entered(1);
        std::latch release(1);
        std::atomic<int> listings{0};
        storage->before("list_metric_series", [&] {
            if (listings++ > 0) return;
            entered.count_down();
            release.wait();
        });
        const std::size_t reads = storage->call_count("query_metrics");
        testing::LoopbackServer server(state);
        const int fd = testing::connect_to(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        entered.wait();  // the first item is being listed
        if (leaves) {
            ::close(fd);
            release.count_down();
            EXPECT_EQ(server.wait_closed(std::chrono::seconds(10)), 0u);  // answered, before any shutdown
        } else {
            state.shutdown->trigger();
            release.count_down();
            std::string head;
            char byte;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head.push_back(byte);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
            ::close(fd);
        }
        EXPECT_EQ(listings.load(), 1);
        EXPECT_EQ(storage->call_count("query_metrics"), reads);
        storage->before("list_metric_series", [] {});
    }
}

// The room a query holds, and the client its answer is counted for, is who its checks verified:
// the user a token resolves to (every token of one user is that user), else the owner of what the
// share opens (all of one owner's links are one client, however many he makes; a link to a run
// nobody owns is its own), else the address. A bearer token nobody could resolve never makes a
// client of its own.
TEST_F(MetricHandlers, QueriesAreCountedForTheCallerTheChecksVerified) {
    http::WriteBudget budget(std::size_t{1} << 30);
    answers = &budget;
    ASSERT_TRUE(storage->create_api_token("tok-alice-2", alice, "t", std::nullopt));
    ASSERT_TRUE(storage->create_share("sh1", "run", "rb", std::nullopt));
    ASSERT_TRUE(storage->create_share("sh2", "run", "rb", std::nullopt));
    ASSERT_TRUE(storage->create_share("sh-none", "run", "rn", std::nullopt));
    const auto explore = storage->insert_explore(ExploreRow{.owner_id = alice, .project = "p-ra", .run_ids = R"(["ra"])"});
    ASSERT_TRUE(explore);
    ASSERT_TRUE(storage->create_share("sh-explore", "explore", *explore, std::nullopt));
    const auto bob = storage->get_user_by_username("bob").value()->id.value();
    add_points("ra", 10);
    add_points("rb", 10);
    add_points("rn", 10);
    const ClientKey address = ClientKey::peer("127.0.0.1");
    const struct {
        const char* who;
        const char* token;
        const char* target;
        ClientKey client;
        unsigned status;
    } cases[] = {
        {"a made-up token with a share link", "made-up-1", "?run_id=rb&token=sh1", ClientKey::links_of(bob), 200},
        {"another made-up token with it", "made-up-2", "?run_id=rb&token=sh1", ClientKey::links_of(bob), 200},
        {"the share link alone", "", "?run_id=rb&token=sh1", ClientKey::links_of(bob), 200},
        {"another link of the same owner", "", "?run_id=rb&token=sh2", ClientKey::links_of(bob), 200},
        {"an explore's link: its owner's", "", "?run_id=ra&token=sh-explore", ClientKey::links_of(alice), 200},
        {"a link to a run nobody owns", "", "?run_id=rn&token=sh-none", ClientKey::share("sh-none"), 200},
        {"a made-up token alone", "made-up-1", "?run_id=rb", address, 401},
        {"a share link that opens nothing asked", "made-up-1", "?run_id=ra&token=sh1", address, 401},
        {"alice", "tok-alice", "?run_id=ra", ClientKey::user(alice), 200},
        {"alice's second token", "tok-alice-2", "?run_id=ra", ClientKey::user(alice), 200},
        {"alice with the share link", "tok-alice", "?run_id=rb&token=sh1", ClientKey::user(alice), 200},
        {"alice, refused", "tok-alice", "?run_id=rb", ClientKey::user(alice), 403},
        {"bob", "tok-bob", "?run_id=rb&token=sh1", ClientKey::user(bob), 200},
    };
    for (const auto& c : cases) {
        std::size_t held = 0;
        storage->before("query_metrics", [&] { held = budget.held_by(c.client); });
        const std::string target = std::string("/api/v1/metrics") + c.target + "&max_points=" +
                                   std::to_string(1000 + (&c - cases));  // never from the cache
        EXPECT_EQ(call(routes::query_metrics, "GET", target, c.token).status, c.status) << c.who;
        EXPECT_EQ(last_client, c.client) << c.who;
        if (c.status == 200) {
            EXPECT_GT(held, 0u) << c.who << ": the room is the caller's";
        }
    }
    EXPECT_NE(ClientKey::user(alice), ClientKey::user(bob));
    EXPECT_NE(ClientKey::links_of(bob), ClientKey::user(bob));
    EXPECT_EQ(budget.unsent(), 0u);
}

// A histogram read counts what it will read and answer and takes that room before reading:
// past the bound it is refused with nothing read, a lone reader of a long series is served
// whole, and records stored between the count and the read are counted too.
TEST_F(MetricHandlers, HistogramReadsHoldRoomForWhatTheyReadAndAnswer) {
    std::vector<HistogramRow> rows;
    for (int i = 0; i < 3000; ++i) {
        HistogramRow h{.run_id = "ra", .step = 3000 - i, .wall_time = 1.7e9 + i, .key = "w", .context = "train"};
        for (int b = 0; b < 16; ++b) h.bucket_limits.push_back(-0.123456789012345 * b * i);
        for (int b = 0; b < 15; ++b) h.bucket_counts.push_back(1000003 * b + i);
        rows.push_back(std::move(h));
    }
    ASSERT_TRUE(storage->insert_histograms(rows));
    const std::string whole = json_body(storage->query_histograms("ra", std::nullopt, std::nullopt).value());
    const auto room = routes::histogram_room(storage->count_histograms("ra", std::nullopt, std::nullopt).value());
    const std::string target = "/api/v1/runs/ra/histograms";
    const auto get = [&](const std::string& query = "") {
        auto r = testing::make_request("GET", target + query);
        r.path_params = {{"id", "ra"}};
        r.headers.add("authorization", "Bearer tok-alice");
        r.answers = answers;
        r.client = ClientKey::peer("127.0.0.1");
        return run_sync(routes::list_histograms(state, r));
    };
    std::vector<std::size_t> held;  // the room held at each read
    storage->before("query_histograms", [&] { held.push_back(answers->unsent()); });

    // The room counted is taken before the read and given back once the answer is handed on.
    http::WriteBudget budget(std::size_t{1} << 30);
    answers = &budget;
    const auto counted = get();
    ASSERT_EQ(counted.status, 200u);
    EXPECT_EQ(counted.body, whole);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], room.total());
    EXPECT_LE(counted.body.size(), room.answer);
    EXPECT_EQ(budget.unsent(), 0u);

    // Alone, over a bound smaller than its room: served whole, the same text as ever.
    http::WriteBudget small(std::size_t{1} << 20);
    answers = &small;
    ASSERT_GT(room.total(), small.limit());
    const auto alone = get();
    ASSERT_EQ(alone.status, 200u);
    EXPECT_EQ(alone.body, whole);
    EXPECT_EQ(held.size(), 2u);

    // The bound full with another client's answers: refused before reading, 503 and Retry-After.
    {
        const auto other = small.take(small.limit(), ClientKey::user(12345));
        const auto refused = get();
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.headers.get("retry-after"), "5");
        EXPECT_EQ(held.size(), 2u);
        // A small selection is within what is always taken.
        EXPECT_EQ(get("?key=none").status, 200u);
    }

    // Records stored between the count and the read take room as well: alone in a bound it
    // already fills, more is refused.
    bool stored = false;
    storage->before("query_histograms", [&] {
        if (std::exchange(stored, true)) return;
        ASSERT_TRUE(storage->insert_histograms(rows));
    });
    EXPECT_EQ(get("?key=w&context=train").status, 503u);
    EXPECT_TRUE(stored);
    EXPECT_EQ(small.unsent(), 0u);
}

TEST_F(MetricHandlers, HistogramsFilterByKeyAndContext) {
    std::vector<HistogramRow> rows;
    for (const auto& [key, context] : {std::pair{"w", ""}, {"w", "train"}, {"b", ""}}) {
        HistogramRow h;
        h.run_id = "ra";
        h.step = 1;
        h.key = key;
        h.context = context;
        h.bucket_limits = {0.0, 1.0};
        h.bucket_counts = {3};
        rows.push_back(h);
    }
    ASSERT_TRUE(storage->insert_histograms(rows));
    auto req = [&](const std::string& run, const std::string& query, const std::string& token) {
        auto r = testing::make_request("GET", "/api/v1/runs/" + run + "/histograms" + query);
        r.path_params = {{"id", run}};
        if (!token.empty()) r.headers.add("authorization", "Bearer " + token);
        return run_sync(routes::list_histograms(state, r));
    };
    EXPECT_EQ(JsonValue::parse(req("ra", "", "tok-alice").body).size(), 3u);
    EXPECT_EQ(JsonValue::parse(req("ra", "?key=w", "tok-alice").body).size(), 2u);
    EXPECT_EQ(JsonValue::parse(req("ra", "?key=w&context=", "tok-alice").body).size(), 1u);
    EXPECT_EQ(req("rb", "", "").status, 401u);
    EXPECT_EQ(req("rb", "", "tok-bob").body, "[]");
    EXPECT_EQ(req("ra", "?key=a&key=b", "").status, 400u);
    EXPECT_EQ(req("zz", "", "").status, 404u);
    EXPECT_EQ(req("ra", "", "tok-bob").status, 403u);
    storage->fail("query_histograms", StorageError::database("disk gone"), 1);
    EXPECT_EQ(req("ra", "", "tok-alice").status, 500u);
}

}  // namespace
}  // namespace vondrik
