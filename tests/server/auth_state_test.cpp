/*
 * Drives AuthState against AuthFixture's in-memory storage and hand-moved clock, checking what
 * each public call returns and which storage operations it makes. The bootstrap tests build their
 * own fixture because the admin account is created inside the AuthState constructor. The rest use
 * AuthStateTest, whose SetUp builds one AuthState with the fixture's default admin password.
 * Session tokens are held inside AuthState and API tokens in storage, and get_user_by_token is
 * checked against both. Failures are injected per storage operation name, optionally for a limited
 * number of calls, and per-operation call counts show which operations ran.
 */
#include "server/auth/auth_state.hpp"

#include "core/util/clock.hpp"

#include "tests/server/auth_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace vondrik {
namespace {

using auth_testing::AuthFixture;
using testing::MemoryStorage;

// Each test gets a fresh storage and clock from AuthFixture, and SetUp builds the AuthState on top
// of them. The admin bootstrap has therefore already run, and storage holds the admin user, before
// the test body adds anything.
class AuthStateTest : public ::testing::Test, protected AuthFixture {
protected:
    void SetUp() override { auth = make_auth(); }
    std::unique_ptr<AuthState> auth;
};

// Storage is prepared before make_auth so the constructor's bootstrap can be observed. With no
// admin present it inserts one with the configured password hashed, deletes tokens named "login"
// and keeps tokens with other names such as "ci".
TEST(AuthStateBootstrap, CreatesAdminWithConfiguredPasswordAndDropsLoginTokens) {
    AuthFixture f;
    const std::int64_t someone = f.add_user("someone", "experimenter");
    ASSERT_TRUE(f.storage->create_api_token("t-login", someone, "login", std::nullopt));
    ASSERT_TRUE(f.storage->create_api_token("t-keep", someone, "ci", std::nullopt));
    auto auth = f.make_auth("s3cret");

    auto admin = f.storage->get_user_by_username("admin").value();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->role, "admin");
    EXPECT_EQ(admin->theme, "{}");
    EXPECT_TRUE(admin->password.starts_with("pbkdf2-sha256$")) << "never stored in clear";
    EXPECT_TRUE(auth->created_admin());
    // The fixture's default password is refused because the configured one was used instead.
    EXPECT_FALSE(auth->login("admin", "qelto"));
    EXPECT_TRUE(auth->login("admin", "s3cret"));
    EXPECT_FALSE(f.storage->get_user_by_api_token("t-login").value());
    EXPECT_TRUE(f.storage->get_user_by_api_token("t-keep").value());
}

// The single insert_user call counted is the test's own add_user, so the constructor inserted
// nothing and the existing admin keeps its role and password.
TEST(AuthStateBootstrap, LeavesExistingAdminAlone) {
    AuthFixture f;
    f.add_user("admin", "experimenter", "old");
    auto auth = f.make_auth("new");
    EXPECT_EQ(f.storage->call_count("insert_user"), 1u);
    EXPECT_FALSE(auth->created_admin());
    auto login = auth->login("admin", "old");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user.role, "experimenter");
}

// The third argument to fail limits the injected error to one call, so the bootstrap lookup fails
// once and is treated as no admin, and the following insert succeeds. Token deletion fails on
// every call and start-up still completes.
TEST(AuthStateBootstrap, StorageFailuresDoNotStopStartUp) {
    AuthFixture f;
    f.storage->fail("get_user_by_username", StorageError::database("locked"), 1);
    f.storage->fail("delete_api_tokens_by_name", StorageError::database("locked"));
    auto auth = f.make_auth();
    EXPECT_EQ(f.storage->call_count("insert_user"), 1u) << "a failed lookup counts as no admin";
    EXPECT_TRUE(auth->login("admin", "qelto"));

    // A second fixture checks that a failing insert still lets the constructor return normally,
    // with created_admin false.
    AuthFixture g;
    g.storage->fail("insert_user", StorageError::database("disk full"));
    std::unique_ptr<AuthState> refused;
    EXPECT_NO_THROW(refused = g.make_auth());
    EXPECT_FALSE(refused->created_admin()) << "nothing was created";
}

// A session counts as live while now < created + lifetime. One millisecond before that sum the
// token resolves; at exactly the sum it does not.
TEST_F(AuthStateTest, SessionLiveStrictlyBeforeExpiry) {
    auto login = auth->login("admin", "qelto");
    ASSERT_TRUE(login);
    const double created = *clock;
    EXPECT_EQ(auth->get_user_by_token(login->token), login->user);

    *clock = created + kSessionLifetimeSeconds - 0.001;
    EXPECT_TRUE(auth->get_user_by_token(login->token));
    // Taken after the live lookup, so the later difference counts only the lookup made with the
    // expired session.
    const auto api_lookups = storage->call_count("get_user_by_api_token");

    *clock = created + kSessionLifetimeSeconds;
    EXPECT_FALSE(auth->get_user_by_token(login->token));
    EXPECT_EQ(storage->call_count("get_user_by_api_token"), api_lookups + 1)
        << "an expired session is tried as an API token";
    EXPECT_EQ(auth->session_count(), 1u) << "expired sessions stay until the next login";
}

// get_user_by_token reloads the user by id on each call rather than returning what login captured.
// A role change therefore shows at once, a failed get_user_by_id resolves to nothing, and removing
// the user ends the session.
TEST_F(AuthStateTest, SessionRereadsUserAndDiesWithIt) {
    const std::int64_t id = add_user("ann", "experimenter");
    auto login = auth->login("ann", "pw");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, (UserInfo{id, "ann", "experimenter"}));

    ASSERT_TRUE(auth->set_role(id, "admin"));
    EXPECT_EQ(auth->get_user_by_token(login->token)->role, "admin") << "role changes show at once";

    // Only the next get_user_by_id fails; later lookups reach storage normally.
    storage->fail("get_user_by_id", StorageError::database("busy"), 1);
    EXPECT_FALSE(auth->get_user_by_token(login->token));

    // An API token with the very same text does not rescue a removed user's session.
    const std::int64_t other = add_user("bob", "experimenter");
    ASSERT_TRUE(storage->create_api_token(login->token, other, "x", std::nullopt));
    ASSERT_TRUE(auth->remove_user(id));
    EXPECT_FALSE(auth->get_user_by_token(login->token));
}

// API tokens are judged in storage. A null expiry never lapses, one an hour ahead resolves, one a
// second behind does not, and unknown or empty text resolves to no user.
TEST_F(AuthStateTest, ApiTokensResolveWhileUnexpired) {
    const std::int64_t id = add_user("ci", "experimenter");
    const double now = now_ts();  // the stored token's expiry is judged by storage on the wall clock
    ASSERT_TRUE(storage->create_api_token("tok-forever", id, "a", std::nullopt));
    ASSERT_TRUE(storage->create_api_token("tok-later", id, "b", now + 3600));
    ASSERT_TRUE(storage->create_api_token("tok-gone", id, "c", now - 1));

    EXPECT_EQ(auth->get_user_by_token("tok-forever"), (UserInfo{id, "ci", "experimenter"}));
    EXPECT_TRUE(auth->get_user_by_token("tok-later"));
    EXPECT_FALSE(auth->get_user_by_token("tok-gone"));
    EXPECT_FALSE(auth->get_user_by_token("tok-unknown"));
    EXPECT_FALSE(auth->get_user_by_token(""));

    // Without a count the failure persists, and get_user_by_token reports it as no user rather
    // than as an error.
    storage->fail("get_user_by_api_token", StorageError::database("busy"));
    EXPECT_FALSE(auth->get_user_by_token("tok-forever"));
}

// A wrong password, a name differing only in case and an unknown name are all plain refusals with
// no storage_error. Only a failing user lookup sets storage_error.
TEST_F(AuthStateTest, LoginRefusals) {
    add_user("Carol", "experimenter", "right");
    EXPECT_TRUE(auth->login("Carol", "right"));
    for (const auto& [name, password] : {std::pair{"Carol", "wrong"}, {"carol", "right"}, {"nobody", "right"}}) {
        auto refused = auth->login(name, password);
        ASSERT_FALSE(refused) << name << " / " << password << ": user names are case-sensitive";
        EXPECT_FALSE(refused.error().storage_error);
    }
    storage->fail("get_user_by_username", StorageError::database("busy"), 1);
    auto failed = auth->login("Carol", "right");
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().storage_error) << "kept so that the outage can be logged";
    EXPECT_EQ(failed.error().storage_error->display(), "database error: busy");
}

// Two logins of the same user get different tokens and both resolve. Every storage call recorded
// after calls_before starts with get_, so logging in only reads.
TEST_F(AuthStateTest, LoginWritesNothingAndGivesDistinctSessions) {
    const auto calls_before = storage->calls().size();
    auto a = auth->login("admin", "qelto");
    auto b = auth->login("admin", "qelto");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->token, b->token);
    EXPECT_TRUE(auth->get_user_by_token(a->token));
    EXPECT_TRUE(auth->get_user_by_token(b->token));
    const auto calls = storage->calls();
    // Starts at the index captured before the logins, skipping the calls made by SetUp and the
    // bootstrap.
    for (auto it = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); it != calls.end(); ++it) {
        EXPECT_TRUE(it->starts_with("get_")) << *it;
    }
}

// A row hashed with legacy_password_hash instead of the pbkdf2 form still verifies, and the
// comparison is case-sensitive on the password.
TEST_F(AuthStateTest, LegacyStoredHashStillLogsIn) {
    UserRow row;
    row.username = "old";
    row.password = legacy_password_hash("pw");
    row.role = "experimenter";
    ASSERT_TRUE(storage->insert_user(row));
    EXPECT_TRUE(auth->login("old", "pw"));
    EXPECT_FALSE(auth->login("old", "PW"));
}

// After one lifetime the first session has expired, and the second login removes it, leaving one.
// After another lifetime the count still reads one, because session_count does not purge.
// register_user then removes the expired second session and adds its own, so the count is one
// again.
TEST_F(AuthStateTest, LoginAndRegisterPurgeExpiredSessions) {
    auto first = auth->login("admin", "qelto");
    *clock += kSessionLifetimeSeconds;
    auto second = auth->login("admin", "qelto");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(auth->session_count(), 1u);

    *clock += kSessionLifetimeSeconds;
    EXPECT_EQ(auth->session_count(), 1u);
    ASSERT_TRUE(auth->register_user("dan", "pw"));
    EXPECT_EQ(auth->session_count(), 1u);
}

// register_user stores an experimenter whose created_at comes from the injected clock, with theme
// "{}" and a hashed password. It then opens a session whose user equals the one it returns.
TEST_F(AuthStateTest, RegisterCreatesExperimenterWithSession) {
    auto reg = auth->register_user("eve", "pw");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->user.username, "eve");
    EXPECT_EQ(reg->user.role, "experimenter");
    EXPECT_EQ(auth->get_user_by_token(reg->token), reg->user);

    auto stored = storage->get_user_by_username("eve").value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, reg->user.id);
    EXPECT_EQ(stored->created_at, *clock);
    EXPECT_EQ(stored->theme, "{}");
    EXPECT_NE(stored->password, "pw");
    EXPECT_TRUE(auth->login("eve", "pw"));

    EXPECT_TRUE(auth->register_user("", "")) << "nothing is validated";
    // The second empty registration is refused, because that name is now taken like any other.
    EXPECT_FALSE(auth->register_user("", ""));
}

// A duplicate name comes back as the storage error's display text, and no session is opened, so
// session_count is unchanged.
TEST_F(AuthStateTest, RegisterFailureGivesStorageTextAndNoSession) {
    ASSERT_TRUE(auth->register_user("eve", "pw"));
    const auto sessions = auth->session_count();
    auto again = auth->register_user("eve", "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "invalid operation: username already exists");
    EXPECT_EQ(auth->session_count(), sessions);
}

// change_password verifies the old password first. A wrong one leaves the stored hash untouched
// and an unknown id is refused. A correct one replaces the hash, while existing sessions keep
// resolving, and repeating the same password is accepted.
TEST_F(AuthStateTest, ChangePassword) {
    const std::int64_t id = add_user("fay", "experimenter", "one");
    auto session = auth->login("fay", "one");
    ASSERT_TRUE(session);
    const std::string before = storage->get_user_by_id(id).value()->password;

    EXPECT_FALSE(auth->change_password(id, "wrong", "two"));
    EXPECT_EQ(storage->get_user_by_id(id).value()->password, before);
    EXPECT_FALSE(auth->change_password(999, "one", "two"));

    EXPECT_TRUE(auth->change_password(id, "one", "two"));
    EXPECT_FALSE(auth->login("fay", "one"));
    EXPECT_TRUE(auth->login("fay", "two"));
    EXPECT_TRUE(auth->get_user_by_token(session->token)) << "sessions survive a password change";
    EXPECT_TRUE(auth->change_password(id, "two", "two"));

    // A wrong old password is a plain refusal. A failure of either the read or the write carries
    // storage_error, and since each failure is one-shot the password stays "two".
    EXPECT_FALSE(auth->change_password(id, "wrong", "two").error().storage_error);
    for (const char* operation : {"get_user_by_id", "update_user_password"}) {
        storage->fail(operation, StorageError::database("busy"), 1);
        auto failed = auth->change_password(id, "two", "three");
        ASSERT_FALSE(failed) << operation;
        EXPECT_TRUE(failed.error().storage_error) << operation;
    }
    EXPECT_TRUE(auth->login("fay", "two"));
}

// set_password and set_role write without any check. Both report success for an id with no user
// and fail only when the update itself fails. remove_user fails under a one-shot error and
// succeeds on the retry.
TEST_F(AuthStateTest, AdministratorOperations) {
    const std::int64_t id = add_user("gus", "experimenter", "one");
    ASSERT_TRUE(auth->set_password(id, "two"));
    EXPECT_TRUE(auth->login("gus", "two"));
    EXPECT_TRUE(auth->set_password(12345, "x")) << "an id without user changes nothing";
    storage->fail("update_user_password", StorageError::database("busy"), 1);
    EXPECT_FALSE(auth->set_password(id, "three"));
    EXPECT_TRUE(auth->login("gus", "two"));

    EXPECT_TRUE(auth->set_role(id, "Admin"));
    EXPECT_EQ(storage->get_user_by_id(id).value()->role, "Admin") << "roles are stored as given";
    EXPECT_TRUE(auth->set_role(12345, "admin"));
    storage->fail("update_user_role", StorageError::database("busy"), 1);
    EXPECT_FALSE(auth->set_role(id, "admin"));

    storage->fail("delete_user", StorageError::database("busy"), 1);
    EXPECT_FALSE(auth->remove_user(id));
    EXPECT_TRUE(auth->remove_user(id));
}

// create_user puts the given role into the single insert, opens no session and returns the new id.
// A duplicate name gives the same display text as register_user.
TEST_F(AuthStateTest, CreateUserStoresItsRoleWithoutSession) {
    const auto sessions = auth->session_count();
    auto id = auth->create_user("ida", "pw", "reviewer");
    ASSERT_TRUE(id);
    auto stored = storage->get_user_by_id(*id).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->role, "reviewer");
    EXPECT_EQ(stored->theme, "{}");
    EXPECT_EQ(stored->created_at, *clock);
    EXPECT_EQ(storage->call_count("update_user_role"), 0u) << "one insert carries the role";
    EXPECT_EQ(auth->session_count(), sessions);
    EXPECT_EQ(auth->login("ida", "pw")->user.role, "reviewer");

    auto again = auth->create_user("ida", "other", "x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "invalid operation: username already exists");
}

// 150 added users plus the bootstrap admin make 151 rows. list_users must return all of them,
// admin first and u149 last, rather than a single page.
TEST_F(AuthStateTest, ListUsersSeesEveryUser) {
    for (int i = 0; i < 150; ++i) add_user("u" + std::to_string(i), "experimenter");
    auto users = auth->list_users();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 151u) << "no storage page size applies";
    EXPECT_EQ(users->front().username, "admin");
    EXPECT_EQ(users->back().username, "u149");
    storage->fail("list_users", StorageError::database("busy"), 1);
    EXPECT_FALSE(auth->list_users());
}

// While one resolution waits inside storage, other resolutions and logins go on. A lock held
// across storage would leave them waiting until the first is released, which never happens
// before they finish here; the long wait only keeps a regression from hanging the suite.
TEST_F(AuthStateTest, ResolutionsDoNotWaitOnEachOthersStorageReads) {
    const std::int64_t id = add_user("ann", "experimenter");
    ASSERT_TRUE(storage->create_api_token("tok-ann", id, "t", std::nullopt));
    auto session = auth->login("admin", "qelto");
    ASSERT_TRUE(session);

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook runs before every get_user_by_id. The shared once_flag lets only the first caller,
    // the held resolution, signal entered and then block on released; later calls pass straight
    // through.
    storage->before("get_user_by_id", [&, first = std::make_shared<std::once_flag>()] {
        std::call_once(*first, [&] {
            entered.set_value();
            released.wait();
        });
    });
    // The held resolution runs on its own thread. Waiting on entered guarantees it is inside
    // storage before the other calls start.
    auto held = std::async(std::launch::async, [&] { return auth->get_user_by_token(session->token); });
    entered.get_future().wait();

    auto others = std::async(std::launch::async, [&] {
        // Both calls must complete while the held resolution is still blocked inside storage.
        return auth->get_user_by_token("tok-ann").has_value() && auth->login("ann", "pw").has_value();
    });
    const bool finished = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion, so the held thread can finish and held.get returns even when
    // the check fails.
    release.set_value();
    ASSERT_TRUE(finished) << "a resolution waited on another one's storage read";
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(held.get());
}

}  // namespace
}  // namespace vondrik
