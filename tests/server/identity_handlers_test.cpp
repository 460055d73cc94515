// API tokens, the theme, the version and user administration, handler by handler over the
// in-memory storage: statuses, answer layouts, refusals and storage failures.

#include "tests/server/runs_test_support.hpp"

#include <algorithm>
#include <regex>

namespace vondrik {
namespace {

using runs_testing::kAdmin;
using runs_testing::kAlice;
using runs_testing::kBob;
using Handler = routes::HandlerResult (*)(const AppState&, http::Request&);
using Path = std::vector<std::pair<std::string, std::string>>;

class IdentityTest : public runs_testing::RunsFixture {
protected:
    // True when the captured log holds the message and a context="…" pair for the given handler
    // name anywhere, not necessarily on the same line, so callers check both without parsing log
    // lines.
    bool logged_with(std::string_view message, std::string_view context) {
        const std::string log = logged();
        return log.find(message) != std::string::npos &&
               log.find("context=\"" + std::string(context) + "\"") != std::string::npos;
    }
};

// ---------------------------------------------------------------- API tokens

class TokenTest : public IdentityTest {
protected:
    http::Response create(const char* token, std::string body) {
        return call(routes::create_token_handler, "POST", "/api/v1/tokens", token, {}, std::move(body));
    }
    http::Response list(const char* token) { return call(routes::list_tokens_handler, "GET", "/api/v1/tokens", token); }
    // The URL ends in a fixed "x". The token to delete travels only as the "token" path parameter,
    // so the handler must read it from there and not from the URL text.
    http::Response remove(const char* token, const std::string& victim) {
        return call(routes::delete_token_handler, "DELETE", "/api/v1/tokens/x", token, Path{{"token", victim}});
    }
};

TEST_F(TokenTest, CreateAnswersExpiryNameAndTokenInThatOrder) {
    const auto r = create(kAlice, R"({"name":"ci","expires_in_days":2})");
    ASSERT_EQ(r.status, 201u);
    std::smatch m;
    const std::regex answer(R"re(\{"expires_at":1172800\.0,"name":"ci","token":"(vk_[0-9a-f]{2,32})"\})re");
    ASSERT_TRUE(std::regex_match(r.body, m, answer)) << r.body;
    const auto stored = storage->list_api_tokens(alice).value();
    // Uses the token member as the projection, so the stored record is found by the text the
    // answer returned.
    const auto it = std::ranges::find(stored, m[1].str(), &ApiToken::token);
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->name, "ci");
    EXPECT_EQ(it->expires_at, 1'000'000.0 + 2 * 86'400.0);
    EXPECT_NE(logged().find("api token created"), std::string::npos);
    EXPECT_NE(logged().find("user=" + std::to_string(alice)), std::string::npos);
    // Checks the captured token text against the whole log, not just one line of it.
    EXPECT_EQ(logged().find(m[1].str()), std::string::npos) << "the token never reaches the log";

    // An empty object is accepted. Name and expiry both come back as JSON null.
    const auto bare = create(kAlice, "{}");
    ASSERT_EQ(bare.status, 201u);
    EXPECT_TRUE(bare.body.starts_with(R"({"expires_at":null,"name":null,"token":"vk_)")) << bare.body;
    // The array form is positional, name then days. Here that means a null name and an expiry of 0
    // days.
    EXPECT_EQ(create(kAlice, R"([null,0])").status, 201u);
}

// No token is sent, so each case shows how far the request gets. Malformed JSON stops at 400, and
// a well-formed but wrong body stops at 422. Only a valid body reaches the identity check and its
// 401. The 4294967295 case passes and 4294967296 does not, which bounds days to an unsigned 32-bit
// count.
TEST_F(TokenTest, BodiesAreReadBeforeTheToken) {
    struct Case {
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {R"({"expires_in_days":-1})", 422},
        {R"({"expires_in_days":1.5})", 422},
        {R"({"expires_in_days":4294967296})", 422},
        {R"({"expires_in_days":"3"})", 422},
        {R"({"name":"a","name":"b"})", 422},
        {R"([])", 422},
        {R"(["a",1,2])", 422},
        {R"(["a",1,)", 400},
        {R"({"expires_in_days":4294967295})", 401},
    };
    for (const auto& c : cases) EXPECT_EQ(create(nullptr, c.body).status, c.status) << c.body;
    // The final false marks the body as not JSON. That is refused with 415 before the missing
    // token is looked at.
    EXPECT_EQ(call(routes::create_token_handler, "POST", "/api/v1/tokens", nullptr, {}, "{}", false).status, 415u);
    EXPECT_EQ(list(nullptr).status, 401u);
    EXPECT_EQ(remove(nullptr, kAlice).status, 401u);
}

TEST_F(TokenTest, ListShowsOnlyTheCallersTokensInFull) {
    // The expiry of 5.0 lies long before the clock's 1,000,000. The listing below must still
    // include this token.
    ASSERT_TRUE(storage->create_api_token("tok-alice-old", alice, std::nullopt, 5.0));
    const auto r = list(kAlice);
    ASSERT_EQ(r.status, 200u);
    const auto tokens = read_json_value(r.body).value();
    std::vector<std::string> texts;
    for (const auto& t : tokens) texts.push_back(t.at("token").get<std::string>());
    std::ranges::sort(texts);
    // kAlice is itself a token text, so the caller's own token appears in its listing. Sorting
    // makes the comparison independent of storage order.
    EXPECT_EQ(texts, (std::vector<std::string>{kAlice, "tok-alice-old"})) << "expired ones included";
    // Listed records carry the token in full, and their key order is token, user_id, name,
    // created_at, expires_at.
    EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(\{"token":"tok-alice-old","user_id":\d+,"name":null,)"
                                                     R"("created_at":[0-9.e+]+,"expires_at":5\.0\})")))
        << r.body;
}

TEST_F(TokenTest, DeleteOnlyOwnTokens) {
    ASSERT_TRUE(storage->create_api_token("tok-alice-2", alice, std::nullopt, std::nullopt));
    // Another user's token answers 404, the same as an unknown one, so a caller cannot tell
    // whether it exists.
    EXPECT_EQ(remove(kAlice, kBob).status, 404u);
    EXPECT_EQ(remove(kAdmin, kAlice).status, 404u) << "not even an administrator";
    EXPECT_EQ(remove(kAlice, "tok-unknown").status, 404u);
    EXPECT_EQ(remove(kAlice, "tok-alice-2").status, 200u);
    // A second delete of the same token is 404. Deleting does not succeed twice.
    EXPECT_EQ(remove(kAlice, "tok-alice-2").status, 404u);
    EXPECT_TRUE(storage->get_user_by_api_token(kBob).value());

    // A token may delete itself, and answers 401 from then on.
    EXPECT_EQ(remove(kAlice, kAlice).status, 200u);
    EXPECT_EQ(list(kAlice).status, 401u);
}

TEST_F(TokenTest, StorageFailures) {
    // Arms a database failure for list_api_tokens, so the listing call right after this fails.
    storage->fail("list_api_tokens", StorageError::database("busy"), 1);
    EXPECT_EQ(list(kAlice).status, 500u);
    EXPECT_TRUE(logged_with("internal error", "list_tokens_handler"));

    storage->fail("create_api_token", StorageError::database("busy"), 1);
    EXPECT_EQ(create(kAlice, "{}").status, 500u);
    EXPECT_TRUE(logged_with("internal error", "create_token_handler"));

    // The ownership listing keeps its 404, but the outage shows in the log.
    storage->fail("list_api_tokens", StorageError::database("busy"), 1);
    EXPECT_EQ(remove(kAlice, kAlice).status, 404u);
    EXPECT_TRUE(logged_with("token listing failed", "delete_token_handler"));
    EXPECT_NE(logged().find("WARN"), std::string::npos);

    storage->fail("delete_api_token", StorageError::database("busy"), 1);
    EXPECT_EQ(remove(kAlice, kAlice).status, 500u);
    EXPECT_TRUE(logged_with("internal error", "delete_token_handler"));
    // After the failed delete the token still authenticates.
    EXPECT_TRUE(storage->get_user_by_api_token(kAlice).value());
}

// ---------------------------------------------------------------- theme and version

class ThemeTest : public IdentityTest {
protected:
    http::Response get(const char* token) { return call(routes::get_my_theme, "GET", "/api/v1/users/me/theme", token); }
    http::Response put(const char* token, std::string body, bool json = true) {
        // The json flag is passed through to call. False sends the body as non-JSON.
        return call(routes::update_my_theme, "PUT", "/api/v1/users/me/theme", token, {}, std::move(body), json);
    }
};

TEST_F(ThemeTest, OpaqueTextRoundTripPerUser) {
    // The default theme is the two-character string "{}", not a JSON object.
    EXPECT_EQ(get(kAlice).body, R"({"theme":"{}"})");
    // The theme is stored as opaque text: an empty string and JSON-looking escaped text both come
    // back exactly as sent.
    for (const std::string theme : {"dark", "", R"({\"mode\":\"dark\"})"}) {
        ASSERT_EQ(put(kAlice, R"({"theme":")" + theme + R"("})").status, 200u) << theme;
        const auto r = get(kAlice);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"theme":")" + theme + R"("})");
    }
    // The one-element array form sets the theme as well.
    EXPECT_EQ(put(kAlice, R"(["light"])").status, 200u);
    EXPECT_EQ(get(kAlice).body, R"({"theme":"light"})");
    EXPECT_EQ(get(kBob).body, R"({"theme":"{}"})") << "themes are per user";
}

TEST_F(ThemeTest, RefusalsAndFailures) {
    // Everything up to 160 is refused before the missing token matters. That covers a non-string
    // theme, a null theme, a two-element array, and a non-JSON body.
    EXPECT_EQ(put(nullptr, R"({"theme":{"mode":"dark"}})").status, 422u);
    EXPECT_EQ(put(nullptr, R"({"theme":null})").status, 422u);
    EXPECT_EQ(put(nullptr, R"(["a","b"])").status, 422u);
    EXPECT_EQ(put(nullptr, R"({"theme":"x"})", false).status, 415u);
    EXPECT_EQ(put(nullptr, R"({"theme":"x"})").status, 401u);
    EXPECT_EQ(get(nullptr).status, 401u);
    // None of the refused requests reached storage, so alice still has the default.
    EXPECT_EQ(get(kAlice).body, R"({"theme":"{}"})");

    storage->fail("get_user_theme", StorageError::database("busy"), 1);
    EXPECT_EQ(get(kAlice).status, 500u);
    EXPECT_TRUE(logged_with("internal error", "get_my_theme"));
    storage->fail("update_user_theme", StorageError::database("busy"), 1);
    EXPECT_EQ(put(kAlice, R"({"theme":"x"})").status, 500u);
    EXPECT_TRUE(logged_with("internal error", "update_my_theme"));
}

TEST_F(IdentityTest, VersionNeedsNoIdentity) {
    // "nope" is a token no user has, and it still gets the version.
    for (const char* token : {static_cast<const char*>(nullptr), "nope", kAlice}) {
        const auto r = call(routes::get_version, "GET", "/api/v1/version", token);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"name":"vondrik-server","version":"0.1.10"})");
    }
}

// ---------------------------------------------------------------- login

// A stranger's name is logged only up to the logger's bound, with its length: 100 logins with a
// 1 MiB name must not grow the log by 100 MiB.
TEST_F(IdentityTest, FailedLoginLogsABoundedName) {
    const auto login = [&](const std::string& name, const char* password) {
        return call(routes::auth_login, "POST", "/api/v1/auth/login", nullptr, {},
                    R"({"username":")" + name + R"(","password":")" + password + R"("})");
    };
    const std::string huge(1 << 20, 'm');
    EXPECT_EQ(login(huge, "x").status, 401u);
    const std::string log = logged();
    EXPECT_LE(log.size(), log::kMaxLineBytes);
    // The only newline is the last character, so the huge name produced exactly one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    EXPECT_NE(log.find(" WARN login failed username=\"" + std::string(log::kMaxValueBytes, 'm') +
                       "\xe2\x80\xa6(1048576 bytes)\"\n"),
              std::string::npos)
        << log.substr(0, 200);

    // A name of the usual size is logged whole, as before.
    EXPECT_EQ(login("alice", "wrong").status, 401u);
    // ends_with looks only at the newest line, the one written by this second login.
    EXPECT_TRUE(logged().ends_with(" WARN login failed username=\"alice\"\n")) << logged().substr(log.size());
}

// ---------------------------------------------------------------- user administration

class AdminTest : public IdentityTest {
protected:
    http::Response list(const char* token, const std::string& query = "") {
        return call(routes::admin_list_users, "GET", "/api/v1/admin/users" + query, token);
    }
    http::Response create(const char* token, std::string body) {
        return call(routes::admin_create_user, "POST", "/api/v1/admin/users", token, {}, std::move(body));
    }
    // Numeric ids are turned into text here. The string overload lets tests pass ids that do not
    // parse, such as "abc".
    http::Response on_user(Handler handler, std::int64_t id, const char* token, std::string body = {}) {
        return on_user(handler, std::to_string(id), token, std::move(body));
    }
    http::Response on_user(Handler handler, const std::string& id, const char* token, std::string body = {}) {
        // Every handler is called with PUT, whatever its real route method, because call invokes
        // the handler directly.
        return call(handler, "PUT", "/api/v1/admin/users/" + id, token, Path{{"id", id}}, std::move(body));
    }
};

TEST_F(AdminTest, EveryRouteRefusesAnyoneButAnAdministrator) {
    // Carl's role is "Admin" with a capital letter, and his token is valid. He is still refused on
    // every route, so only the exact role "admin" grants access.
    const std::int64_t capital = add_user("carl", "Admin");
    ASSERT_TRUE(storage->create_api_token("tok-carl", capital, "t", std::nullopt));
    struct Route {
        const char* name;
        std::function<http::Response(const char*)> call;
    };
    const Route routes[] = {
        {"list", [&](const char* t) { return list(t); }},
        {"create", [&](const char* t) { return create(t, R"({"username":"x","password":"y"})"); }},
        {"delete", [&](const char* t) { return on_user(routes::admin_delete_user, bob, t); }},
        {"role", [&](const char* t) { return on_user(routes::admin_set_role, bob, t, R"({"role":"admin"})"); }},
        {"password",
         [&](const char* t) { return on_user(routes::admin_set_password, bob, t, R"({"new_password":"z"})"); }},
        {"projects", [&](const char* t) { return on_user(routes::admin_user_projects, bob, t); }},
    };
    for (const auto& route : routes) {
        for (const char* token : {static_cast<const char*>(nullptr), "nope", kAlice, "tok-carl"}) {
            const auto r = route.call(token);
            EXPECT_EQ(r.status, 401u) << route.name << " " << (token ? token : "(none)");
            // A refusal carries an empty body.
            EXPECT_TRUE(r.body.empty());
        }
    }
    EXPECT_TRUE(storage->get_user_by_id(bob).value());
    EXPECT_EQ(storage->get_user_by_id(bob).value()->role, "experimenter");
    EXPECT_FALSE(storage->get_user_by_username("x").value());
}

TEST_F(AdminTest, RequestsAreDecodedBeforeTheToken) {
    // Ids and bodies are decoded before identity. Ids that are not integers, such as "abc" and
    // "1.5", give 400. Mistyped bodies give 422, and bad or repeated query parameters give 400.
    EXPECT_EQ(on_user(routes::admin_user_projects, "abc", nullptr).status, 400u);
    EXPECT_EQ(on_user(routes::admin_delete_user, "1.5", nullptr).status, 400u);
    EXPECT_EQ(on_user(routes::admin_set_role, "7", nullptr, R"({"role":1})").status, 422u);
    EXPECT_EQ(on_user(routes::admin_set_password, "7", nullptr, R"(["a","b"])").status, 422u);
    EXPECT_EQ(create(nullptr, R"({"username":"x"})").status, 422u);
    EXPECT_EQ(create(nullptr, R"(["x","y",null,"z"])").status, 422u);
    EXPECT_EQ(list(nullptr, "?limit=x").status, 400u);
    EXPECT_EQ(list(nullptr, "?offset=1&offset=2").status, 400u);
}

TEST_F(AdminTest, ListPagesEveryUser) {
    const auto r = list(kAdmin);
    ASSERT_EQ(r.status, 200u);
    // x-total-count counts every user, not the page. It stays 3 for every page below.
    EXPECT_EQ(r.headers.get("x-total-count"), "3");
    // Users are listed in id order, with keys in the order id, role, username.
    EXPECT_EQ(r.body, "[{\"id\":" + std::to_string(admin_id) + R"(,"role":"admin","username":"admin"},)" +
                          "{\"id\":" + std::to_string(alice) + R"(,"role":"experimenter","username":"alice"},)" +
                          "{\"id\":" + std::to_string(bob) + R"(,"role":"experimenter","username":"bob"}])");

    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    // Offsets at or past the end and limit 0 give empty pages, and offset -1 also gives an empty
    // page. Limit -1 means no limit, so with offset 1 it returns alice and bob. Unknown parameters
    // such as "other" are ignored.
    const Case cases[] = {
        {"?offset=2&limit=5", {"bob"}},
        {"?offset=10", {}},
        {"?limit=0", {}},
        {"?offset=-1", {}},
        {"?limit=-1&offset=1", {"alice", "bob"}},
        {"?limit=2&other=x", {"admin", "alice"}},
    };
    for (const auto& c : cases) {
        const auto page = list(kAdmin, c.query);
        ASSERT_EQ(page.status, 200u) << c.query;
        EXPECT_EQ(page.headers.get("x-total-count"), "3") << c.query;
        std::vector<std::string> names;
        const JsonValue items = read_json_value(page.body).value();
        for (const auto& item : items) names.push_back(item.at("username").get<std::string>());
        EXPECT_EQ(names, c.names) << c.query;
    }

    // This brings the total to 123. With limit -1 all of them are returned, while the default page
    // holds 100.
    for (int i = 0; i < 120; ++i) add_user("u" + std::to_string(i), "experimenter");
    const auto all = list(kAdmin, "?limit=-1");
    EXPECT_EQ(all.headers.get("x-total-count"), "123") << "not cut at a storage page size";
    EXPECT_EQ(read_json_value(all.body).value().size(), 123u);
    EXPECT_EQ(read_json_value(list(kAdmin).body).value().size(), 100u);
}

TEST_F(AdminTest, ListFailureIsAnInternalError) {
    storage->fail("list_users", StorageError::database("busy"), 1);
    const auto r = list(kAdmin);
    EXPECT_EQ(r.status, 500u);
    // The internal error answers with an empty body.
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(logged_with("internal error", "admin_list_users"));
}

TEST_F(AdminTest, CreateStoresTheRoleAndOpensNoSession) {
    struct Case {
        std::string body;
        const char* username;
        const char* role;
    };
    // When the role is absent or null it defaults to "experimenter". An empty role is stored as
    // given. The array form is username, password, role.
    const Case cases[] = {
        {R"({"username":"cy","password":"pw"})", "cy", "experimenter"},
        {R"({"username":"di","password":"pw","role":null})", "di", "experimenter"},
        {R"({"username":"ed","password":"pw","role":""})", "ed", ""},
        {R"(["fe","pw","admin"])", "fe", "admin"},
    };
    const auto sessions = state.auth->session_count();
    for (const auto& c : cases) {
        const auto r = create(kAdmin, c.body);
        ASSERT_EQ(r.status, 201u) << c.body;
        const auto stored = storage->get_user_by_username(c.username).value();
        ASSERT_TRUE(stored) << c.body;
        EXPECT_EQ(stored->role, c.role);
        EXPECT_EQ(r.body, "{\"id\":" + std::to_string(*stored->id) + ",\"role\":\"" + c.role + "\",\"username\":\"" +
                              c.username + "\"}");
    }
    EXPECT_EQ(state.auth->session_count(), sessions) << "the new user logs in alone";
    // The role is stored in the same call that creates the user, never set afterwards through
    // update_user_role.
    EXPECT_EQ(storage->call_count("update_user_role"), 0u);
    // The user created from the array form logs in with its own password and carries the role
    // admin.
    EXPECT_EQ(state.auth->login("fe", "pw")->user.role, "admin");

    const auto taken = create(kAdmin, R"({"username":"cy","password":"other"})");
    EXPECT_EQ(taken.status, 400u);
    EXPECT_EQ(taken.body, R"({"error":"invalid operation: username already exists"})");
    // After the duplicate is refused, the existing user's password is unchanged.
    EXPECT_FALSE(state.auth->login("cy", "other"));
}

TEST_F(AdminTest, DeleteRefusesTheCallersOwnAccount) {
    // An administrator deleting its own account gets 400 and the account remains.
    EXPECT_EQ(on_user(routes::admin_delete_user, admin_id, kAdmin).status, 400u);
    EXPECT_TRUE(storage->get_user_by_id(admin_id).value());

    EXPECT_EQ(on_user(routes::admin_delete_user, bob, kAdmin).status, 200u);
    EXPECT_FALSE(storage->get_user_by_id(bob).value());
    // Deleting a user also ends the use of that user's token.
    EXPECT_EQ(call(routes::auth_me, "GET", "/api/v1/auth/me", kBob).status, 401u);
    // Deleting an unknown id still answers 200.
    EXPECT_EQ(on_user(routes::admin_delete_user, 98765, kAdmin).status, 200u);

    storage->fail("delete_user", StorageError::database("busy"), 1);
    EXPECT_EQ(on_user(routes::admin_delete_user, alice, kAdmin).status, 500u);
    EXPECT_TRUE(logged_with("internal error", "admin_delete_user"));
    EXPECT_TRUE(storage->get_user_by_id(alice).value());
}

TEST_F(AdminTest, RoleChange) {
    EXPECT_EQ(on_user(routes::admin_set_role, alice, kAdmin, R"({"role":"admin"})").status, 200u);
    // Alice reaches the admin listing with her existing token right after the change, without
    // logging in again.
    EXPECT_EQ(list(kAlice).status, 200u) << "rights follow the stored role at once";
    // For an unknown id, role change answers 200 and takes the one-element array form.
    EXPECT_EQ(on_user(routes::admin_set_role, 98765, kAdmin, R"(["x"])").status, 200u);
    EXPECT_EQ(on_user(routes::admin_set_role, admin_id, kAdmin, R"({"role":"experimenter"})").status, 200u);
    EXPECT_EQ(list(kAdmin).status, 401u) << "an administrator may demote itself";

    storage->fail("update_user_role", StorageError::database("busy"), 1);
    EXPECT_EQ(on_user(routes::admin_set_role, bob, kAlice, R"({"role":"admin"})").status, 500u);
    EXPECT_TRUE(logged_with("internal error", "admin_set_role"));
}

TEST_F(AdminTest, PasswordReset) {
    auto session = state.auth->login("bob", "pw");
    ASSERT_TRUE(session);
    EXPECT_EQ(on_user(routes::admin_set_password, bob, kAdmin, R"({"new_password":"n3w"})").status, 200u);
    EXPECT_FALSE(state.auth->login("bob", "pw"));
    EXPECT_TRUE(state.auth->login("bob", "n3w"));
    // A password reset leaves earlier sessions working. Only new logins need the new password.
    EXPECT_TRUE(state.auth->get_user_by_token(session->token)) << "sessions stay valid";
    // Resetting the password of an unknown id answers 200, even with an empty password.
    EXPECT_EQ(on_user(routes::admin_set_password, 98765, kAdmin, R"({"new_password":""})").status, 200u);

    storage->fail("update_user_password", StorageError::database("busy"), 1);
    EXPECT_EQ(on_user(routes::admin_set_password, bob, kAdmin, R"({"new_password":"x"})").status, 500u);
    EXPECT_TRUE(logged_with("internal error", "admin_set_password"));
    EXPECT_TRUE(state.auth->login("bob", "n3w"));
}

TEST_F(AdminTest, ProjectsSortedByteWiseWithoutDuplicates) {
    add_run("r1", "b", alice, 1.0);
    add_run("r2", "a", alice, 2.0);
    add_run("r3", "b", alice, 3.0);
    // Sorted by bytes, "B" comes before "a". The two runs in project "b" yield one entry, and
    // bob's run is left out.
    add_run("r4", "B", alice, 4.0);
    add_run("r5", "ab", alice, 5.0);
    add_run("r6", "theirs", bob, 6.0);
    // Only storage calls made after this point are counted below, so fixture setup does not skew
    // the counts.
    const auto before = storage->calls().size();
    const auto r = on_user(routes::admin_user_projects, alice, kAdmin);
    ASSERT_EQ(r.status, 200u);
    // Names only: no run is read whole.
    auto calls = storage->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::ranges::count(calls, "list_runs"), 0);
    EXPECT_EQ(std::ranges::count(calls, "list_run_projects"), 1);
    EXPECT_EQ(r.body, R"([{"project":"B","role":"owner"},{"project":"a","role":"owner"},)"
                      R"({"project":"ab","role":"owner"},{"project":"b","role":"owner"}])");
    // A user with no runs gets an empty array.
    EXPECT_EQ(on_user(routes::admin_user_projects, 98765, kAdmin).body, "[]");

    storage->fail("list_run_projects", StorageError::database("busy"), 1);
    EXPECT_EQ(on_user(routes::admin_user_projects, alice, kAdmin).status, 500u);
    EXPECT_TRUE(logged_with("internal error", "admin_user_projects"));
}

TEST_F(AdminTest, ProjectsCoverEveryRunOfTheUser) {
    // The oldest run is the only one in its project; newer runs, newest first, come before it.
    add_run("old", "first-project", alice, 1.0);
    // This adds 10,001 runs in all. "first-project" must still appear, so the project listing is
    // not cut off at any number of recent runs.
    for (int i = 0; i < 10'000; ++i) add_run("r" + std::to_string(i), "main", alice, 10.0 + i);
    const auto r = on_user(routes::admin_user_projects, alice, kAdmin);
    EXPECT_EQ(r.body, R"([{"project":"first-project","role":"owner"},{"project":"main","role":"owner"}])");
}

}  // namespace
}  // namespace vondrik
