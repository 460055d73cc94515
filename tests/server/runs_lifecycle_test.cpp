/*
 * Tests for the run lifecycle routes: creation, heartbeat, finish, resume, archive, deletion and
 * copy. Each test calls a route handler through the fixture with a user's token, then reads back
 * the stored run, the fixture's log and the storage call counts. The fixture's storage can be told
 * to fail a named call with a given error, or to run a hook just before a named call. The hooks
 * let the tests make a run disappear between a handler's access check and its write, as a
 * concurrent deletion would.
 */
#include "tests/server/runs_test_support.hpp"

#include "core/taps/summary_tap.hpp"

#include <array>
#include <functional>
#include <regex>

namespace vondrik {
namespace {

using runs_testing::kAdmin;
using runs_testing::kAlice;
using runs_testing::kBob;
using Path = std::vector<std::pair<std::string, std::string>>;

class RunLifecycleTest : public runs_testing::RunsFixture {
protected:
    // Posts the body to create_run with no path parameters.
    http::Response create(const char* token, std::string body) {
        return call(routes::create_run, "POST", "/api/v1/runs", token, {}, std::move(body));
    }
    // The URL suffix is never read, because the handler takes the run id from the "id" path
    // parameter. Passing json as false gives a request that create_run answers with 415, as
    // CreateReadsTheBodyBeforeTheToken shows.
    http::Response on_run(routes::HandlerResult (*handler)(const AppState&, http::Request&), const std::string& id,
                          const char* token, std::string body = {}, bool json = true) {
        return call(handler, "POST", "/api/v1/runs/" + id + "/x", token, Path{{"id", id}}, std::move(body), json);
    }
};

// A null config is stored as an empty object, and env is also empty. The heartbeat starts at the
// creation time. The log writes a missing sweep as None.
TEST_F(RunLifecycleTest, CreateWithOnlyProjectFillsTheRecord) {
    const auto r = create(kAlice, R"({"project":"p","config":null})");
    ASSERT_EQ(r.status, 201u);
    const auto body = read_json_value(r.body).value();
    const std::string id = body.at("run_id").get<std::string>();
    // The generated id is "run_" followed by 1 to 16 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("run_[0-9a-f]{1,16}"))) << id;
    const auto run = stored(id).value();
    EXPECT_EQ(run.state, "running");
    EXPECT_EQ(run.config, JsonValue::object());
    EXPECT_EQ(run.env, JsonValue::object());
    EXPECT_EQ(run.heartbeat_at, run.created_at);
    EXPECT_EQ(run.owner_id, alice);
    EXPECT_FALSE(run.git_commit || run.tags || run.sweep_id);
    EXPECT_NE(logged().find("run created"), std::string::npos);
    EXPECT_NE(logged().find("sweep_id=None"), std::string::npos);
}

// A client-given run_id with a space and a slash is kept as it is. The unknown member "other" is
// accepted. The given created_at of 100 sets both created_at and heartbeat_at.
TEST_F(RunLifecycleTest, CreateKeepsGivenMembersAndTime) {
    const auto r = create(kAlice, R"({"project":"p","run_id":"r x/1","sweep_id":"s1","created_at":100,"name":"n",
                                     "group_name":"g","config":{"lr":0.1},"env":{"os":"linux"},"other":1})");
    ASSERT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, R"({"run_id":"r x/1"})");
    const auto run = stored("r x/1").value();
    EXPECT_EQ(run.created_at, 100.0);
    EXPECT_EQ(run.heartbeat_at, 100.0);
    EXPECT_EQ(run.sweep_id, "s1");
    EXPECT_EQ(run.group_name, "g");
    EXPECT_EQ(run.config["lr"], 0.1);
    EXPECT_NE(logged().find("sweep_id=Some(\"s1\")"), std::string::npos);
}

// Creation is refused when the project belongs to someone else, or when the named run belongs to
// someone else. An administrator is never refused.
TEST_F(RunLifecycleTest, CreateRespectsProjectAndRunOwners) {
    add_run("a1", "pa", alice, 1.0, "finished");
    add_run("script", "ps", std::nullopt, 5.0, "finished");  // logged by a training script, no owner
    struct Case {
        const char* who;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {kBob, R"({"project":"pa"})", 403},                  // Alice's project
        {kBob, R"({"project":"pb"})", 201},                  // a project nobody owns yet
        {kBob, R"({"project":"pb","run_id":"a1"})", 403},    // Alice's run, from Bob's own project
        {kAdmin, R"({"project":"pa"})", 201},
        // The script's project: an earlier run would make Bob its owner.
        {kBob, R"({"project":"ps","created_at":1.0})", 403},
        {kBob, R"({"project":"ps"})", 403},
    };
    // Each case is checked on its own; the failing body is printed.
    for (const auto& c : cases) EXPECT_EQ(create(c.who, c.body).status, c.status) << c.body;
    // Bob's refused creation that named "a1" changed neither its state nor its owner.
    EXPECT_EQ(stored("a1")->state, "finished");
    EXPECT_EQ(stored("a1")->owner_id, alice);
    // Bob's two refused creations in "ps" wrote nothing, so the script's run is still the only run
    // there.
    EXPECT_EQ(storage->count_runs(RunFilter{.project = "ps"}).value(), 1);
    EXPECT_EQ(create(kAdmin, R"({"project":"ps"})").status, 201u);

    // The owner, and an administrator, may take their run up again.
    EXPECT_EQ(create(kAlice, R"({"project":"pa","run_id":"a1"})").status, 201u);
    // A creation that names an existing run of the caller sets it back to running.
    EXPECT_EQ(stored("a1")->state, "running");
    EXPECT_EQ(create(kAdmin, R"({"project":"pa","run_id":"a1"})").status, 201u);
}

// Ownership is checked inside the single create_run storage call. So when that call fails, the
// request answers 500, stores nothing, and no owner lookup is made beforehand.
TEST_F(RunLifecycleTest, CreateStopsWhenOwnershipCannotBeRead) {
    storage->fail("create_run", StorageError::database("disk gone"));
    EXPECT_EQ(create(kBob, R"({"project":"p","run_id":"x"})").status, 500u);
    EXPECT_TRUE(storage->runs().empty());
    EXPECT_NE(logged().find("create_run failed"), std::string::npos) << logged();
    // The check and the write are one storage call: nothing is read beforehand.
    EXPECT_EQ(storage->call_count("get_project_owner") + storage->call_count("count_runs") +
                  storage->call_count("get_run"),
              0u);
}

// A body with no project, or with the project given twice, is answered 422. Malformed JSON is
// answered 400 and a non-JSON request 415. Each of these is answered before a missing token gives
// 401, which only a valid body reaches.
TEST_F(RunLifecycleTest, CreateReadsTheBodyBeforeTheToken) {
    EXPECT_EQ(create(nullptr, R"({"name":"no project"})").status, 422u);
    EXPECT_EQ(create(nullptr, R"({"project":"p","project":"q"})").status, 422u);
    EXPECT_EQ(create(nullptr, R"({"project":)").status, 400u);
    EXPECT_EQ(call(routes::create_run, "POST", "/api/v1/runs", nullptr, {}, R"({"project":"p"})", false).status, 415u);
    EXPECT_EQ(create(nullptr, R"({"project":"p"})").status, 401u);
    // The lambda is invoked at once. An administrator's creation goes through upsert_run, so that
    // is the call made to fail.
    const auto upsert_failed = [&] {
        storage->fail("upsert_run", StorageError::database("locked"), 1);
        return create(kAdmin, R"({"project":"p"})").status;
    }();
    EXPECT_EQ(upsert_failed, 500u);
    EXPECT_NE(logged().find("create_run failed"), std::string::npos);
}

// A missing run answers 404 even without a token, so the run lookup comes before authentication.
// An existing run answers 401 without a token and 403 to someone other than its owner.
TEST_F(RunLifecycleTest, HeartbeatAnswers404OnlyForAMissingRun) {
    add_run("r", "p", alice, 1.0);
    EXPECT_EQ(on_run(routes::heartbeat_run, "r", kAlice).status, 200u);
    EXPECT_GT(stored("r")->heartbeat_at.value(), 1.0);
    EXPECT_EQ(on_run(routes::heartbeat_run, "r", kBob).status, 403u);
    EXPECT_EQ(on_run(routes::heartbeat_run, "r", nullptr).status, 401u);
    EXPECT_EQ(on_run(routes::heartbeat_run, "nope", nullptr).status, 404u);

    // A not_found from the heartbeat write itself also answers 404. A database error answers 500
    // and is logged with the handler as its context.
    storage->fail("heartbeat", StorageError::not_found("r"), 1);
    EXPECT_EQ(on_run(routes::heartbeat_run, "r", kAlice).status, 404u);
    storage->fail("heartbeat", StorageError::database("locked"), 1);
    EXPECT_EQ(on_run(routes::heartbeat_run, "r", kAlice).status, 500u);
    EXPECT_NE(logged().find("context=\"heartbeat_run\""), std::string::npos) << logged();
}

TEST_F(RunLifecycleTest, FinishMovesOnlyRunsThatAreNotFinal) {
    struct Case {
        const char* from;
        const char* to;
    };
    // Only "running" and "archived" move to "finished". "crashed" and "killed" keep their state,
    // and every case still answers 200.
    const Case cases[] = {{"running", "finished"}, {"archived", "finished"}, {"crashed", "crashed"},
                          {"killed", "killed"},    {"finished", "finished"}};
    for (const auto& c : cases) {
        add_run(std::string("r-") + c.from, "p", alice, 1.0, c.from);
        EXPECT_EQ(on_run(routes::finish_run, std::string("r-") + c.from, kAlice).status, 200u) << c.from;
        EXPECT_EQ(stored(std::string("r-") + c.from)->state, c.to) << c.from;
    }
}

// When the state write fails, the answer is 500 and the run keeps its "running" state.
TEST_F(RunLifecycleTest, FinishOfAMissingRunIs404AndAStorageFailure500) {
    add_run("r", "p", alice, 1.0);
    EXPECT_EQ(on_run(routes::finish_run, "nope", kAlice).status, 404u);
    storage->fail("set_run_state", StorageError::database("locked"), 1);
    EXPECT_EQ(on_run(routes::finish_run, "r", kAlice).status, 500u);
    EXPECT_NE(logged().find("context=\"finish_run\""), std::string::npos) << logged();
    EXPECT_EQ(stored("r")->state, "running");
}

// Resuming a crashed run sets it running and refreshes its heartbeat. Archiving leaves the
// heartbeat untouched.
TEST_F(RunLifecycleTest, ResumeArchiveAndDelete) {
    add_run("r", "p", alice, 1.0, "crashed");
    const auto resumed = on_run(routes::resume_run, "r", kAlice);
    EXPECT_EQ(resumed.status, 200u);
    EXPECT_EQ(resumed.body, R"({"status":"resumed"})");
    EXPECT_EQ(stored("r")->state, "running");
    const double beat = stored("r")->heartbeat_at.value();
    EXPECT_GT(beat, 1.0);

    EXPECT_EQ(on_run(routes::archive_run_handler, "r", kAlice).status, 200u);
    EXPECT_EQ(stored("r")->state, "archived");
    EXPECT_EQ(stored("r")->heartbeat_at, beat);

    // Failing the call twice covers both the resume and the archive below.
    storage->fail("set_run_state", StorageError::database("locked"), 2);
    EXPECT_EQ(on_run(routes::resume_run, "r", kAlice).status, 500u);
    EXPECT_EQ(on_run(routes::archive_run_handler, "r", kAlice).status, 500u);
    EXPECT_NE(logged().find("resume_run failed"), std::string::npos);
    EXPECT_NE(logged().find("archive_run failed"), std::string::npos);

    EXPECT_EQ(on_run(routes::delete_run_handler, "r", kBob).status, 403u);
    EXPECT_EQ(on_run(routes::delete_run_handler, "r", kAlice).status, 200u);
    EXPECT_FALSE(stored("r"));
    // After deletion the run is gone, so finishing it answers 404.
    EXPECT_EQ(on_run(routes::finish_run, "r", kAlice).status, 404u);
}

// A run deleted between the access check and the state change is not found, and stays deleted:
// the change is never an upsert that writes it back.
TEST_F(RunLifecycleTest, StateChangesOfARunDeletedAfterTheCheckAnswerNotFound) {
    const std::pair<const char*, routes::HandlerResult (*)(const AppState&, http::Request&)> changes[] = {
        {"resume", routes::resume_run}, {"archive", routes::archive_run_handler}, {"finish", routes::finish_run}};
    for (const auto& [what, handler] : changes) {
        SCOPED_TRACE(what);
        add_run("r", "p", alice, 1.0, "crashed");
        // The hook deletes the run just before set_run_state, after the handler's access check has
        // passed.
        storage->before("set_run_state", [&] { EXPECT_TRUE(storage->delete_run("r")); });
        EXPECT_EQ(on_run(handler, "r", kAlice).status, 404u);
        // Replaces the hook with a no-op so it does not fire outside this case.
        storage->before("set_run_state", [] {});
        EXPECT_FALSE(stored("r"));
    }
    // A run lost this way is answered 404 and never logged as a failure.
    EXPECT_EQ(logged().find("failed"), std::string::npos) << logged();
}

// Deletions of one run at once: another deletion may take the run before this one's first check,
// between its checks, or between its last check and its own deletion. The caller had the rights
// before, so the run is not found then, at either check; never a refusal, never a failure.
TEST_F(RunLifecycleTest, ADeletionThatLosesTheRunToAnotherAnswersNotFound) {
    struct Case {
        const char* name;
        const char* operation;  // the other deletion goes right before this storage call
        int call;               // of this call of it in the request, from 1
    };
    const Case cases[] = {
        {"between the run and its project's owner, at the first check", "get_project_owner", 1},
        {"between the run and its project's owner, checked again", "get_project_owner", 2},
        {"between the last check and the deletion", "delete_run", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_run("r", "p", alice, 1.0, "finished");
        int calls = 0;
        bool inside = false;
        storage->before(c.operation, [&] {
            // Deleting "r" from inside the hook can reach the hooked call again; for the
            // delete_run case it certainly does. The inside flag keeps the hook from firing twice
            // or recursing. The counter picks the c.call-th call of the request.
            if (inside || ++calls != c.call) return;
            inside = true;
            EXPECT_TRUE(storage->delete_run("r"));  // the other deletion
        });
        EXPECT_EQ(on_run(routes::delete_run_handler, "r", kAlice).status, 404u);
        // Clears the hook before the next case adds "r" again.
        storage->before(c.operation, [] {});
        EXPECT_EQ(logged().find("delete_run failed"), std::string::npos);
    }
}

// Run ids are chosen by clients. Once Alice deleted "r" (alone or with her project), Bob's new
// "r" is answered from nothing: no cached metric answer of hers, no summary that continues hers.
TEST_F(RunLifecycleTest, ARunCreatedAgainUnderADeletedIdStartsFromNothing) {
    // With the tap attached to the state, every batch given to it updates the stored summaries.
    auto tap = std::make_shared<SummaryTap>(storage);
    state.summary_tap = tap;
    // Stores one loss value at step 1 of "r" and feeds the same value to the tap.
    auto log_loss = [&](double value) {
        const EnvelopeBatch batch{Envelope{"metric", "r", 1, 1.0, "", {{"loss", value}}}};
        const std::array rows{MetricRow{"r", 1, 1.0, "loss", "", value}};
        ASSERT_TRUE(storage->insert_metrics(rows));
        ASSERT_TRUE(tap->on_batch(ConvertedBatch(batch)));
    };
    auto query = [&](const char* token) {
        const auto r = call(routes::query_metrics, "GET", "/api/v1/metrics?run_id=r&key=loss", token);
        EXPECT_EQ(r.status, 200u);
        return r.body;
    };
    using Delete = std::function<unsigned()>;
    const std::pair<const char*, Delete> deletions[] = {
        {"run", [&] { return on_run(routes::delete_run_handler, "r", kAlice).status; }},
        {"project", [&] {
             return call(routes::delete_project_handler, "POST", "/x", kAlice, {{"name", "pa"}}).status;
         }},
    };
    for (const auto& [what, remove] : deletions) {
        SCOPED_TRACE(what);
        add_run("r", "pa", alice, 1.0, "finished");
        log_loss(0.25);
        // This first query also puts the answer into the cache, which is why the second query must
        // not show 0.25.
        ASSERT_NE(query(kAlice).find("0.25"), std::string::npos);  // and now cached

        ASSERT_EQ(remove(), 200u);
        // Bob may reuse the id because nothing of Alice's run remains.
        ASSERT_EQ(create(kBob, R"({"project":"pb","run_id":"r"})").status, 201u);
        EXPECT_EQ(query(kBob).find("0.25"), std::string::npos);
        log_loss(4.0);
        ASSERT_EQ(storage->summaries().size(), 1u);
        // The only summary row is built from 4.0 alone. Had Alice's 0.25 been carried over, it
        // would show in the row.
        EXPECT_EQ(storage->summaries()[0], (SummaryRow{"r", "loss", "", 4.0, 4.0, 1, 4.0, 4.0, std::nullopt, "min"}));

        // Removes Bob's run so the next case can add "r" to "pa" again.
        ASSERT_EQ(on_run(routes::delete_run_handler, "r", kBob).status, 200u);
    }
}

// A storage lock another connection held past the busy wait is no fault of the request: every
// write, an account's too, answers 503 with Retry-After, whether its check or its write met the
// lock, and writes nothing. Any other storage failure stays what it was: a 500 for a run, a 400
// for an account, as a wrong old password is.
TEST_F(RunLifecycleTest, ALockHeldPastTheBusyWaitAnswers503WithRetryAfter) {
    // A crashed run with heartbeat 1.0; the checks after the loop read these values back to show
    // that nothing was written.
    add_run("r", "p", alice, 1.0, "crashed");
    // busy() marks the error as a lock, and only such an error becomes a 503.
    const StorageError locked = StorageError::database("database is locked (code 5)").busy();
    using Request = std::function<http::Response()>;
    const Request heartbeat = [&] { return on_run(routes::heartbeat_run, "r", kAlice); };
    const Request registration = [&] {
        return call(routes::auth_register, "POST", "/api/v1/auth/register", nullptr, {},
                    R"({"username":"carol","password":"pw"})");
    };
    const auto password_change = [&](const char* old_password) {
        return call(routes::auth_change_password, "PUT", "/api/v1/auth/password", kAlice, {},
                    std::string(R"({"old_password":")") + old_password + R"(","new_password":"new"})");
    };
    struct Case {
        const char* name;
        const char* failing;
        Request request;
    };
    // Each case fails its named storage call once. Between them, the cases cover both the
    // access-check reads and the writes.
    const Case cases[] = {
        {"creation", "create_run", [&] { return create(kBob, R"({"project":"q"})"); }},
        {"creation by an administrator", "upsert_run", [&] { return create(kAdmin, R"({"project":"q"})"); }},
        {"heartbeat", "heartbeat", heartbeat},
        {"heartbeat, its run lookup", "get_run", heartbeat},
        {"heartbeat, its project's owner", "get_project_owner", heartbeat},
        {"finish", "set_run_state", [&] { return on_run(routes::finish_run, "r", kAlice); }},
        {"resume", "set_run_state", [&] { return on_run(routes::resume_run, "r", kAlice); }},
        {"archive", "set_run_state", [&] { return on_run(routes::archive_run_handler, "r", kAlice); }},
        {"copy", "upsert_run", [&] { return on_run(routes::copy_run_handler, "r", kAlice, "{}"); }},
        {"deletion", "delete_run", [&] { return on_run(routes::delete_run_handler, "r", kAlice); }},
        {"registration", "insert_user", registration},
        {"password change, its user lookup", "get_user_by_id", [&] { return password_change("pw"); }},
        {"password change", "update_user_password", [&] { return password_change("pw"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage->fail(c.failing, locked, 1);
        const auto r = c.request();
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.headers.get("retry-after"), std::optional<std::string_view>("5"));
    }
    // None of the locked requests wrote anything. There is still one run, it is still crashed with
    // heartbeat 1.0, "carol" does not exist, and Alice's password still logs in.
    EXPECT_EQ(storage->count_runs(RunFilter{}).value(), 1);
    EXPECT_EQ(stored("r")->state, "crashed");
    EXPECT_EQ(stored("r")->heartbeat_at, 1.0);
    EXPECT_FALSE(storage->get_user_by_username("carol").value());
    EXPECT_TRUE(state.auth->login("alice", "pw")) << "the password is unchanged";
    EXPECT_NE(logged().find("WARN storage locked"), std::string::npos) << logged();

    // Errors not marked busy keep their usual status and carry no Retry-After.
    const StorageError failing = StorageError::database("disk I/O error");
    // The project's owner unreadable (a run file of it edited by hand): no refusal of its owner.
    const StorageError unreadable = StorageError::json("run file does not read");
    // A null failing name means no storage call is made to fail; the wrong password alone gives
    // the 400.
    const struct {
        const char* name;
        const char* failing;  // nullptr: nothing fails
        const StorageError* error;
        Request request;
        unsigned status;
    } others[] = {
        {"heartbeat", "heartbeat", &failing, heartbeat, 500},
        {"heartbeat, its project's owner unreadable", "get_project_owner", &unreadable, heartbeat, 500},
        {"registration", "insert_user", &failing, registration, 400},
        {"password change", "update_user_password", &failing, [&] { return password_change("pw"); }, 400},
        {"password change, a wrong old password", nullptr, nullptr, [&] { return password_change("wrong"); }, 400},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        if (c.failing) storage->fail(c.failing, *c.error, 1);
        const auto r = c.request();
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.headers.get("retry-after"));
    }
    EXPECT_TRUE(state.auth->login("alice", "pw"));
}

// An administrator copies Alice's running run. The copy is finished, has no sweep, and belongs to
// the administrator. It keeps the config and tags, and keeps the name unless the body gives one.
// The source stays running.
TEST_F(RunLifecycleTest, CopyMakesAFinishedRunOfTheCaller) {
    const RunMeta source = add_run("src", "p", alice, 1.0, "running", [](RunMeta& run) {
        run.name = "orig";
        run.sweep_id = "s";
        run.config = JsonValue{{"lr", 1}};
        run.tags = std::vector<std::string>{"t"};
    });

    // An empty body keeps the source name "orig"; {"name":"x"} gives the copy the name "x".
    for (const auto& [body, name] : {std::pair<std::string, std::string>{"{}", "orig"}, {R"({"name":"x"})", "x"}}) {
        const auto r = on_run(routes::copy_run_handler, "src", kAdmin, body);
        ASSERT_EQ(r.status, 201u);
        const auto copy = stored(read_json_value(r.body).value().at("run_id").get<std::string>()).value();
        EXPECT_EQ(copy.name, name);
        EXPECT_EQ(copy.state, "finished");
        EXPECT_FALSE(copy.sweep_id);
        EXPECT_EQ(copy.owner_id, admin_id);
        EXPECT_EQ(copy.config, source.config);
        EXPECT_EQ(copy.tags, source.tags);
        EXPECT_EQ(copy.heartbeat_at, copy.created_at);
    }
    EXPECT_EQ(stored("src")->state, "running");
    EXPECT_NE(logged().find("new_run_id="), std::string::npos);
}

// A non-JSON request answers 415 and a missing body answers 400, both before the missing run gives
// 404. An id of "%FF" is answered 400, not 404.
TEST_F(RunLifecycleTest, CopyReadsPathAndBodyBeforeTheRun) {
    EXPECT_EQ(on_run(routes::copy_run_handler, "nope", kAlice, "{}", false).status, 415u);
    // Built by hand so the request declares JSON but carries no body.
    http::Request req = testing::make_request("POST", "/api/v1/runs/nope/copy");
    req.headers.add("content-type", "application/json");
    req.path_params = {{"id", "nope"}};
    EXPECT_EQ(testing::run_sync(routes::copy_run_handler(state, req)).status, 400u);
    EXPECT_EQ(on_run(routes::copy_run_handler, "nope", kAlice, "{}").status, 404u);
    EXPECT_EQ(on_run(routes::copy_run_handler, "%FF", kAlice, "{}").status, 400u);
}

}  // namespace
}  // namespace vondrik
