/*
 * Contract tests run against a Storage backend through the parameterised StorageContract fixture,
 * and are instantiated here only with MemoryStorage. Helpers build RunMeta records, and the tests
 * pin down what a backend must agree on: run state changes and heartbeats, listing order and
 * paging, sizes given before a read that match or bound that read, summaries and write groups,
 * users, tokens and shares, project ownership at creation, run stamps and the checked writes that
 * rely on them, and what deleting runs removes. Two tests bound peak allocation by running a
 * single call inside an AllocationTally.
 */
#include "core/run_manager/run_manager.hpp"
#include "tests/core/allocation_tally.hpp"
#include "tests/support/memory_storage.hpp"
#include "tests/support/storage_contract.hpp"

#include "core/json/json_writer.hpp"
#include "core/util/clock.hpp"

#include <algorithm>
#include <array>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace vondrik::testing {
namespace {

// Config and env are set to empty JSON objects, so whole-run comparisons see defined trees. Every
// other field keeps its default unless a test sets it.
RunMeta contract_run(const std::string& id, const std::string& project, double created_at,
                     std::string state = "running") {
    RunMeta run;
    run.run_id = id;
    run.project = project;
    run.state = std::move(state);
    run.config = JsonValue::object();
    run.env = JsonValue::object();
    run.created_at = created_at;
    return run;
}

TEST_P(StorageContract, HeartbeatOfUnknownRunIsNotFoundWithTheRunId) {
    auto result = storage().heartbeat("run_missing", 1.0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageError::Kind::NotFound);
    // The error text carries the missing run id after the "not found: " prefix.
    EXPECT_EQ(result.error().display(), "not found: run_missing");
}

TEST_P(StorageContract, HeartbeatChangesOnlyHeartbeatAt) {
    auto run = contract_run("r1", "p", 10.0);
    run.name = "first";
    ASSERT_TRUE(storage().upsert_run(run));
    ASSERT_TRUE(storage().heartbeat("r1", 42.5));
    auto stored = storage().get_run("r1");
    ASSERT_TRUE(stored && *stored);
    run.heartbeat_at = 42.5;
    // The stamp is assigned by storage and can't be predicted, so it is copied from the stored
    // run. Everything else must equal the written run plus the new heartbeat.
    run.stamp = (*stored)->stamp;
    EXPECT_EQ(**stored, run);
}

// A state change finds the run in the step that writes it: a run not stored (deleted meanwhile)
// is not found and never written back; the conditions of a finish and of the heartbeat sweep
// decide in the same step.
TEST_P(StorageContract, StateChangesFindTheRunOrAnswerNotFound) {
    // keep_final lets a finish override archived but not crashed, as the second and third cases
    // show.
    const RunStateChange finish{.state = "finished", .keep_final = true};
    // With now 100 and timeout 30, a heartbeat counts as stale only below 70. So 69.0 crashes,
    // 70.0 is kept, and a run with no heartbeat or not running is never crashed.
    const RunStateChange crash{.state = "crashed", .stale = RunStateChange::StaleHeartbeat{100.0, 30.0}};
    const RunStateChange resume{.state = "running", .heartbeat_at = 99.0};
    struct Case {
        const char* name;
        const char* state;
        std::optional<double> heartbeat_at;
        RunStateChange change;
        bool applied;
        const char* after;
    };
    const Case cases[] = {
        {"finish of a running run", "running", 50.0, finish, true, "finished"},
        {"finish of an archived run", "archived", 50.0, finish, true, "finished"},
        {"finish keeps a crash", "crashed", 50.0, finish, false, "crashed"},
        {"the sweep crashes a stale run", "running", 69.0, crash, true, "crashed"},
        {"the sweep keeps a fresh run", "running", 70.0, crash, false, "running"},
        {"the sweep keeps a run without heartbeat", "running", std::nullopt, crash, false, "running"},
        {"the sweep keeps a finished run", "finished", 1.0, crash, false, "finished"},
        {"resume sets the heartbeat too", "killed", 1.0, resume, true, "running"},
    };
    // Each case gets its own run id, so one case's outcome can't affect the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "r" + std::to_string(n++);
        auto run = contract_run(id, "p", 1.0, c.state);
        run.heartbeat_at = c.heartbeat_at;
        run.name = "kept";
        ASSERT_TRUE(storage().upsert_run(run));
        auto changed = storage().set_run_state(id, c.change);
        ASSERT_TRUE(changed) << changed.error().display();
        EXPECT_EQ(*changed, c.applied);
        const auto stored = storage().get_run(id).value();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.after);
        EXPECT_EQ(stored->name, "kept");
        // The heartbeat changes only when the change was applied and carries one: the resume case
        // ends at 99.0. The crash case keeps its 69.0 because the crash change sets no heartbeat.
        EXPECT_EQ(stored->heartbeat_at, c.applied && c.change.heartbeat_at ? c.change.heartbeat_at : c.heartbeat_at);
    }
    // A plain archive is included too, so every kind of change on a missing id answers
    // not_found("gone") and never creates the run.
    for (const auto& change : {finish, crash, resume, RunStateChange{.state = "archived"}}) {
        SCOPED_TRACE(change.state);
        auto gone = storage().set_run_state("gone", change);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), StorageError::not_found("gone"));
        EXPECT_FALSE(storage().get_run("gone").value());
    }
}

TEST_P(StorageContract, RunsListNewestFirstWithFiltersAndPaging) {
    // Runs r0 to r4 are created at 100 to 104, and even i goes to project "even": r0, r2 and r4.
    for (int i = 0; i < 5; ++i) {
        auto run = contract_run("r" + std::to_string(i), i % 2 ? "odd" : "even", 100.0 + i);
        ASSERT_TRUE(storage().upsert_run(run));
    }
    auto all = storage().list_runs(RunFilter{});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ(all->front().run_id, "r4");
    EXPECT_EQ(all->back().run_id, "r0");

    // Newest first, the even runs are r4, r2, r0. Offset 1 with limit 1 leaves r2. count_runs
    // ignores limit and offset, so it still answers 3.
    RunFilter even{.project = "even", .limit = 1, .offset = 1};
    auto page = storage().list_runs(even);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().run_id, "r2");
    EXPECT_EQ(storage().count_runs(even).value(), 3);

    // expr is never read by a backend.
    RunFilter with_expr{.project = "even", .expr = "name == \"nothing\""};
    EXPECT_EQ(storage().list_runs(with_expr)->size(), 3u);
}

TEST_P(StorageContract, NoLimitListsEveryRun) {
    // With kNoLimit all 130 runs must come back, so a backend can't cap a listing that asks for no
    // limit.
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(storage().upsert_run(contract_run("r" + std::to_string(i), "p", i)));
    EXPECT_EQ(storage().list_runs(RunFilter{.limit = kNoLimit})->size(), 130u);
}

// The sweep's reading: the running runs by id, bytewise, a page after a given id at a time, each
// with its heartbeat; runs in any other state, and their configs, are left unread.
TEST_P(StorageContract, RunningHeartbeatsArePagedByIdAfterTheLastOne) {
    struct Stored {
        const char* id;
        const char* project;
        const char* state;
        std::optional<double> heartbeat_at;
    };
    // Ids mix upper case, a prefix pair, a two-byte UTF-8 id and runs that aren't running. Each
    // gets a 4096-byte config member below.
    const Stored stored[] = {
        {"b", "p", "running", 5.0},    {"a", "q", "running", std::nullopt}, {"B", "p", "running", 7.5},
        {"c", "q", "finished", 1.0},   {"ab", "p", "running", 2.0},         {"d", "p", "archived", 1.0},
        {"\xc3\xa9", "q", "running", 3.0}, {"e", "p", "crashed", 1.0},
    };
    for (const auto& run : stored) {
        auto meta = contract_run(run.id, run.project, 1.0, run.state);
        meta.heartbeat_at = run.heartbeat_at;
        meta.config["big"] = std::string(4096, 'c');
        ASSERT_TRUE(storage().upsert_run(meta));
    }
    // In bytewise order "B" (0x42) sorts before lower case, and the UTF-8 lead byte 0xC3 sorts
    // after "b". Only the five running runs appear, and a missing heartbeat stays nullopt.
    const std::vector<RunHeartbeat> all{
        {"B", 7.5}, {"a", std::nullopt}, {"ab", 2.0}, {"b", 5.0}, {"\xc3\xa9", 3.0}};
    struct Case {
        std::optional<std::string> after;
        std::size_t limit;
        std::vector<RunHeartbeat> want;
    };
    // "after" is exclusive and need not be a stored id: "aa" starts at "ab", and "c" leaves only
    // the UTF-8 id. A limit of 0 answers nothing.
    const Case cases[] = {
        {std::nullopt, 100, all},
        {std::nullopt, 2, {all[0], all[1]}},
        {"a", 2, {all[2], all[3]}},
        {"aa", 100, {all[2], all[3], all[4]}},
        {"c", 100, {all[4]}},
        {"\xc3\xa9", 100, {}},
        {std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage().list_running_heartbeats(c.after, c.limit).value(), c.want)
            << c.after.value_or("(none)") << " " << c.limit;
    }
}

// The heartbeat sweep over runs of large configs holds none of them: what a round holds stays
// far below one config's size times the runs, and every stale run is still marked crashed.
TEST_P(StorageContract, TheHeartbeatSweepHoldsNoConfig) {
    // Sixteen runs with 1 MiB configs and 256 KiB envs: read together they would far exceed the
    // bound checked below.
    constexpr std::size_t kConfigBytes = std::size_t{1} << 20;
    constexpr int kRuns = 16;
    constexpr double kNow = 1'000'000.0;
    for (int i = 0; i < kRuns; ++i) {
        auto run = contract_run("big" + std::to_string(i), "p", i);
        run.config["blob"] = std::string(kConfigBytes, static_cast<char>('a' + i));
        run.env["blob"] = std::string(kConfigBytes / 4, 'e');
        // Each heartbeat lies 100 s before kNow, past the 60 s timeout given to the manager, so
        // check_timeouts must crash all sixteen.
        run.heartbeat_at = kNow - 100.0;
        ASSERT_TRUE(storage().upsert_run(run));
    }
    // The manager reads time from the lambda instead of a clock, so the staleness above is exact.
    const RunManager manager(storage_, std::chrono::seconds(60), [] { return kNow; });
    StorageResult<std::uint64_t> crashed = 0;
    std::int64_t peak = 0;
    {
        // The tally is limited to the block, so its peak covers only the check_timeouts call.
        AllocationTally tally;
        crashed = manager.check_timeouts();
        peak = tally.peak();
    }
    ASSERT_TRUE(crashed) << crashed.error().display();
    EXPECT_EQ(*crashed, static_cast<std::uint64_t>(kRuns));
    // One run at a time at most (the file store reads each running run's file, and rewrites the
    // file of one it marks crashed), never the runs' configs together (more than 16 MiB).
    EXPECT_LT(peak, static_cast<std::int64_t>(6 * kConfigBytes));
    EXPECT_EQ(storage().count_runs(RunFilter{.state = "crashed"}).value(), kRuns);
}

TEST_P(StorageContract, MetricsComeBackByStepAndFiltered) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    // Rows are inserted out of step order, and one "acc" row sits among the "loss" rows.
    const std::array rows{MetricRow{"r1", 3, 1.0, "loss", "train", 0.3}, MetricRow{"r1", 1, 1.0, "loss", "train", 0.1},
                          MetricRow{"r1", 2, 1.0, "acc", "", 0.5}, MetricRow{"r1", 2, 1.0, "loss", "train", 0.2}};
    ASSERT_TRUE(storage().insert_metrics(rows));
    // Steps 3, 1, 2 come back as 1, 2, 3, and the acc row is filtered out by key.
    auto loss = storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .context = "train"});
    ASSERT_TRUE(loss);
    ASSERT_EQ(loss->size(), 3u);
    EXPECT_EQ((*loss)[0].step, 1);
    EXPECT_EQ((*loss)[2].step, 3);
    // after_step is exclusive and no context is given, so only the step 3 row (0.3) is left.
    auto after = storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .after_step = 2});
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().value, 0.3);
    EXPECT_EQ(storage().get_max_step("r1").value(), std::optional<std::int64_t>(3));
    // An unknown run has no max step: the answer is nullopt, not an error.
    EXPECT_EQ(storage().get_max_step("nothing").value(), std::nullopt);
}

// What a histogram read will hold, counted before it reads: its records, their buckets and texts,
// exactly as the read returns them. "w/x" and "w?x" share a file where names are file names; a
// context's bytes are counted, not its characters.
TEST_P(StorageContract, HistogramsAreCountedAsTheyReadBack) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("r2", "p", 2.0)));
    // A row with n buckets has n limits and n-1 counts. So 0 buckets gives neither, 1 gives one
    // limit, and the tiny limits and large counts make long texts.
    const auto row = [](std::string run, std::int64_t step, std::string key, std::string context, int buckets) {
        HistogramRow h{.run_id = std::move(run), .step = step, .key = std::move(key), .context = std::move(context)};
        for (int i = 0; i < buckets; ++i) h.bucket_limits.push_back(-1.5e-300 * i);
        for (int i = 0; i + 1 < buckets; ++i) h.bucket_counts.push_back(1234567890123 * i);
        return h;
    };
    const std::vector<HistogramRow> rows{row("r1", 2, "w/x", "", 5),     row("r1", 1, "w?x", "", 3),
                                         row("r1", 1, "w/x", "", 1),     row("r1", 2, "w?x", "", 0),
                                         row("r1", 3, "b", "tr\u00e9", 64), row("r2", 1, "w/x", "", 7)};
    ASSERT_TRUE(storage().insert_histograms(rows));
    const struct {
        std::optional<std::string> key;
        std::optional<std::string> context;
        std::size_t records;
    } cases[] = {{std::nullopt, std::nullopt, 5}, {"w/x", std::nullopt, 2}, {"w?x", "", 2},
                 {std::nullopt, "tr\u00e9", 1}, {"none", std::nullopt, 0}};
    for (const auto& c : cases) {
        const std::string name = c.key.value_or("-") + "|" + c.context.value_or("-");
        auto read = storage().query_histograms("r1", c.key, c.context);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->size(), c.records) << name;
        // The expected count is built from exactly the records the read returned, so
        // count_histograms must agree with query_histograms and not just with the inserted rows.
        HistogramCount want;
        for (const auto& h : *read) want.add(h);
        auto counted = storage().count_histograms("r1", c.key, c.context);
        ASSERT_TRUE(counted) << counted.error().display();
        EXPECT_EQ(*counted, want) << name;
    }
    // An unknown run counts as the empty HistogramCount rather than failing.
    EXPECT_EQ(storage().count_histograms("nothing", std::nullopt, std::nullopt).value(), HistogramCount{});
}

// A listing's size, given before it reads: never less than the texts of the records it then
// reads, nor than their number where the store tells it.
TEST_P(StorageContract, RunRecordsAreSizedAtLeastAsLargeAsTheirTexts) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("r2", "p", 2.0)));
    const std::string body(3000, 'b');
    const std::vector<TextRow> texts{{"r1", 1, "a", body}, {"r1", 2, "a", "\xc3\xa9"}, {"r1", 3, "b", body}, {"r2", 1, "a", body}};
    ASSERT_TRUE(storage().insert_texts(texts));
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 1, "f", "svg", body}));
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 2, "g", "svg", body}));
    TableRow table{.run_id = "r1", .step = 1, .name = "t", .columns = {"x"}};
    table.data = JsonValue::array({JsonValue::array({body})});
    ASSERT_TRUE(storage().insert_table(table));
    ASSERT_TRUE(storage().insert_media(MediaRow{.run_id = "r1", .step = 1, .name = "m", .kind = "image", .ext = "png",
                                               .hash = "h", .file_path = body}));
    ASSERT_TRUE(storage().insert_media(MediaRow{.run_id = "r1", .step = 2, .name = "n", .kind = "audio", .ext = "wav",
                                               .hash = "h", .file_path = "p"}));
    const struct {
        const char* name;
        RunRecords what;
        std::optional<std::string> filter;
        std::optional<std::int64_t> after_step;
        std::uint64_t records;
        std::uint64_t bytes;  // the texts the listing reads
    } cases[] = {
        {"texts of a", RunRecords::Texts, "a", std::nullopt, 2, 2 * 3 + 3000 + 2},
        {"texts after 1", RunRecords::Texts, std::nullopt, 1, 2, 2 * 3 + 3000 + 2},
        {"every text", RunRecords::Texts, "", std::nullopt, 3, 3 * 3 + 6002},
        {"figures of f", RunRecords::Figures, "f", std::nullopt, 1, 2 + 1 + 3 + 3000},
        {"tables", RunRecords::Tables, std::nullopt, std::nullopt, 1, 2 + 1 + 3000},
        {"image media", RunRecords::Media, "image", std::nullopt, 1, 2 + 1 + 5 + 3 + 1 + 3000},
        {"none", RunRecords::Figures, "none", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto size = storage().size_run_records(c.what, "r1", c.filter, c.after_step);
        ASSERT_TRUE(size) << size.error().display();
        // Bytes are a lower bound only. Records must reach the expected number unless the store
        // answers 0 because it can't tell the count.
        EXPECT_GE(size->bytes, c.bytes) << c.name;
        EXPECT_TRUE(size->records >= c.records || size->records == 0) << c.name;
    }
    EXPECT_EQ(storage().size_run_records(RunRecords::Texts, "nothing", std::nullopt, std::nullopt).value(), RecordsSize{});
}

// A run's dashboards and a user's tokens are sized by exactly what their listings read.
TEST_P(StorageContract, DashboardsAndTokensAreSizedByTheirTexts) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("r2", "p", 2.0)));
    const std::string layout(5000, 'l');
    ASSERT_TRUE(storage().insert_run_dashboard(RunDashboardRow{.run_id = "r1", .title = "t\xc3\xa9", .layout = layout}));
    ASSERT_TRUE(storage().insert_run_dashboard(RunDashboardRow{.run_id = "r1", .title = "", .layout = "{}"}));
    ASSERT_TRUE(storage().insert_run_dashboard(RunDashboardRow{.run_id = "r2", .title = "x", .layout = layout}));
    std::uint64_t dashboard_bytes = 0;
    const auto listed = storage().list_run_dashboards("r1").value();
    for (const auto& d : listed) {
        // Dashboard ids are generated on insert, so the expected bytes are taken from the listing
        // itself: id, run id, title and layout of each.
        dashboard_bytes += d.id.value_or("").size() + d.run_id.size() + d.title.size() + d.layout.size();
    }
    // r2's dashboard is excluded, and the sum must be exact.
    EXPECT_EQ(storage().size_run_dashboards("r1").value(), (RecordsSize{2, dashboard_bytes}));
    EXPECT_EQ(storage().size_run_dashboards("none").value(), RecordsSize{});

    UserRow user{.id = std::nullopt, .username = "u", .password = "x", .role = "experimenter"};
    const auto id = storage().insert_user(user).value();
    user.username = "v";
    const auto other = storage().insert_user(user).value();
    ASSERT_TRUE(storage().create_api_token("tok-1", id, "laptop", std::nullopt));
    ASSERT_TRUE(storage().create_api_token(std::string(300, 'k'), id, std::nullopt, now_ts()));
    ASSERT_TRUE(storage().create_api_token("tok-3", other, "ci", std::nullopt));
    // A token counts its text and its name, so 5 + 6 for "tok-1"/"laptop" and 300 for the unnamed
    // one. The token with an expiry at now_ts() is still counted.
    EXPECT_EQ(storage().size_api_tokens(id).value(), (RecordsSize{2, 5 + 6 + 300}));
    EXPECT_EQ(storage().size_api_tokens(other).value(), (RecordsSize{1, 5 + 2}));
    // A user id with no tokens sizes as zero records and zero bytes.
    EXPECT_EQ(storage().size_api_tokens(other + 100).value(), RecordsSize{});
}

// A page of runs is sized as list_runs reads it, at least by its texts; a run's state is read
// without the rest of it.
TEST_P(StorageContract, RunPagesAreSizedAsListedAndStatesReadAlone) {
    for (int i = 0; i < 6; ++i) {
        // Runs r0 to r5 are created at 10 + i % 4, so r0/r4 and r1/r5 tie. Only r0 and r3 are
        // running, odd i belong to owner 7, and configs grow by 50 members per run.
        auto run = contract_run("r" + std::to_string(i), i % 2 ? "odd" : "even", 10.0 + i % 4,
                                i % 3 ? "finished" : "running");
        run.owner_id = i % 2 ? 7 : 8;
        for (int k = 0; k < i * 50; ++k) run.config["key_" + std::to_string(k)] = JsonValue::array({k, "v\xc3\xa9"});
        run.env["host"] = std::string(i * 100, 'h');
        if (i == 2) run.tags = std::vector<std::string>{"a", "bb"};
        run.name = "n" + std::to_string(i);
        ASSERT_TRUE(storage().upsert_run(run));
    }
    // Among these, limit 0 and an offset past the six runs give empty pages, which must size as
    // zero bytes.
    const RunFilter filters[] = {
        {.limit = 2, .offset = 1}, {.project = "odd", .limit = 100}, {.limit = kNoLimit},
        {.state = "finished", .limit = kNoLimit, .owner_id = 8}, {.limit = 0}, {.limit = 3, .offset = 9},
    };
    for (const auto& filter : filters) {
        const auto listed = storage().list_runs(filter).value();
        std::uint64_t texts = 0;
        for (const auto& run : listed) {
            texts += run.run_id.size() + run.project.size() + run.state.size() + json_value_text(run.config).size() +
                     json_value_text(run.env).size();
        }
        const auto size = storage().size_runs(filter).value();
        // Records must equal the listing exactly, while bytes only have to cover the listed texts.
        EXPECT_EQ(size.records, listed.size()) << filter.limit.value_or(-2) << " " << filter.offset.value_or(-2);
        EXPECT_GE(size.bytes, texts);
        if (listed.empty()) {
            EXPECT_EQ(size.bytes, 0u);
        }
        // Each run of the page sized alone, in the same order, and then read with its texts: those
        // our writer stored are as is and give the trees list_runs gives.
        const auto sizes = storage().size_each_run(filter).value();
        ASSERT_EQ(sizes.size(), listed.size());
        std::uint64_t each = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i].run_id, listed[i].run_id);
            EXPECT_EQ(sizes[i].project, listed[i].project);
            each += sizes[i].bytes;
        }
        // The per-run sizes come in list_runs order and must add up to the page size exactly.
        EXPECT_EQ(each, size.bytes);
        std::vector<RunMeta> read;
        ASSERT_TRUE(storage().each_listed_run(filter, sizes, [&](ListedRun& run) {
            // Configs and envs come back as stored text. The trees are copied from the listing
            // because ListedRun's own run lacks them.
            EXPECT_TRUE(run.config_as_is && run.env_as_is);
            EXPECT_EQ(run.config, json_value_text(listed[read.size()].config));
            EXPECT_EQ(run.env, json_value_text(listed[read.size()].env));
            run.run.config = listed[read.size()].config;
            run.run.env = listed[read.size()].env;
            read.push_back(std::move(run.run));
            return read.size() < 2;  // false stops the reading
        }));
        // The callback returns false after the second run, so at most the first two listed runs
        // are read.
        EXPECT_EQ(read, std::vector<RunMeta>(listed.begin(), listed.begin() + std::min<std::ptrdiff_t>(2, std::ssize(listed))));
    }

    // A sized page is read as sized: a run that left the filter since, or was never there, is left
    // out, and none is added.
    const RunFilter running{.state = "running", .limit = kNoLimit};
    // The two running runs are r3 (created 13) then r0 (created 10), so page[1] is r0.
    auto page = storage().size_each_run(running).value();
    ASSERT_EQ(page.size(), 2u);
    auto finished = contract_run(page[1].run_id, page[1].project, 10.0, "finished");
    ASSERT_TRUE(storage().upsert_run(finished));
    ASSERT_TRUE(storage().upsert_run(contract_run("r9", "even", 20.0, "running")));
    page.push_back(RunSize{.run_id = "gone", .project = "even"});
    std::vector<std::string> read_ids;
    ASSERT_TRUE(storage().each_listed_run(running, page, [&](ListedRun& run) {
        read_ids.push_back(run.run.run_id);
        return true;
    }));
    // r0 no longer matches the filter, r9 was never sized and "gone" doesn't exist, so only r3 is
    // read.
    EXPECT_EQ(read_ids, std::vector<std::string>{page[0].run_id});

    const std::vector<std::string> ids{"r1", "r4", "missing", "r1"};
    // first(3) drops the duplicate "r1". "missing" is simply omitted, and since the order of the
    // answer isn't fixed it is sorted before comparing.
    auto states = storage().get_run_states(std::span(ids).first(3)).value();
    std::ranges::sort(states, {}, &RunStateRow::run_id);
    // r1 is odd, so owner 7; r4 is even, so owner 8. Both are finished because i % 3 is nonzero.
    EXPECT_EQ(states, (std::vector<RunStateRow>{{"r1", "finished", 7}, {"r4", "finished", 8}}));
    EXPECT_TRUE(storage().get_run_states({}).value().empty());
}

// The narrow reads of the sweep and project listings give what list_runs's trees give: a
// config's top-level member names (of nested, empty, non-object and unicode configs alike), in
// list_runs's order, and a user's distinct projects.
TEST_P(StorageContract, RunConfigNamesAndProjectsAreWhatWholeRunsHold) {
    // Object configs with nested, empty, escaped and surrogate-pair member names sit beside
    // arrays, strings, null and a number, which have no member names at all.
    const JsonValue configs[] = {
        JsonValue::parse(R"({"b":{"inner":{"deep":[1,{"x":2}]}},"a":[{"k":1}],"\u00e9t\u00e9":"s","":0})"),
        JsonValue::object(),
        JsonValue::array({1, "a", JsonValue::object()}),
        JsonValue("text"),
        JsonValue(),
        JsonValue(3.5),
        JsonValue::parse(R"({"z\"q":null,"tab\t":true,"\u0001":1,"\ud83d\ude00":{},"Z":[]})"),
        JsonValue::parse(R"({"lr":0.1,"batch":32})"),
    };
    std::int64_t n = 0;
    for (const auto& config : configs) {
        for (int copy = 0; copy < 2; ++copy, ++n) {
            // Two runs per config give sixteen runs. Creation times repeat every five, so ties
            // test ordering, and the projects "Proj" and "proj-é" differ in case.
            auto run = contract_run("c" + std::to_string(n), n % 3 ? "proj-\xc3\xa9" : "Proj", 100.0 - n % 5);
            run.config = config;
            run.owner_id = n % 4 ? 5 : 6;
            // Runs with n % 5 == 0 have no sweep id. The others alternate between sw0 and sw1 by
            // parity.
            if (n % 5) run.sweep_id = "sw" + std::to_string(n % 2);
            ASSERT_TRUE(storage().upsert_run(run));
        }
    }
    const RunFilter filters[] = {
        {.limit = kNoLimit}, {.project = "Proj", .limit = kNoLimit}, {.limit = 3, .offset = 2},
        {.limit = kNoLimit, .owner_id = 5}, {.sweep_id = "sw1", .limit = kNoLimit},
    };
    for (const auto& filter : filters) {
        std::vector<RunConfigKeys> expected;
        const auto listed = storage().list_runs(filter).value();
        for (const auto& run : listed) {
            RunConfigKeys keys{.run_id = run.run_id, .sweep_id = run.sweep_id};
            // A non-object config contributes an empty name list, and names follow the order in
            // which items() gives them.
            if (run.config.is_object()) {
                for (const auto& [key, value] : run.config.items()) keys.config_keys.push_back(key);
            }
            expected.push_back(std::move(keys));
        }
        std::vector<RunConfigKeys> read;
        // The callback sees runs in list_runs order under every filter, including the paged one.
        ASSERT_TRUE(storage().each_run_config_keys(filter, [&](RunConfigKeys& run) { read.push_back(run); }));
        EXPECT_EQ(read, expected) << filter.limit.value_or(-2);
    }

    for (const std::int64_t owner : {5, 6, 7}) {
        std::set<std::string> expected;
        // Owner 7 has no runs, so it checks an empty project list and a zero size.
        const auto listed = storage().list_runs({.limit = kNoLimit, .owner_id = owner}).value();
        for (const auto& run : listed) {
            expected.insert(run.project);
        }
        const auto projects = storage().list_run_projects(owner).value();
        // The set gives distinct names in bytewise order, so "Proj" precedes "proj-é" because 'P'
        // < 'p'.
        EXPECT_EQ(projects, std::vector<std::string>(expected.begin(), expected.end())) << owner;
        RecordsSize size{.records = expected.size()};
        for (const auto& name : expected) size.bytes += name.size();
        EXPECT_EQ(storage().size_run_projects(owner).value(), size) << owner;
    }
}

// What the summary tap reads of a run is what get_run's answer holds: its stamp and, of its
// config's "metric_directions" object, the entries of the keys asked for, however awkward the
// config; no run for an id that names none.
TEST_P(StorageContract, RunDirectionsAreWhatTheWholeRunHolds) {
    // Only a "metric_directions" object at the top of an object config counts. A string, an array,
    // a nested copy, or an array holding such an object gives none.
    const JsonValue configs[] = {
        JsonValue::parse(R"({"a":[1],"metric_directions":{"loss":"max","acc":1,"x":null,"y":{"n":"max"}},"z":"t"})"),
        JsonValue::parse(R"({"metric_directions":{}})"),
        JsonValue::parse(R"({"metric_directions":"max"})"),
        JsonValue::parse(R"({"metric_directions":[{"loss":"max"}]})"),
        JsonValue::parse(R"({"nested":{"metric_directions":{"loss":"max"}}})"),
        JsonValue::parse(R"({"metric_directions":{"\u00e9t\u00e9":"MAX","a\"b\u0001":"min","":"max"}})"),
        JsonValue::parse(R"({"lr":0.1})"),
        JsonValue::object(),
        JsonValue::array({JsonValue::parse(R"({"metric_directions":{"loss":"max"}})")}),
        JsonValue("metric_directions"),
        JsonValue(),
        JsonValue(3.5),
    };
    // The asked list repeats "loss" and includes an absent key, plus escaped and empty keys, so
    // lookups must match bytes exactly and tolerate duplicates.
    const std::vector<std::string_view> asked = {"loss", "x", "y", "\xc3\xa9t\xc3\xa9", "a\"b\x01", "", "none", "loss"};
    std::int64_t n = 0;
    for (const auto& config : configs) {
        const std::string id = "d" + std::to_string(n++);
        auto run = contract_run(id, n % 2 ? "p" : "q", 1.0);
        run.config = config;
        // The env carries its own metric_directions, which must never leak into the answer.
        run.env = JsonValue::parse(R"({"metric_directions":{"env":"max"}})");
        ASSERT_TRUE(storage().upsert_run(run));
        const RunMeta whole = storage().get_run(id).value().value();
        // Without a directions object, metric_directions keeps its default value; with one, it
        // becomes an object of the asked keys that exist.
        RunDirections expected{.stamp = whole.stamp, .metric_directions = {}};
        if (whole.config.is_object()) {
            if (auto it = whole.config.find("metric_directions"); it != whole.config.end() && it->is_object()) {
                expected.metric_directions = JsonValue::object();
                for (std::string_view key : asked) {
                    if (auto entry = it->find(key); entry != it->end())
                        expected.metric_directions[std::string(key)] = *entry;
                }
            }
        }
        EXPECT_EQ(storage().get_run_directions(id, asked).value(), expected) << json_value_text(config);
    }
    // For d0, a null value and a nested object are returned as stored, and "acc", which wasn't
    // asked for, is left out.
    EXPECT_EQ(storage().get_run_directions("d0", asked).value()->metric_directions,
              JsonValue::parse(R"({"loss":"max","x":null,"y":{"n":"max"}})"));
    // With nothing asked, a run that has a directions object answers an empty object rather than
    // nothing.
    EXPECT_EQ(storage().get_run_directions("d0", {}).value()->metric_directions, JsonValue::object());
    EXPECT_EQ(storage().get_run_directions("d5", asked).value()->metric_directions,
              JsonValue::parse(R"({"\u00e9t\u00e9":"MAX","a\"b\u0001":"min","":"max"})"));
    // Ids are matched exactly as given: case differs for "D0", and "../d0" finds nothing.
    for (const std::string id : {"missing", "", "../d0", "D0"})
        EXPECT_EQ(storage().get_run_directions(id, asked).value(), std::nullopt) << id;

    // A run created again under its id answers the new run's stamp and directions.
    ASSERT_TRUE(storage().delete_run("d0"));
    // The new d0 gets a fresh stamp and its own directions, so nothing of the deleted run may be
    // answered.
    auto again = contract_run("d0", "p", 2.0);
    again.config = JsonValue::parse(R"({"metric_directions":{"acc":"min"}})");
    ASSERT_TRUE(storage().upsert_run(again));
    const std::string_view acc[] = {"acc"};
    EXPECT_EQ(storage().get_run_directions("d0", acc).value(),
              (RunDirections{.stamp = storage().get_run("d0").value().value().stamp,
                             .metric_directions = JsonValue::parse(R"({"acc":"min"})")}));
}

// Reading a run's directions never builds its config, nor its directions beyond the keys asked,
// into a tree, however large: what it holds stays near the config's text, far below the tree of
// its many members.
TEST_P(StorageContract, RunDirectionsHoldNoConfigTree) {
    constexpr int kMembers = 60'000;
    auto run = contract_run("wide", "p", 1.0);
    // Sixty thousand plain members plus a directions object of 120000 entries make the config text
    // large.
    for (int i = 0; i < kMembers; ++i) run.config["k" + std::to_string(i)] = i;
    JsonValue directions = JsonValue::object();
    for (int i = 0; i < 120'000; ++i) directions["m" + std::to_string(i)] = i % 2 ? "max" : "min";
    run.config["metric_directions"] = std::move(directions);
    run.env = JsonValue::parse(R"({"metric_directions":{"env":"max"}})");
    ASSERT_TRUE(storage().upsert_run(run));
    const auto text_bytes = static_cast<std::int64_t>(json_value_text(run.config).size());
    // m7 is odd, so "max", and m119998 is even, so "min". "loss" doesn't exist and is left out.
    const std::string_view asked[] = {"m7", "m119998", "loss"};
    StorageResult<std::optional<RunDirections>> read = std::nullopt;
    std::int64_t peak = 0;
    {
        AllocationTally tally;
        read = storage().get_run_directions("wide", asked);
        peak = tally.peak();
    }
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->metric_directions, JsonValue::parse(R"({"m7":"max","m119998":"min"})"));
    // The file store reads the run file as its bytes, SQLite the config's text; a tree of the
    // config, or of its directions alone, takes several times its text.
    EXPECT_LT(peak, 4 * text_bytes);
}

// A page of reports or explores is sized at least by the texts list_reports and list_explores
// read (exactly by them where storage reads only the page).
TEST_P(StorageContract, ReportAndExplorePagesAreSizedByTheirTexts) {
    for (int i = 0; i < 5; ++i) {
        // Report i belongs to owner 1 when i is odd and 2 otherwise, with project p or q and a
        // body of 100*i bytes. Every explore is in project p and grows with i.
        ReportRow report{.owner_id = i % 2 ? 1 : 2, .project = i % 2 ? "p" : "q", .title = "t" + std::to_string(i),
                         .body = std::string(100 * i, 'b'), .created_at = 1.0 + i};
        ASSERT_TRUE(storage().insert_report(report));
        ExploreRow explore{.owner_id = i % 2 ? 1 : 2, .project = "p", .title = "e\xc3\xa9",
                           .description = std::string(10 * i, 'd'), .run_ids = "[\"r1\"]",
                           .chart_defs = std::string(50 * i, 'c'), .config = "{}"};
        ASSERT_TRUE(storage().insert_explore(explore));
    }
    using Page = std::tuple<std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                            std::optional<std::int64_t>>;
    // Each tuple holds project, owner, limit and offset. The pages mix absent values, -1, an
    // offset of 4 with limit 10, and an unknown project.
    const Page pages[] = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                          {"p", std::nullopt, 1, std::nullopt},
                          {std::nullopt, 2, 2, 1},
                          {std::nullopt, std::nullopt, 10, 4},
                          {std::nullopt, std::nullopt, -1, 1},
                          {"p", std::nullopt, -1, -1},
                          {"none", std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& [project, owner, limit, offset] : pages) {
        RecordsSize reports;
        const auto listed_reports = storage().list_reports(project, owner, limit, offset).value();
        for (const auto& r : listed_reports) {
            ++reports.records;
            reports.bytes += r.id.value_or("").size() + r.project.size() + r.title.size() + r.body.size();
        }
        const auto sized_reports = storage().size_reports(project, owner, limit, offset).value();
        EXPECT_GE(sized_reports.bytes, reports.bytes);
        // A size of zero records means the store couldn't tell. Otherwise records and bytes must
        // equal what the listing read.
        if (sized_reports.records != 0) {
            EXPECT_EQ(sized_reports, reports);
        }
        RecordsSize explores;
        // list_explores needs an owner, so an absent owner is passed as 0 to both the listing and
        // the size.
        const auto listed_explores = storage().list_explores(owner.value_or(0), project, limit, offset).value();
        for (const auto& e : listed_explores) {
            ++explores.records;
            explores.bytes += e.id.value_or("").size() + e.project.size() + e.title.size() + e.description.size() +
                              e.run_ids.size() + e.chart_defs.size() + e.config.size();
        }
        const auto sized_explores = storage().size_explores(owner.value_or(0), project, limit, offset).value();
        EXPECT_GE(sized_explores.bytes, explores.bytes);
        if (sized_explores.records != 0) {
            EXPECT_EQ(sized_explores, explores);
        }
    }
}

// The series a selection covers, with their numbers of points: what a reader sizes before it
// reads, and the list it then reads one series at a time.
TEST_P(StorageContract, MetricSeriesAreListedByKeyThenContextWithTheirPoints) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("r2", "p", 2.0)));
    std::vector<MetricRow> rows;
    // r1 gets loss/train at steps 1-5, loss with empty context at 1-3, and acc/val and Loss/train
    // at step 4. r2's row must never be counted.
    for (std::int64_t step = 1; step <= 5; ++step) rows.push_back(MetricRow{"r1", step, 1.0, "loss", "train", 0.1});
    for (std::int64_t step = 1; step <= 3; ++step) rows.push_back(MetricRow{"r1", step, 1.0, "loss", "", 0.2});
    rows.push_back(MetricRow{"r1", 4, 1.0, "acc", "val", 0.5});
    rows.push_back(MetricRow{"r1", 4, 1.0, "Loss", "train", 0.5});  // upper case sorts first
    rows.push_back(MetricRow{"r2", 9, 1.0, "loss", "train", 0.9});
    ASSERT_TRUE(storage().insert_metrics(rows));

    using Counts = std::vector<MetricSeriesCount>;
    const struct {
        MetricQuery query;
        Counts want;
    } cases[] = {
        {{.run_id = "r1"}, {{"Loss", "train", 1}, {"acc", "val", 1}, {"loss", "", 3}, {"loss", "train", 5}}},
        {{.run_id = "r1", .key = "loss"}, {{"loss", "", 3}, {"loss", "train", 5}}},
        {{.run_id = "r1", .context = "train"}, {{"Loss", "train", 1}, {"loss", "train", 5}}},
        {{.run_id = "r1", .key = "loss", .context = ""}, {{"loss", "", 3}}},
        {{.run_id = "r1", .after_step = 3}, {{"Loss", "train", 1}, {"acc", "val", 1}, {"loss", "train", 2}}},
        // Counted up to one past max_points: past it, thinning reads no more.
        {{.run_id = "r1", .key = "loss", .max_points = 2}, {{"loss", "", 3}, {"loss", "train", 3}}},
        {{.run_id = "r1", .max_points = 3}, {{"Loss", "train", 1}, {"acc", "val", 1}, {"loss", "", 3}, {"loss", "train", 4}}},
        {{.run_id = "r1", .key = "none"}, {}},
    };
    for (const auto& c : cases) {
        auto listed = storage().list_metric_series(c.query);
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(*listed, c.want) << c.query.key.value_or("-") << "|" << c.query.context.value_or("-");
        // Each listed series reads back as that many points.
        if (c.query.max_points) continue;
        for (const auto& series : *listed) {
            auto read = storage().query_metrics(
                MetricQuery{.run_id = "r1", .key = series.key, .context = series.context, .after_step = c.query.after_step});
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), series.points) << series.key << "|" << series.context;
        }
    }
}

TEST_P(StorageContract, SummaryOfNoRunsIsEmpty) {
    // An empty id list answers an empty summary list, not an error.
    auto result = storage().get_summary({});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

// The summary tap sends one row per metric row, so a call holds several rows of a series, in
// order; each series ends as its last row, whatever the backend merges or writes on the way.
TEST_P(StorageContract, SummaryCallWithSeveralRowsPerSeriesStoresTheLastOfEach) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("r2", "p", 2.0)));
    // The value fields are derived from v so each row differs, and step comes from the argument.
    // The last field stays nullopt.
    auto row = [](std::string run, std::string key, std::string context, double v, std::int64_t step) {
        return SummaryRow{std::move(run), std::move(key), std::move(context), v, v + 1, step, v - 1, v + 2, std::nullopt};
    };
    const std::vector<SummaryRow> first{row("r1", "loss", "train", 3, 1), row("r1", "acc", "", 0.5, 1),
                                        row("r1", "loss", "train", 2, 2), row("r2", "loss", "train", 9, 1),
                                        row("r1", "loss", "", 7, 1),      row("r1", "loss", "train", 1, 3),
                                        row("r1", "acc", "", 0.6, 2)};
    ASSERT_TRUE(storage().upsert_summary(first));
    const std::vector<SummaryRow> second{row("r1", "loss", "train", 0.5, 4), row("r1", "loss", "train", 0.4, 5)};
    ASSERT_TRUE(storage().upsert_summary(second));

    auto stored = storage().get_summary(std::vector<std::string>{"r1", "r2"});
    ASSERT_TRUE(stored);
    // Sorted by run, key and context, because get_summary's order isn't part of the contract.
    std::ranges::sort(*stored, {}, [](const SummaryRow& s) { return std::tie(s.run_id, s.key, s.context); });
    // Each series equals its last row exactly: loss/train is 0.4 at step 5 from the second call,
    // and acc is 0.6 at step 2.
    EXPECT_EQ(*stored, (std::vector<SummaryRow>{row("r1", "acc", "", 0.6, 2), row("r1", "loss", "", 7, 1),
                                                row("r1", "loss", "train", 0.4, 5), row("r2", "loss", "train", 9, 1)}));
}

// The ingestion writer's group may fold the summary calls of many small batches: interleaved
// series, absent members among them, end as the same calls made one by one leave them, and a
// group that is rolled back keeps none of its summaries.
TEST_P(StorageContract, SummariesUpsertedInOneGroupEqualThoseUpsertedOneByOne) {
    auto row = [](std::string run, std::string key, std::string context, std::optional<double> v, std::int64_t step,
                  std::optional<double> user = std::nullopt) {
        return SummaryRow{std::move(run), std::move(key), std::move(context), v, v, step, v, v, user};
    };
    // One row has no value but a value in the last field. Grouped or not, the final summaries must
    // match.
    const std::vector<std::vector<SummaryRow>> batches{
        {row("r1", "loss", "train", 3, 1), row("r1", "acc", "", 0.5, 1)},
        {row("r2", "loss", "train", 9, 1), row("r1", "acc", "", 0.6, 2), row("r1", "loss", "train", 2, 2)},
        {row("r1", "loss", "", 7, 1), row("r1", "loss", "train", std::nullopt, 3, 4.0)},
        {row("r1", "acc", "", 0.4, 3)},
        {row("r1", "loss", "train", 1, 4), row("r2", "loss", "train", 8, 2)},
    };
    // A second storage from the same factory takes the calls one by one, as the reference.
    StorageHandle one_by_one = GetParam().open();
    for (const Storage* s : {&storage(), one_by_one.get()}) {
        ASSERT_TRUE(s->upsert_run(contract_run("r1", "p", 1.0)));
        ASSERT_TRUE(s->upsert_run(contract_run("r2", "p", 2.0)));
    }
    for (const auto& batch : batches) ASSERT_TRUE(one_by_one->upsert_summary(batch));

    auto session = storage().open_write_session();
    ASSERT_TRUE(session);
    // The summary calls go through storage() while the session's group is open, so all five
    // batches fold into one commit.
    ASSERT_TRUE((*session)->begin_group());
    for (const auto& batch : batches) ASSERT_TRUE(storage().upsert_summary(batch));
    ASSERT_TRUE((*session)->commit_group());

    auto summaries = [](const Storage& s) {
        auto stored = s.get_summary(std::vector<std::string>{"r1", "r2"}).value();
        std::ranges::sort(stored, {}, [](const SummaryRow& r) { return std::tie(r.run_id, r.key, r.context); });
        return stored;
    };
    const auto expected = summaries(*one_by_one);
    // Four series remain: r1 acc, r1 loss with empty context, r1 loss/train and r2 loss/train.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(summaries(storage()), expected);

    // Rollback is only tested when the session really began a group; a backend answering false
    // skips it.
    if (auto begun = (*session)->begin_group(); begun && *begun) {
        ASSERT_TRUE(storage().upsert_summary(std::vector{row("r1", "loss", "train", -1, 99)}));
        (*session)->rollback_group();
        EXPECT_EQ(summaries(storage()), expected);
    }
    // Releases the write session before the test ends.
    session->reset();
}

TEST_P(StorageContract, UserOperationsOnUnknownUsersSucceedAndChangeNothing) {
    // An unknown user reads as theme "{}". Updates on it succeed and create no user.
    EXPECT_EQ(storage().get_user_theme(999).value(), "{}");
    EXPECT_TRUE(storage().update_user_role(999, "admin"));
    EXPECT_TRUE(storage().update_user_password(999, "x"));
    EXPECT_TRUE(storage().update_user_theme(999, "{\"dark\":true}"));
    EXPECT_EQ(storage().get_user_by_id(999).value(), std::nullopt);
}

TEST_P(StorageContract, UsersRoundTripAndListDefaultsToHundred) {
    for (int i = 0; i < 105; ++i) {
        // Each row carries id 77. The store ignores it and assigns its own, so 105 distinct users
        // exist.
        UserRow user{.id = 77, .username = "u" + std::to_string(i), .password = "h", .role = "experimenter",
                     .created_at = 1.0, .theme = "{}"};
        ASSERT_TRUE(storage().insert_user(user));
    }
    auto u3 = storage().get_user_by_username("u3");
    ASSERT_TRUE(u3 && *u3);
    EXPECT_NE((*u3)->id, std::optional<std::int64_t>(77));  // the row's own id is ignored
    EXPECT_EQ(storage().get_user_by_id(*(*u3)->id).value()->username, "u3");
    // With no limit or offset given, list_users answers the first 100 of the 105.
    EXPECT_EQ(storage().list_users(std::nullopt, std::nullopt)->size(), 100u);
    // A second "u3" is refused because usernames are unique.
    EXPECT_FALSE(storage().insert_user(UserRow{.username = "u3", .password = "h", .role = "r"}));
}

TEST_P(StorageContract, UserPagesAreSizedAsListed) {
    for (int i = 0; i < 105; ++i) {
        ASSERT_TRUE(storage().insert_user(UserRow{.username = "u" + std::to_string(i) + std::string(i % 7, 'n'),
                                                  .password = "hash", .role = i % 2 ? "admin" : "experimenter",
                                                  .theme = std::string(i % 3, 't')}));
    }
    using Page = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
    // The pages hold limit and offset with absent values, -1, zero, and an offset of 200 past the
    // end.
    const Page pages[] = {{std::nullopt, std::nullopt}, {-1, std::nullopt}, {-1, 100}, {5, -1}, {0, 0}, {3, 200}};
    for (const auto& [limit, offset] : pages) {
        // Packs the page into one number with 1000 for absent: limit 5 and offset -1 give 4999.
        SCOPED_TRACE(limit.value_or(1000) * 1000 + offset.value_or(1000));
        RecordsSize listed;
        const auto users = storage().list_users(limit, offset).value();
        for (const auto& u : users) {
            ++listed.records;
            listed.bytes += u.username.size() + u.password.size() + u.role.size() + u.theme.size();
        }
        // The size must equal the listing exactly: username, password hash, role and theme of each
        // listed user.
        EXPECT_EQ(storage().size_users(limit, offset).value(), listed);
    }
    // A limit of -1 covers all 105 users.
    EXPECT_EQ(storage().size_users(-1, std::nullopt)->records, 105u);
}

TEST_P(StorageContract, ReportIdsAreFreshEveryInsert) {
    // The id "mine" is ignored. Each insert gets a fresh id starting with "report_".
    ReportRow report{.id = "mine", .owner_id = 1, .project = "p", .title = "t", .body = "b", .created_at = 1.0};
    auto a = storage().insert_report(report);
    auto b = storage().insert_report(report);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->starts_with("report_"));
    EXPECT_EQ(storage().get_report(*a).value()->id, *a);
}

TEST_P(StorageContract, ExpiredShareIsStillAnswered) {
    // The expiry 1.0 is long past, yet get_share still answers the target and its expiry as
    // stored.
    ASSERT_TRUE(storage().create_share("tok", "run", "r1", 1.0));
    auto share = storage().get_share("tok");
    ASSERT_TRUE(share && *share);
    EXPECT_EQ(**share, (ShareTarget{"run", "r1", 1.0}));
}

TEST_P(StorageContract, ApiTokenExpiringNowIsNotValid) {
    auto id = storage().insert_user(UserRow{.username = "alice", .password = "h", .role = "r", .created_at = 1.0});
    ASSERT_TRUE(id);
    ASSERT_TRUE(storage().create_api_token("live", *id, "n", std::nullopt));
    // A token whose expiry is now_ts() at creation is already invalid when looked up, while the
    // token without expiry works.
    ASSERT_TRUE(storage().create_api_token("dead", *id, "n", now_ts()));
    EXPECT_EQ(storage().get_user_by_api_token("live").value()->user.username, "alice");
    EXPECT_EQ(storage().get_user_by_api_token("dead").value(), std::nullopt);
    EXPECT_EQ(storage().get_user_by_api_token("unknown").value(), std::nullopt);
    // Deleting by name removes both tokens, the expired one included.
    EXPECT_EQ(storage().delete_api_tokens_by_name("n").value(), 2u);
}

RunMeta owned_run(const std::string& id, const std::string& project, std::optional<std::int64_t> owner,
                  double created_at = 1.0, std::string state = "running") {
    auto run = contract_run(id, project, created_at, std::move(state));
    run.owner_id = owner;
    return run;
}

TEST_P(StorageContract, CreateRunRefusesProjectsAndIdsOfOthers) {
    ASSERT_TRUE(storage().upsert_run(owned_run("a1", "alice", 1, 5.0, "finished")));
    ASSERT_TRUE(storage().upsert_run(owned_run("s1", "script", std::nullopt, 5.0, "finished")));
    struct Case {
        const char* id;
        const char* project;
        std::int64_t creator;
        bool created;
    };
    // Bob (2) is refused both Alice's project and the unowned "script" project, as well as Alice's
    // id a1 even in a project of his own. Then he may create in "bob" and keep using it.
    const Case cases[] = {
        {"b1", "alice", 2, false},   // Alice's project, whatever the time
        {"b2", "script", 2, false},  // runs without an owner: the administrators'
        {"a1", "bob", 2, false},     // Alice's run id, from a project nobody owns
        {"b3", "bob", 2, true},      // a new project
        {"b4", "bob", 2, true},      // now Bob's own
        {"a2", "alice", 1, true},
    };
    for (const auto& c : cases) {
        // Each attempt is made with created_at 0.5, earlier than a1, so an earlier time never wins
        // a project.
        auto made = storage().create_run(owned_run(c.id, c.project, c.creator, 0.5), c.creator);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(*made, c.created) << c.id;
        // After each case the run exists only if it was created, or if it is the earlier a1.
        EXPECT_EQ(storage().get_run(c.id).value().has_value(), c.created || std::string_view(c.id) == "a1") << c.id;
    }
    // Bob's refused attempt on a1 left Alice's finished run untouched.
    EXPECT_EQ(storage().get_run("a1").value()->state, "finished");
    EXPECT_EQ(storage().get_project_owner("bob").value(), 2);
    EXPECT_EQ(storage().count_runs(RunFilter{.project = "alice"}).value(), 2);

    // The owner may take their run up again.
    ASSERT_TRUE(storage().create_run(owned_run("a1", "alice", 1, 9.0), 1).value());
    EXPECT_EQ(storage().get_run("a1").value()->state, "running");
}

// Two users create the first runs of one new project at the same moment, the second with the
// earlier creation time: one of them owns the project and the other is refused, every time.
TEST_P(StorageContract, OfTwoFirstRunsAtOnceOneIsRefused) {
    for (int round = 0; round < 20; ++round) {
        const std::string project = "new" + std::to_string(round);
        // The latch releases both threads together. Each jthread joins when the inner block ends,
        // before results are read.
        std::latch start(2);
        std::array<std::optional<StorageResult<bool>>, 2> made;
        auto create = [&](std::size_t who) {
            const auto user = static_cast<std::int64_t>(who) + 1;
            // User 2's run has the earlier created_at (1.0 against 100.0), so the winner isn't
            // decided by creation time.
            auto run = owned_run(project + "-" + std::to_string(user), project, user, who == 0 ? 100.0 : 1.0);
            start.arrive_and_wait();
            made[who] = storage().create_run(run, user);
        };
        {
            std::jthread first(create, 0);
            std::jthread second(create, 1);
        }
        ASSERT_TRUE(*made[0] && *made[1]);
        // Exactly one create succeeds in every round, and that creator owns the project with its
        // single run.
        ASSERT_NE(**made[0], **made[1]) << "round " << round;
        const std::int64_t winner = **made[0] ? 1 : 2;
        EXPECT_EQ(storage().get_project_owner(project).value(), winner);
        EXPECT_EQ(storage().count_runs(RunFilter{.project = project}).value(), 1);
    }
}

// Of runs created at one time, the one stored first gives the project's owner, whichever owner
// or id sorts first; and a project's listing orders such runs as the listing of every run does.
TEST_P(StorageContract, OfEquallyOldRunsTheOneStoredFirstOwnsTheProject) {
    struct Stored {
        const char* id;
        std::optional<std::int64_t> owner;
        double created_at;
    };
    struct Case {
        const char* project;
        std::vector<Stored> runs;  // in the order stored
        std::int64_t owner;
    };
    // Ownership goes to the equally old run stored first, whatever its owner's number or its id.
    // In the third case the older unowned e gives no owner, and of g and f (both 5.0), g was
    // stored first.
    const Case cases[] = {
        {"higher-first", {{"b", 2, 5.0}, {"a", 1, 5.0}}, 2},
        {"lower-first", {{"c", 1, 5.0}, {"d", 2, 5.0}}, 1},
        {"after-an-older-unowned-run", {{"e", std::nullopt, 1.0}, {"g", 9, 5.0}, {"f", 3, 5.0}, {"h", 1, 9.0}}, 9},
    };
    for (const auto& c : cases) {
        for (const auto& run : c.runs) {
            ASSERT_TRUE(storage().upsert_run(owned_run(std::string(c.project) + "-" + run.id, c.project, run.owner,
                                                       run.created_at)));
        }
        EXPECT_EQ(storage().get_project_owner(c.project).value(), c.owner) << c.project;
    }
    const auto ids = [&](const std::vector<RunMeta>& runs, const std::optional<std::string>& project) {
        std::vector<std::string> out;
        for (const auto& run : runs) {
            if (!project || run.project == *project) out.push_back(run.run_id);
        }
        return out;
    };
    const auto every = storage().list_runs(RunFilter{}).value();
    for (const auto& c : cases) {
        const RunFilter one{.project = c.project};
        // Ties in creation time must be ordered the same way in a project's listing, in the full
        // listing and in size_each_run.
        EXPECT_EQ(ids(storage().list_runs(one).value(), std::nullopt), ids(every, c.project)) << c.project;
        std::vector<std::string> paged;
        const auto page = storage().size_each_run(one).value();
        for (const auto& sized : page) paged.push_back(sized.run_id);
        EXPECT_EQ(paged, ids(every, c.project)) << c.project;
    }
}

TEST_P(StorageContract, InsertArtifactStoresNothingAndSucceeds) {
    // It succeeds even though no run "r1" exists.
    EXPECT_TRUE(storage().insert_artifact(ArtifactRow{"r1", "a", "/tmp/a"}));
}

TEST_P(StorageContract, DeleteRunRemovesItsData) {
    ASSERT_TRUE(storage().upsert_run(contract_run("r1", "p", 1.0)));
    const std::array rows{MetricRow{"r1", 1, 1.0, "loss", "", 0.1}};
    ASSERT_TRUE(storage().insert_metrics(rows));
    // A summary row is stored beside the metric row so deleting the run must clear both.
    const std::array sums{SummaryRow{.run_id = "r1", .key = "loss", .context = "", .last = 0.1}};
    ASSERT_TRUE(storage().upsert_summary(sums));
    ASSERT_TRUE(storage().delete_run("r1"));
    EXPECT_EQ(storage().get_run("r1").value(), std::nullopt);
    // Deleting it again succeeds on SQLite, which keeps rows of ids without a run, and is
    // NotFound on the file store.
    auto again = storage().delete_run("r1");
    EXPECT_TRUE(again || again.error().kind() == StorageError::Kind::NotFound);
    // Querying the metrics of an unknown run answers an empty list or, on the file store, NotFound.
    auto metrics = storage().query_metrics(MetricQuery{.run_id = "r1"});
    EXPECT_TRUE(metrics ? metrics->empty() : metrics.error().kind() == StorageError::Kind::NotFound);
    // Whatever a backend answers for the metric query, the max step of a deleted run is nullopt
    // and its summary is empty.
    EXPECT_EQ(storage().get_max_step("r1").value(), std::nullopt);
    const std::array ids{std::string("r1")};
    EXPECT_TRUE(storage().get_summary(ids)->empty());
}

TEST_P(StorageContract, EveryRunStoredUnderAFreeIdTakesAStampNeverGivenBefore) {
    ASSERT_TRUE(storage().upsert_run(contract_run("a", "p", 1.0)));
    ASSERT_TRUE(storage().upsert_run(contract_run("b", "p", 1.0)));
    const auto a = storage().get_run("a").value()->stamp;
    const auto b = storage().get_run("b").value()->stamp;
    // A stored run never carries the unstamped value, and two runs never share a stamp.
    EXPECT_NE(a, unstamped_run());
    EXPECT_NE(a, b);

    // Writes of a stored run keep its stamp, whatever stamp the record written carries.
    auto rewritten = contract_run("a", "p", 1.0, "finished");
    // The record being written carries b's stamp, yet the stored stamp stays a's.
    rewritten.stamp = b;
    ASSERT_TRUE(storage().upsert_run(rewritten));
    ASSERT_TRUE(storage().heartbeat("a", 5.0));
    EXPECT_EQ(storage().get_run("a").value()->stamp, a);

    // Created again under its id, by the same creator or another, after the newest run went.
    ASSERT_TRUE(storage().delete_run("b"));
    // b is recreated in another project by user 7. Its new stamp differs from both old ones, so a
    // freed stamp is never reused.
    ASSERT_TRUE(storage().create_run(contract_run("b", "q", 1.0), 7).value());
    const auto again = storage().get_run("b").value()->stamp;
    EXPECT_NE(again, a);
    EXPECT_NE(again, b);
}

// The rows of a write checked against a run go into that run or nowhere: not into a run created
// again under its id, nor under an id without run. Unchecked ids are stored as always.
TEST_P(StorageContract, CheckedRowsGoOnlyIntoTheRunTheyWereCheckedAgainst) {
    ASSERT_TRUE(storage().upsert_run(contract_run("x", "p", 1.0, "finished")));
    ASSERT_TRUE(storage().upsert_run(contract_run("kept", "p", 1.0)));
    const auto old_x = storage().get_run("x").value()->stamp;
    const auto kept = storage().get_run("kept").value()->stamp;
    ASSERT_TRUE(storage().delete_run("x"));

    // Each kind of row has one row for x and one for kept, so one write shows both dropping and
    // keeping.
    const std::array metrics{MetricRow{"x", 1, 1.0, "loss", "", 9.0}, MetricRow{"kept", 1, 1.0, "loss", "", 1.0}};
    const std::array histograms{HistogramRow{.run_id = "x", .step = 1, .key = "w"},
                                HistogramRow{.run_id = "kept", .step = 1, .key = "w"}};
    const std::array summaries{SummaryRow{.run_id = "x", .key = "loss", .last = 9.0, .min_val = 9.0},
                               SummaryRow{.run_id = "kept", .key = "loss", .last = 1.0}};
    const std::array ids{std::string("x"), std::string("kept")};
    auto write_all = [&](std::int64_t x_stamp) {
        // Each expected entry pairs an id with the stamp the rows were checked against. Ids whose
        // rows were dropped end up in checks.dropped.
        RunChecks checks{.expected = {{"x", {x_stamp}}, {"kept", {kept}}}};
        EXPECT_TRUE(storage().insert_metrics(metrics, &checks));
        EXPECT_TRUE(storage().insert_histograms(histograms, &checks));
        EXPECT_TRUE(storage().upsert_summary(summaries, &checks));
        return checks.dropped;
    };

    // No run under the id any more.
    EXPECT_EQ(write_all(old_x), (std::set<std::string, std::less<>>{"x"}));
    // Another run under the id: Bob's.
    ASSERT_TRUE(storage().create_run(contract_run("x", "q", 2.0), 7).value());
    // Bob's new x has a new stamp, so the old stamp is still refused and x stays empty.
    EXPECT_EQ(write_all(old_x), (std::set<std::string, std::less<>>{"x"}));
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "x"}).value().empty());
    EXPECT_TRUE(storage().query_histograms("x", std::nullopt, std::nullopt).value().empty());
    const std::array x_only{std::string("x")};
    EXPECT_TRUE(storage().get_summary(x_only).value().empty());
    // kept now holds the metric and histogram rows of both writes.
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "kept"}).value().size(), 2u);
    EXPECT_EQ(storage().query_histograms("kept", std::nullopt, std::nullopt).value().size(), 2u);

    // Checked against Bob's run, they go into it.
    EXPECT_TRUE(write_all(storage().get_run("x").value()->stamp).empty());
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "x"}).value().size(), 1u);
    // x and kept have one summary series each: kept's three upserts went to the same series.
    EXPECT_EQ(storage().get_summary(ids).value().size(), 2u);
}

// Inside a write group a checked write takes the same decision, before the group commits.
TEST_P(StorageContract, CheckedRowsOfAGroupGoOnlyIntoTheRunTheyWereCheckedAgainst) {
    ASSERT_TRUE(storage().upsert_run(contract_run("x", "p", 1.0, "finished")));
    const auto old_x = storage().get_run("x").value()->stamp;
    ASSERT_TRUE(storage().delete_run("x"));
    // upsert_run recreates x under a new stamp, so old_x no longer matches.
    ASSERT_TRUE(storage().upsert_run(contract_run("x", "q", 2.0)));

    auto session = storage().open_write_session().value();
    // A backend may decline to group; then the writes below apply at once and nothing is
    // committed.
    const bool grouped = session->begin_group().value();
    const std::array metrics{MetricRow{"x", 1, 1.0, "loss", "", 9.0}};
    const std::array summaries{SummaryRow{.run_id = "x", .key = "loss", .last = 9.0}};
    RunChecks checks{.expected = {{"x", {old_x}}}};
    EXPECT_TRUE(storage().insert_metrics(metrics, &checks));
    EXPECT_TRUE(storage().upsert_summary(summaries, &checks));
    if (grouped) {
        EXPECT_TRUE(session->commit_group());
    }
    session.reset();
    // dropped is read after the session is released, and names x whether or not a group was used.
    EXPECT_EQ(checks.dropped, (std::set<std::string, std::less<>>{"x"}));
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "x"}).value().empty());
    const std::array ids{std::string("x")};
    EXPECT_TRUE(storage().get_summary(ids).value().empty());
}

TEST_P(StorageContract, ProjectDeletionRemovesEveryRunOfTheProjectAndCountsThem) {
    for (int i = 0; i < 130; ++i) {
        ASSERT_TRUE(storage().upsert_run(contract_run("r" + std::to_string(i), "p", i, "finished")));
    }
    ASSERT_TRUE(storage().upsert_run(contract_run("other", "q", 1.0, "running")));
    // All 130 runs of p are deleted and counted, and the run of project q survives.
    EXPECT_EQ(storage().delete_runs_by_project("p").value(), 130u);
    EXPECT_EQ(storage().count_runs(RunFilter{.project = "p"}).value(), 0);
    EXPECT_TRUE(storage().get_run("other").value().has_value());
}

// Run ids are chosen by clients: a run created again under a deleted run's id must not open
// through the old run's links. Report and explore shares are left alone.
TEST_P(StorageContract, DeletingRunsDeletesTheirRunSharesOnly) {
    for (const char* id : {"gone", "p1", "p2", "kept"}) {
        ASSERT_TRUE(storage().upsert_run(contract_run(id, id[0] == 'p' ? "proj" : "other", 1.0, "finished")));
    }
    // Report and explore shares point at the ids "gone" and "p1" too, so only a share's type and
    // id together decide whether deleting runs removes it.
    const std::array<std::array<const char*, 3>, 6> shares{{{"s-gone", "run", "gone"},
                                                            {"s-p1", "run", "p1"},
                                                            {"s-p2", "run", "p2"},
                                                            {"s-kept", "run", "kept"},
                                                            {"s-report", "report", "gone"},
                                                            {"s-explore", "explore", "p1"}}};
    for (const auto& [token, type, id] : shares) ASSERT_TRUE(storage().create_share(token, type, id, std::nullopt));

    ASSERT_TRUE(storage().delete_run("gone"));
    EXPECT_EQ(storage().get_share("s-gone").value(), std::nullopt);
    ASSERT_TRUE(storage().delete_runs_by_project("proj"));
    EXPECT_EQ(storage().get_share("s-p1").value(), std::nullopt);
    EXPECT_EQ(storage().get_share("s-p2").value(), std::nullopt);
    // The share of the surviving run and the report and explore shares are all still answered.
    for (const char* token : {"s-kept", "s-report", "s-explore"}) {
        EXPECT_TRUE(storage().get_share(token).value().has_value()) << token;
    }
}

// Likewise a run created again under a deleted run's id starts without the old run's dashboards,
// whether the run went alone or with its project.
TEST_P(StorageContract, DeletingRunsDeletesTheirDashboardsOnly) {
    const std::array<std::string, 4> runs{"gone", "p1", "p2", "kept"};
    // Dashboard ids are generated on insert, so the id of each run's dashboard is kept for
    // checking afterwards.
    std::array<std::string, 4> dashboard_of;  // the dashboard id of each run
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_TRUE(storage().upsert_run(contract_run(runs[i], runs[i][0] == 'p' ? "proj" : "other", 1.0, "finished")));
        auto made = storage().insert_run_dashboard(RunDashboardRow{.run_id = runs[i], .title = "t", .layout = "{}"});
        ASSERT_TRUE(made) << made.error().display();
        dashboard_of[i] = *made;
    }

    ASSERT_TRUE(storage().delete_run("gone"));
    ASSERT_TRUE(storage().delete_runs_by_project("proj"));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(storage().get_run_dashboard(dashboard_of[i]).value(), std::nullopt) << runs[i];
        // Recreating the run under the same id must not bring back the old dashboards.
        ASSERT_TRUE(storage().upsert_run(contract_run(runs[i], "again", 2.0)));
        EXPECT_TRUE(storage().list_run_dashboards(runs[i]).value().empty()) << runs[i];
    }
    EXPECT_TRUE(storage().get_run_dashboard(dashboard_of[3]).value().has_value());
    EXPECT_EQ(storage().list_run_dashboards("kept").value().size(), 1u);
}

// Only the in-memory store is instantiated here, and the factory's name becomes the test name
// suffix.
INSTANTIATE_TEST_SUITE_P(Memory, StorageContract,
                         ::testing::Values(StorageFactory{"memory", [] { return std::make_shared<MemoryStorage>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vondrik::testing
