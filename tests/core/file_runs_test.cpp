// Runs in the file store: where they may be written, how they are found, listed and deleted.

#include "tests/core/file_store_fixture.hpp"

#include "core/run_manager/sweep.hpp"
#include "tests/support/log_pipe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <stop_token>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vondrik::testing {
namespace {

namespace fs = std::filesystem;
using FileRuns = FileStoreTest;

TEST_F(FileRuns, PathsThatLeaveTheirDirectoryAreRefusedBeforeAnythingIsWritten) {
    plant("../outside/keep", "x");  // beside the root, where ".." would reach
    struct Case {
        std::string project;
        std::string run_id;
    };
    const std::array<Case, 9> cases{{{"", "r"}, {".", "r"}, {"..", "r"}, {"a/b", "r"}, {"_users", "r"},
                                     {"p", ""}, {"p", ".."}, {"p", "x/y"}, {"p", std::string("r\0x", 3)}}};
    for (const auto& c : cases) {
        auto stored = storage().upsert_run(file_run(c.run_id, c.project));
        ASSERT_FALSE(stored) << c.project << "/" << c.run_id;
        EXPECT_EQ(stored.error().kind(), StorageError::Kind::InvalidOperation);
    }
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_FALSE(storage().upsert_run(file_run(std::string(256, 'r'))));

    for (const std::string project : {"", ".", "..", "../outside", "_x"}) {
        auto deleted = storage().delete_runs_by_project(project);
        ASSERT_FALSE(deleted) << project;
        EXPECT_EQ(deleted.error().kind(), StorageError::Kind::InvalidOperation);
    }
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
    EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(FileRuns, RunIdOfAnotherProjectIsRefusedAndTheSameProjectReplacesTheRecord) {
    add_run("r1", "p");
    auto moved = storage().upsert_run(file_run("r1", "q"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "invalid operation: run id already exists in another project");
    EXPECT_FALSE(exists("q"));

    auto replaced = file_run("r1", "p", 5.0);
    replaced.state = "finished";
    replaced.tags = std::vector<std::string>{"a"};
    replaced.stamp = storage().get_run("r1").value()->stamp;  // the record's, kept by every rewrite
    ASSERT_TRUE(storage().upsert_run(replaced));
    EXPECT_EQ(storage().get_run("r1").value(), replaced);
}

TEST_F(FileRuns, ScanSkipsUnderscoreProjectsStrayFilesAndDirectoriesWithoutRunJson) {
    add_run("r1");
    plant("_old/r2/run.json", R"({"run_id":"r2","project":"_old","state":"running","config":{},"env":{},"created_at":1})");
    plant("stray.txt", "x");
    plant("p/loose.json", "x");
    plant("p/empty/metrics/a@.json", "[]");
    auto runs = storage().list_runs(RunFilter{});
    ASSERT_TRUE(runs) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().run_id, "r1");
    EXPECT_EQ(storage().get_run("r2").value(), std::nullopt);
    EXPECT_EQ(storage().get_run("empty").value(), std::nullopt);
}

// A run file that does not read (edited by hand) is left out of every listing, with a warning
// naming it, and the heartbeat sweep goes on with the other runs; reads of that run still fail,
// and so does the owner check of its project, whose oldest run it may be.
TEST_F(FileRuns, AnUnreadableRunFileIsLeftOutOfListingsAndFailsOnlyItsOwnReads) {
    const std::string deep = std::string(900, '[') + std::string(900, ']');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"members missing", "{}"},
        {"a config too deep", R"({"run_id":"bad","project":"q","state":"running","config":)" + deep +
                                  R"(,"env":{},"created_at":1,"heartbeat_at":1,"owner_id":7})"},
        {"not JSON", "{\"run_id\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stale = file_run("stale", "p", 1.0);
        stale.heartbeat_at = 1.0;
        stale.owner_id = 7;
        ASSERT_TRUE(storage().upsert_run(stale));
        plant("q/bad/run.json", c.bytes);

        LogPipe log;
        const RunFilter every{};
        auto listed = storage().list_runs(every);
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().run_id, "stale");
        EXPECT_EQ(storage().count_runs(every).value(), 1);
        EXPECT_EQ(storage().size_runs(every).value().records, 1u);
        const auto page = storage().size_each_run(every);
        ASSERT_TRUE(page) << page.error().display();
        EXPECT_EQ(page->size(), 1u);
        std::size_t visited = 0;
        ASSERT_TRUE(storage().each_listed_run(every, *page, [&](ListedRun&) {
            ++visited;
            return true;
        }));
        EXPECT_EQ(visited, 1u);
        visited = 0;
        ASSERT_TRUE(storage().each_run_config_keys(every, [&](RunConfigKeys&) { ++visited; }));
        EXPECT_EQ(visited, 1u);
        EXPECT_EQ(storage().list_run_projects(7).value(), std::vector<std::string>{"p"});
        // The sweep: the stale run is marked crashed, past the file that does not read.
        const RunManager manager(storage_, std::chrono::seconds(60), [] { return 1000.0; });
        EXPECT_EQ(run_heartbeat_sweep_once(manager), SweepOutcome::Done);
        EXPECT_EQ(storage().get_run("stale").value()->state, "crashed");
        const auto lines = log.rest();
        const auto named = std::ranges::count_if(lines, [](const std::string& line) {
            return line.find("WARN") != std::string::npos &&
                   line.find("run file does not read, left out of the listing") != std::string::npos &&
                   line.find("q/bad/run.json") != std::string::npos;
        });
        EXPECT_GE(named, 1) << ::testing::PrintToString(lines);

        EXPECT_EQ(storage().get_run("bad").error().kind(), StorageError::Kind::Json);
        EXPECT_EQ(storage().get_project_owner("q").error().kind(), StorageError::Kind::Json);
        EXPECT_EQ(storage().get_project_owner("p").value(), std::optional<std::int64_t>(7));
        ASSERT_TRUE(storage().delete_run("stale"));
        std::filesystem::remove_all(root_ / "q");
    }
}

// A run.json written before runs were stamped reads with stamp 0, keeps it through rewrites and
// takes rows checked against it; a run created again under its id is told apart.
TEST_F(FileRuns, RunFilesFromBeforeStampsStayReadableAndTakeCheckedRows) {
    plant("p/old/run.json", R"({"run_id":"old","project":"p","state":"running","config":{},"env":{},"created_at":1})");
    EXPECT_EQ(storage().get_run("old").value()->stamp, unstamped_run());
    ASSERT_TRUE(storage().heartbeat("old", 2.0));
    EXPECT_EQ(storage().get_run("old").value()->stamp, unstamped_run());
    const std::array point{MetricRow{"old", 1, 1.0, "loss", "", 1.0}};
    RunChecks checks{.expected = {{"old", {unstamped_run()}}}};
    ASSERT_TRUE(storage().insert_metrics(point, &checks));
    EXPECT_TRUE(checks.dropped.empty());

    ASSERT_TRUE(storage().delete_run("old"));
    add_run("old");
    EXPECT_NE(storage().get_run("old").value()->stamp, unstamped_run());
    ASSERT_TRUE(storage().insert_metrics(point, &checks));
    EXPECT_EQ(checks.dropped, (std::set<std::string, std::less<>>{"old"}));
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "old"}).value().empty());
}

TEST_F(FileRuns, ListingSortsNewestFirstStablyAndPagesAsUnsignedCounts) {
    for (const auto& [id, t] : std::array<std::pair<const char*, double>, 5>{
             {{"a", 3.0}, {"b", 1.0}, {"c", 2.0}, {"d", 4.0}, {"e", 5.0}}}) {
        add_run(id, "p", t);
    }
    const auto ids = [&](RunFilter filter) {
        std::vector<std::string> out;
        const auto runs = storage().list_runs(filter).value();
        for (const auto& run : runs) out.push_back(run.run_id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids({}), (V{"e", "d", "a", "c", "b"}));
    EXPECT_EQ(ids({.limit = 2, .offset = 2}), (V{"a", "c"}));
    EXPECT_EQ(ids({.offset = 5}), V{});
    EXPECT_EQ(ids({.limit = 0}), V{});
    EXPECT_EQ(ids({.offset = -1}), V{});
    EXPECT_EQ(ids({.limit = -1}).size(), 5u);
    EXPECT_EQ(storage().count_runs(RunFilter{.limit = 1, .offset = 3}).value(), 5);
}

TEST_F(FileRuns, OwnerAndSweepFiltersNeverMatchRunsWithoutThem) {
    auto owned = file_run("owned");
    owned.owner_id = 3;
    owned.sweep_id = "s";
    ASSERT_TRUE(storage().upsert_run(owned));
    add_run("plain");
    EXPECT_EQ(storage().count_runs(RunFilter{.owner_id = 3}).value(), 1);
    EXPECT_EQ(storage().count_runs(RunFilter{.sweep_id = "s"}).value(), 1);
    EXPECT_EQ(storage().count_runs(RunFilter{}).value(), 2);
}

TEST_F(FileRuns, ProjectOwnerIsTheOldestRunThatHasOne) {
    auto oldest = file_run("a", "p", 1.0);
    auto second = file_run("b", "p", 2.0);
    second.owner_id = 7;
    auto newest = file_run("c", "p", 3.0);
    newest.owner_id = 9;
    for (const auto& run : {newest, oldest, second}) ASSERT_TRUE(storage().upsert_run(run));
    EXPECT_EQ(storage().get_project_owner("p").value(), std::optional<std::int64_t>(7));
    EXPECT_EQ(storage().get_project_owner("q").value(), std::nullopt);
    EXPECT_EQ(storage().get_project_owner("..").value(), std::nullopt);
}

// A run file as an older program or a script writes it, behind this store's back.
std::string run_file(const std::string& id, const std::string& project, double created_at,
                     std::optional<std::int64_t> owner) {
    return R"({"run_id":")" + id + R"(","project":")" + project + R"(","state":"finished","config":{},"env":{},)" +
           R"("created_at":)" + std::to_string(created_at) + R"(,"owner_id":)" +
           (owner ? std::to_string(*owner) : "null") + "}";
}

RunMeta owned_file_run(const std::string& id, double created_at, std::optional<std::int64_t> owner,
                       const std::string& project = "p") {
    auto run = file_run(id, project, created_at);
    run.owner_id = owner;
    return run;
}

// The owner check answers from the project's owner record, which this store's own writes keep
// true: no run file is read for it, so one edited by hand (in place, as a rebuild would have to
// read it) keeps no one from their project, until only the run files can tell the owner.
TEST_F(FileRuns, TheStoresWritesKeepTheOwnerRecordTrueWithoutReadingOtherRuns) {
    ASSERT_TRUE(storage().upsert_run(owned_file_run("broken", 5.0, 7)));
    ASSERT_TRUE(storage().upsert_run(owned_file_run("first", 3.0, 7)));
    EXPECT_EQ(storage().get_project_owner("p").value(), 7);
    EXPECT_TRUE(exists("_projects/p/owner.json"));
    plant("p/broken/run.json", R"({"run_id":)");
    struct Step {
        const char* name;
        std::function<bool()> write;
        std::optional<std::int64_t> owner;  // of the project afterwards
    };
    const Step steps[] = {
        {"the owner's creation", [&] { return storage().create_run(owned_file_run("new", 9.0, 7), 7).value(); }, 7},
        {"another's creation, refused",
         [&] { return !storage().create_run(owned_file_run("theirs", 1.0, 8), 8).value(); }, 7},
        {"an older run of another user", [&] { return storage().upsert_run(owned_file_run("older", 1.0, 8)).has_value(); },
         8},
        {"an equally old run of a third", [&] { return storage().upsert_run(owned_file_run("tie", 1.0, 9)).has_value(); },
         8},
        {"an older run without owner", [&] { return storage().upsert_run(owned_file_run("script", 0.5, {})).has_value(); },
         8},
        {"a heartbeat of the owner's run", [&] { return storage().heartbeat("older", 4.0).has_value(); }, 8},
        {"the owner's run rewritten as it was",
         [&] { return storage().upsert_run(owned_file_run("older", 1.0, 8)).has_value(); }, 8},
        {"another run deleted", [&] { return storage().delete_run("new").has_value(); }, 8},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.write()) << step.name;
        auto owner = storage().get_project_owner("p");
        ASSERT_TRUE(owner) << step.name << ": " << owner.error().display();
        EXPECT_EQ(*owner, step.owner) << step.name;
    }
    // The owner's run deleted, or taken by another: only the run files can tell the owner now, and
    // the one that does not read fails the check rather than hand the project on.
    for (const auto& change : std::array<std::function<StorageResult<void>()>, 2>{
             [&] { return storage().upsert_run(owned_file_run("older", 1.0, 9)); },
             [&] { return storage().delete_run("older"); }}) {
        ASSERT_TRUE(change());
        auto owner = storage().get_project_owner("p");
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().kind(), StorageError::Kind::Json);
        auto refused = storage().create_run(owned_file_run("later", 9.0, 7), 7);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(exists("p/later"));
    }
    std::filesystem::remove_all(root_ / "p" / "broken");
    EXPECT_EQ(storage().get_project_owner("p").value(), 9);
}

// A record that is no longer true is rebuilt from the run files: runs another program (an older
// server, a script) added or removed below the project, a record lost, damaged or not the
// project's.
TEST_F(FileRuns, AStaleOwnerRecordIsRebuiltFromTheRunFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::string& project)> change;
        std::optional<std::int64_t> owner;
    };
    const Case cases[] = {
        {"an older run of another user added",
         [&](const std::string& p) { plant(p + "/" + p + "-added/run.json", run_file(p + "-added", p, 1.5, 9)); }, 9},
        {"a newer run of another user added",
         [&](const std::string& p) { plant(p + "/" + p + "-added/run.json", run_file(p + "-added", p, 9.0, 9)); }, 7},
        {"the owner's run removed", [&](const std::string& p) { fs::remove_all(root_ / p / (p + "-a")); }, 8},
        {"every owned run removed",
         [&](const std::string& p) {
             fs::remove_all(root_ / p / (p + "-a"));
             fs::remove_all(root_ / p / (p + "-b"));
         },
         std::nullopt},
        {"the project removed", [&](const std::string& p) { fs::remove_all(root_ / p); }, std::nullopt},
        {"the record removed", [&](const std::string& p) { fs::remove(root_ / "_projects" / p / "owner.json"); }, 7},
        {"the record damaged", [&](const std::string& p) { plant("_projects/" + p + "/owner.json", "{"); }, 7},
        {"another project's record",
         [&](const std::string& p) {
             plant("_projects/" + p + "/owner.json", read("_projects/other/owner.json"));
         },
         7},
    };
    ASSERT_TRUE(storage().upsert_run(owned_file_run("o", 1.0, 5, "other")));
    ASSERT_EQ(storage().get_project_owner("other").value(), 5);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string project = "p" + std::to_string(n++);
        ASSERT_TRUE(storage().upsert_run(owned_file_run(project + "-c", 1.0, std::nullopt, project)));
        ASSERT_TRUE(storage().upsert_run(owned_file_run(project + "-a", 2.0, 7, project)));
        ASSERT_TRUE(storage().upsert_run(owned_file_run(project + "-b", 3.0, 8, project)));
        ASSERT_EQ(storage().get_project_owner(project).value(), 7);
        c.change(project);
        EXPECT_EQ(storage().get_project_owner(project).value(), c.owner);
        EXPECT_EQ(storage().get_project_owner(project).value(), c.owner) << "from the rebuilt record";
    }
    EXPECT_EQ(storage().get_project_owner("other").value(), 5);
}

// Of equally old owned runs the one stored first keeps the project, also when its record is
// rebuilt after another program changed the project.
TEST_F(FileRuns, ARebuiltOwnerRecordKeepsTheRunStoredFirst) {
    for (const char* first : {"a", "z"}) {
        SCOPED_TRACE(first);
        // The ids of one project sort as "a" and "z" do: either may be found first.
        const std::string project = std::string("p") + first;
        const std::string second = first == std::string("a") ? "z" : "a";
        ASSERT_TRUE(storage().upsert_run(owned_file_run(first + project, 1.0, 2, project)));
        ASSERT_TRUE(storage().upsert_run(owned_file_run(second + project, 1.0, 1, project)));
        EXPECT_EQ(storage().get_project_owner(project).value(), 2);
        plant(project + "/script" + project + "/run.json", run_file("script" + project, project, 5.0, std::nullopt));
        EXPECT_EQ(storage().get_project_owner(project).value(), 2);
    }
}

TEST_F(FileRuns, HeartbeatRewritesOnlyHeartbeatAtAndUnknownRunsWriteNothing) {
    add_run("r1");
    const std::int64_t stamp = storage().get_run("r1").value()->stamp;
    ASSERT_TRUE(storage().heartbeat("r1", 9.5));
    auto expected = file_run("r1");
    expected.heartbeat_at = 9.5;
    expected.stamp = stamp;
    EXPECT_EQ(storage().get_run("r1").value(), expected);
    EXPECT_EQ(storage().heartbeat("r2", 1.0).error().display(), "not found: r2");
    EXPECT_EQ(storage().delete_run("r2").error().display(), "not found: r2");
}

TEST_F(FileRuns, DeletingARunRemovesItsDirectoryAndItsRunShares) {
    add_run("r1");
    add_run("r2");
    ASSERT_TRUE(storage().create_share("s1", "run", "r1", std::nullopt));
    ASSERT_TRUE(storage().create_share("s2", "run", "r2", std::nullopt));
    ASSERT_TRUE(storage().create_share("s3", "report", "r1", std::nullopt));
    const std::array texts{TextRow{"r1", 1, "note", "hi"}};
    ASSERT_TRUE(storage().insert_texts(texts));
    ASSERT_TRUE(storage().delete_run("r1"));
    EXPECT_FALSE(exists("p/r1"));
    EXPECT_EQ(storage().get_share("s1").value(), std::nullopt);
    EXPECT_TRUE(storage().get_share("s2").value().has_value());
    EXPECT_TRUE(storage().get_share("s3").value().has_value());
    // A later run reusing the id starts empty.
    add_run("r1");
    EXPECT_TRUE(storage().query_texts("r1", "", std::nullopt)->empty());
}

TEST_F(FileRuns, ProjectDeletionRemovesRunsDirectoryReportsAndRunShares) {
    add_run("r1", "p");
    add_run("r2", "p");
    add_run("other", "q");
    plant("p/notes.txt", "x");
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "p", .title = "gone"}));
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "q", .title = "kept"}));
    ASSERT_TRUE(storage().create_share("s1", "run", "r2", std::nullopt));
    EXPECT_EQ(storage().delete_runs_by_project("p").value(), 2u);
    EXPECT_FALSE(exists("p"));
    auto reports = storage().list_reports(std::nullopt, std::nullopt, std::nullopt, std::nullopt).value();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().title, "kept");
    EXPECT_EQ(storage().get_share("s1").value(), std::nullopt);
    EXPECT_TRUE(storage().get_run("other").value().has_value());
    // An empty root: nothing deleted, the reports file still written.
    EXPECT_EQ(storage().delete_runs_by_project("none").value(), 0u);
}

// A run of `series` metric series with two points each.
void add_series(const FileStorage& store, const std::string& run_id, int series) {
    std::vector<MetricRow> rows;
    for (int i = 0; i < series; ++i) {
        for (std::int64_t step = 0; step < 2; ++step)
            rows.push_back(MetricRow{run_id, step, 1.0, "m" + std::to_string(i), "", 0.5});
    }
    ASSERT_TRUE(store.insert_metrics(rows));
}

// What a deletion cut off leaves, as the next process finds it: the run is gone for good, its id
// reserved (no run created, batches dropped) until what is left is removed, which a stop holds
// back between two files; afterwards a run under the id starts from nothing.
void expect_finished_from_scratch(const fs::path& root) {
    auto opened = FileStorage::open(root);
    ASSERT_TRUE(opened);
    const FileStorage& store = **opened;
    EXPECT_EQ(store.get_run("r").value(), std::nullopt);
    EXPECT_TRUE(store.list_runs({}).value().empty());
    const bool reserved = store.id_reserved("r").value();
    if (reserved) {
        EXPECT_EQ(store.reserved_ids().value(), std::vector<std::string>{"r"});
        auto upserted = store.upsert_run(file_run("r"));
        ASSERT_FALSE(upserted);
        EXPECT_TRUE(upserted.error().is_id_reserved());
        auto created = store.create_run(file_run("r"), 2);
        ASSERT_FALSE(created);
        EXPECT_TRUE(created.error().is_id_reserved());
        RunChecks checks{.expected = {{"r", {std::nullopt, RunWriter{2, false}}}}};
        const std::vector<MetricRow> early{MetricRow{"r", 9, 1.0, "late", "", 3.0}};
        ASSERT_TRUE(store.insert_metrics(early, &checks));
        EXPECT_TRUE(checks.dropped.contains("r"));
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_EQ(store.finish_deletion("r", stopped.get_token()).value(), Storage::DeletionEnd::Stopped);
        EXPECT_TRUE(store.id_reserved("r").value());
        EXPECT_EQ(store.finish_deletion("r").value(), Storage::DeletionEnd::Finished);
    }
    EXPECT_EQ(store.finish_deletion("r").value(), Storage::DeletionEnd::NotReserved);
    EXPECT_FALSE(store.id_reserved("r").value());
    EXPECT_TRUE(store.reserved_ids().value().empty());
    ASSERT_TRUE(store.create_run(file_run("r"), 2).value());
    EXPECT_TRUE(store.list_metric_series(MetricQuery{.run_id = "r"}).value().empty());
    EXPECT_TRUE(store.query_metrics(MetricQuery{.run_id = "r"}).value().empty());
}

// Cut off after the run was moved out of sight and part of its files went.
TEST_F(FileRuns, ADeletionCutOffBetweenItsStepsIsFinishedNeverResurrected) {
    add_run("r");
    add_series(storage(), "r", 20);
    fs::create_directories(root_ / "_deleting");
    fs::rename(root_ / "p" / "r", root_ / "_deleting" / "r");
    fs::remove(root_ / "_deleting" / "r" / "run.json");
    fs::remove(root_ / "_deleting" / "r" / "metrics" / "m3@.json");
    storage_.reset();
    expect_finished_from_scratch(root_);
}

// The process deleting the run is killed once the run has gone out of sight, wherever its
// removal of the files was then.
TEST_F(FileRuns, ADeletionKilledMidwayIsFinishedNeverResurrected) {
    add_run("r");
    add_series(storage(), "r", 800);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool deleted = storage().delete_run("r").has_value();
        ::_exit(deleted ? 0 : 1);
    }
    while (!fs::exists(root_ / "_deleting" / "r") && fs::exists(root_ / "p" / "r")) std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    storage_.reset();
    expect_finished_from_scratch(root_);
}

// The deletion's own directory is named by the id, below a root entry no project may be named.
TEST_F(FileRuns, ADeletedRunLeavesNothingAndItsDirectoryNameIsNoProject) {
    add_run("r");
    add_series(storage(), "r", 5);
    ASSERT_TRUE(storage().delete_run("r"));
    EXPECT_FALSE(exists("p/r"));
    EXPECT_FALSE(exists("_deleting/r"));
    EXPECT_FALSE(storage().id_reserved("r").value());
    auto refused = storage().upsert_run(file_run("r", "_deleting"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidOperation);
}

}  // namespace
}  // namespace vondrik::testing
