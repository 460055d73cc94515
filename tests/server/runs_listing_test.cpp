/*
 * Tests the run and sweep listing endpoints over the fixture's in-memory storage. RunListingTest
 * seeds three runs of alice in projects pa, pb and pc, one run of bob and one without an owner,
 * then adds summary rows for a1 and a2. Its ids helper calls list_runs and keeps only each item's
 * run_id. SweepListingTest adds runs with sweep ids and configs and checks list_sweeps grouping,
 * ordering and paging. It also rebuilds the expected answer from whole runs and reads the storage
 * call log to see which reads the handler made.
 */
#include "tests/server/runs_test_support.hpp"

#include "core/json/json_writer.hpp"

#include <algorithm>
#include <functional>

namespace vondrik {
namespace {

using runs_testing::kAdmin;
using runs_testing::kAlice;
using runs_testing::kBob;

class RunListingTest : public runs_testing::RunsFixture {
protected:
    // created_at rises from 1.0 to 5.0, so the cases below show alice's runs newest first: a3, a2,
    // a1. a2's name holds a non-ASCII letter for case-insensitive matching, and a3 has no name.
    void SetUp() override {
        RunsFixture::SetUp();
        add_named("a1", "pa", "val-LOSS", 1.0);
        add_named("a2", "pb", "Überlauf", 2.0);
        add_named("a3", "pc", std::nullopt, 3.0);
        add_run("b1", "pz", bob, 4.0);
        add_run("orphan", "po", std::nullopt, 5.0);
        // In the expected body, each row's second and third fields become the summary key "acc/"
        // or "loss/train". a2's row gives a summary that the pa-only listing never shows.
        const SummaryRow rows[] = {
            {"a1", "acc", "", 0.95, 0.97, 4, 0.1, 0.97, std::nullopt},
            {"a1", "loss", "train", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0},
            {"a2", "acc", "", 0.5, 0.6, 2, 0.2, 0.6, std::nullopt},
        };
        storage->upsert_summary(rows);
    }
    // Each run's config gets lr equal to its created_at, so config.lr>=2 picks a2 and a3.
    void add_named(const std::string& id, const std::string& project, std::optional<std::string> name, double at) {
        add_run(id, project, alice, at, "running", [&](RunMeta& run) {
            run.name = std::move(name);
            run.config = JsonValue{{"lr", at}};
        });
    }
    // Returns an empty list on a non-200 answer, so a failure shows both as the status check and
    // as a mismatch against the expected ids.
    std::vector<std::string> ids(const std::string& query, const char* token = kAlice) {
        const auto r = call(routes::list_runs, "GET", "/api/v1/runs" + query, token);
        EXPECT_EQ(r.status, 200u) << query;
        std::vector<std::string> out;
        if (r.status == 200) {
            const JsonValue items = read_json_value(r.body).value();
            for (const auto& item : items) out.push_back(item.at("run_id").get<std::string>());
        }
        return out;
    }
    using Ids = std::vector<std::string>;
};

TEST_F(RunListingTest, ItemsCarryTheirSummaries) {
    const auto r = call(routes::list_runs, "GET", "/api/v1/runs?projects=pa", kAlice);
    ASSERT_EQ(r.status, 200u);
    // Only a1 is listed, yet the header says 3: the total here is not narrowed by the projects
    // filter.
    EXPECT_EQ(r.headers.get("x-total-count"), "3");
    // Summary entries keep their members in name order (best, best_step, last, max, min), and
    // owner_id comes last in each item.
    EXPECT_EQ(r.body,
              R"([{"run_id":"a1","name":"val-LOSS","state":"running","project":"pa","created_at":1.0,)"
              R"("sweep_id":null,"config":{"lr":1.0},"env":{},"summary":{)"
              R"("acc/":{"best":0.97,"best_step":4,"last":0.95,"max":0.97,"min":0.1},)"
              R"("loss/train":{"best":null,"best_step":null,"last":null,"max":null,"min":null}},)"
              R"("owner_id":)" + std::to_string(alice) + "}]");
    // Read with the run it belongs to, never the page's at once.
    EXPECT_EQ(storage->call_count("listed_summary"), 1u);
    EXPECT_EQ(storage->call_count("get_summary"), 0u);
}

// With limit=1 and name=loss, storage hands back only a3. The name filter then drops it and
// nothing is left, even though a1 matches. With limit=2 and offset=1, storage skips a3 and gives
// a2 and a1.
TEST_F(RunListingTest, FiltersInMemoryAfterStoragePages) {
    struct Case {
        std::string query;
        Ids expected;
    };
    // When projects is given, project=pa is ignored and each entry is trimmed. A list of blank
    // entries matches nothing. An empty name or an expression that does not parse matches every
    // run.
    const Case cases[] = {
        {"", {"a3", "a2", "a1"}},
        {"?project=pa", {"a1"}},
        {"?project=pa&projects=pb,%20pc%20", {"a3", "a2"}},
        {"?projects=%20,%20", {}},
        {"?name=loss", {"a1"}},
        {"?name=%C3%BCBER", {"a2"}},       // "üBER" matches "Überlauf"
        {"?name=a3", {"a3"}},              // a run without a name is found by its id
        {"?name=", {"a3", "a2", "a1"}},
        {"?expr=metric.acc%3E0.9", {"a1"}},
        {"?expr=config.lr%3E%3D2", {"a3", "a2"}},
        {"?expr=not%20an%20expression%20((", {"a3", "a2", "a1"}},
        {"?limit=1&name=loss", {}},        // storage pages before the name filter
        {"?limit=2&offset=1", {"a2", "a1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;
    // The administrator sees bob's run through a project filter, and all five runs with no filter,
    // the ownerless one included.
    EXPECT_EQ(ids("?project=pz", kAdmin), Ids{"b1"});
    EXPECT_EQ(ids("", kAdmin).size(), 5u);
    EXPECT_EQ(ids("", kBob), Ids{"b1"});
}

TEST_F(RunListingTest, RequestAndStorageFailures) {
    EXPECT_EQ(call(routes::list_runs, "GET", "/api/v1/runs", nullptr).status, 401u);
    // A bad limit is refused with 400 even without a token, so parameters are parsed before the
    // caller is checked.
    EXPECT_EQ(call(routes::list_runs, "GET", "/api/v1/runs?limit=x", nullptr).status, 400u);
    EXPECT_EQ(call(routes::list_runs, "GET", "/api/v1/runs?name=a&name=b", kAlice).status, 400u);

    // A count failure and failing summary reads degrade the answer rather than fail it: the total
    // reads 0 and summaries are empty objects.
    storage->fail("count_runs", StorageError::database("locked"), 1);
    storage->fail("listed_summary", StorageError::database("locked"));
    const auto degraded = call(routes::list_runs, "GET", "/api/v1/runs?projects=pa", kAlice);
    EXPECT_EQ(degraded.status, 200u);
    EXPECT_EQ(degraded.headers.get("x-total-count"), "0");
    EXPECT_EQ(read_json_value(degraded.body).value()[0].at("summary"), JsonValue::object());

    // A failure while reading the run rows themselves does fail the request, and the log line
    // names the list_runs context.
    storage->fail("each_listed_run", StorageError::database("locked"), 1);
    const auto failed = call(routes::list_runs, "GET", "/api/v1/runs", kAlice);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_NE(logged().find("context=\"list_runs\""), std::string::npos) << logged();
}

class SweepListingTest : public runs_testing::RunsFixture {
protected:
    void add_swept(const std::string& id, std::optional<std::string> sweep, JsonValue config, double at,
                   std::int64_t owner) {
        add_run(id, "p", owner, at, "running", [&](RunMeta& run) {
            run.sweep_id = std::move(sweep);
            run.config = std::move(config);
        });
    }
    // A missing total header reads as an empty string through value_or.
    JsonValue sweeps(const std::string& query, const char* token = kAlice, std::string* total = nullptr) {
        const auto r = call(routes::list_sweeps, "GET", "/api/v1/sweeps" + query, token);
        EXPECT_EQ(r.status, 200u) << query;
        if (total) *total = std::string(r.headers.get("x-total-count").value_or(""));
        return read_json_value(r.body).value();
    }
};

// r5's empty sweep id and r6's absent one form no group, and bob's s3 is hidden from alice, so
// alice sees three groups.
TEST_F(SweepListingTest, GroupsEveryVisibleRunBySweep) {
    add_swept("r1", "s1", JsonValue{{"lr", 1}, {"bs", 2}}, 1.0, alice);
    add_swept("r2", "s1", JsonValue{{"lr", 1}, {"seed", 3}}, 2.0, alice);
    add_swept("r3", "s1", JsonValue::array({1, 2}), 3.0, alice);
    add_swept("r4", "s2", JsonValue::object(), 4.0, alice);
    add_swept("r5", "", JsonValue::object(), 5.0, alice);
    add_swept("r6", std::nullopt, JsonValue::object(), 6.0, alice);
    add_swept("b1", "s3", JsonValue::object(), 7.0, bob);
    // More runs than a default page: the groups still cover every run.
    for (int i = 0; i < 120; ++i) add_swept("big" + std::to_string(i), "s4", JsonValue::object(), 10.0 + i, alice);

    std::string total;
    const auto all = sweeps("", kAlice, &total);
    EXPECT_EQ(total, "3");
    ASSERT_EQ(all.size(), 3u);
    // Groups come largest first: s4 (120), s1 (3), s2 (1). In s1, r3's array config adds no keys,
    // r2 adds lr and seed, then r1 adds only bs.
    EXPECT_EQ(all[0].at("sweep_id"), "s4");
    EXPECT_EQ(all[0].at("run_count"), 120);
    // Keys in order of first appearance, each run's own keys in ascending order.
    EXPECT_EQ(all[1], read_json_value(R"({"sweep_id":"s1","run_count":3,"run_ids":["r3","r2","r1"],)"
                                      R"("config_keys":["lr","seed","bs"],"best_metric":null})")
                          .value());
    EXPECT_EQ(all[2].at("sweep_id"), "s2");

    // The total header counts all groups, not just the page that is returned.
    const auto page = sweeps("?offset=1&limit=1", kAlice, &total);
    EXPECT_EQ(total, "3");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].at("sweep_id"), "s1");
    EXPECT_TRUE(sweeps("?offset=7").empty());
    // A negative offset yields no groups, while a negative limit on the next line lifts the limit.
    EXPECT_TRUE(sweeps("?offset=-1").empty());
    EXPECT_EQ(sweeps("?limit=-1").size(), 3u);
    // The administrator also sees bob's s3 group.
    EXPECT_EQ(sweeps("", kAdmin).size(), 4u);
    EXPECT_EQ(sweeps("?project=other").size(), 0u);
}

// The answer is what it was when whole runs were read: every group's config member names in order
// of first appearance, over nested, empty, non-object and unicode configs and large ones; and only
// ids and member names are read.
TEST_F(SweepListingTest, AnswersFromMemberNamesAsFromWholeConfigs) {
    // 20,000 members, each holding a nested value, so the member-name path is checked on a large
    // config.
    JsonValue large = JsonValue::object();
    for (int k = 0; k < 20'000; ++k) large["param_" + std::to_string(k)] = JsonValue{{"v", k}, {"w", {1.5, "x"}}};
    const JsonValue configs[] = {
        read_json_value(R"({"b":{"inner":{"deep":[1,{"x":2}]}},"a":[{"k":1}],"\u00e9t\u00e9":"s","":0})").value(),
        JsonValue::object(),
        JsonValue::array({1, "a", JsonValue::object()}),
        JsonValue("text"),
        JsonValue(),
        read_json_value(R"({"z\"q":null,"tab\t":true,"\u0001":1,"\ud83d\ude00":{},"Z":[],"a":2})").value(),
        large,
        read_json_value(R"({"lr":0.1,"batch":32,"b":1})").value(),
    };
    // This adds 24 runs, six in each of sw0 to sw3. Configs cycle over all eight kinds, and
    // created_at repeats every seven runs, so some runs share a time.
    for (std::size_t i = 0; i < 3 * std::size(configs); ++i) {
        const std::string sweep = "sw" + std::to_string(i % 4);
        add_swept("c" + std::to_string(i), sweep, configs[i % std::size(configs)], 1.0 + static_cast<double>(i % 7),
                  alice);
    }
    // The answer built from the runs read whole, as it always was.
    const auto runs = storage->list_runs(RunFilter{.limit = kNoLimit, .owner_id = alice}).value();
    std::vector<std::pair<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>> groups;
    for (const auto& run : runs) {
        auto it = std::ranges::find(groups, *run.sweep_id, [](const auto& g) { return g.first; });
        if (it == groups.end()) it = groups.insert(groups.end(), {*run.sweep_id, {}});
        it->second.first.push_back(run.run_id);
        // A config that is not an object still counts its run but adds no keys.
        if (!run.config.is_object()) continue;
        for (const auto& [key, value] : run.config.items()) {
            if (std::ranges::find(it->second.second, key) == it->second.second.end()) it->second.second.push_back(key);
        }
    }
    // All four groups have six runs, so the stable sort leaves them in order of first appearance.
    std::ranges::stable_sort(groups, std::greater<>{}, [](const auto& g) { return g.second.first.size(); });
    // Writes a JSON array of strings, escaping each one through write_json_string.
    const auto strings = [](std::string& out, const std::vector<std::string>& texts) {
        out += "[";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) out += ",";
            write_json_string(out, texts[i]);
        }
        out += "]";
    };
    std::string expected = "[";
    for (const auto& [sweep, members] : groups) {
        // A size above 1 means at least one object follows the opening bracket.
        if (expected.size() > 1) expected += ",";
        expected += "{\"sweep_id\":";
        write_json_string(expected, sweep);
        expected += ",\"run_count\":" + std::to_string(members.first.size()) + ",\"run_ids\":";
        strings(expected, members.first);
        expected += ",\"config_keys\":";
        strings(expected, members.second);
        expected += ",\"best_metric\":null}";
    }
    expected += "]";

    // Marks the call log so that only the calls this request makes are counted.
    const auto before = storage->calls().size();
    const auto r = call(routes::list_sweeps, "GET", "/api/v1/sweeps", kAlice);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, expected);
    auto calls = storage->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::ranges::count(calls, "list_runs"), 0) << "no run read whole";
    EXPECT_EQ(std::ranges::count(calls, "each_run_config_keys"), 1);
}

TEST_F(SweepListingTest, Failures) {
    EXPECT_EQ(call(routes::list_sweeps, "GET", "/api/v1/sweeps", nullptr).status, 401u);
    // A fractional offset is refused with 400.
    EXPECT_EQ(call(routes::list_sweeps, "GET", "/api/v1/sweeps?offset=1.5", kAlice).status, 400u);
    // The failure is armed for one call. The handler turns it into a 500 and logs it under
    // list_sweeps.
    storage->fail("each_run_config_keys", StorageError::database("locked"), 1);
    EXPECT_EQ(call(routes::list_sweeps, "GET", "/api/v1/sweeps", kAlice).status, 500u);
    EXPECT_NE(logged().find("context=\"list_sweeps\""), std::string::npos);
}

}  // namespace
}  // namespace vondrik
