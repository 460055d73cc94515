/*
 * Tests the route table and the Service dispatch. Every route is under /api/v1/, and each path and
 * method pair appears once. A method not served on a path gets 405 with an Allow header and an
 * empty body. An unmatched GET or HEAD goes to the front-end fallback. OPTIONS answers any path as
 * a preflight. Cross-origin headers accompany every answer. Further tests cover Router precedence
 * and raw parameters, a throwing handler turning into 500, and redact_target hiding token values
 * in logged targets.
 */
#include "http_test_util.hpp"

#include "server/app/frontend_fallback.hpp"
#include "server/http/service.hpp"
#include "server/routes/route_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace vondrik {
namespace {

using testing::make_request;
using testing::run_sync;

// The lambda captures state by reference, so the state must outlive the returned service, as each
// test's local state does.
http::Service make_service(const AppState& state) {
    return http::Service(routes::router(state),
                         [&state](http::Request& req) { return frontend_fallback(state, req); });
}

// A route added or removed must update both counts: 45 distinct paths and 62 path-method pairs.
TEST(RouteTable, HoldsEveryPathAndMethodOnce) {
    std::set<std::string_view> paths;
    std::set<std::pair<std::string_view, std::string_view>> routes;
    for (const auto& r : routes::route_table()) {
        EXPECT_TRUE(r.path.starts_with("/api/v1/")) << r.path;
        paths.insert(r.path);
        routes.emplace(r.path, r.method);
    }
    EXPECT_EQ(paths.size(), 45u);
    EXPECT_EQ(routes.size(), 62u);
    EXPECT_EQ(routes::route_table().size(), 62u);
}

struct DispatchCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // nullptr: no allow header expected
};

// Allow lists the path's methods with HEAD beside GET. A non-GET method on an unknown path gets
// "GET,HEAD", the methods the fallback takes. A trailing slash or a different letter case matches
// no route.
TEST(Dispatch, AnswersMethodsAndUnknownPaths) {
    const DispatchCase cases[] = {
        {"DELETE", "/api/v1/ingest", 405, "POST"},
        {"POST", "/api/v1/unknown", 405, "GET,HEAD"},
        {"PUT", "/", 405, "GET,HEAD"},
        {"GET", "/api/v1/dashboards/d1", 405, "PUT,DELETE"},
        {"PATCH", "/api/v1/runs", 405, "POST,GET,HEAD"},
        {"DELETE", "/api/v1/reports", 405, "GET,HEAD,POST"},
        {"POST", "/api/v1/version", 405, "GET,HEAD"},
        {"get", "/api/v1/version", 405, "GET,HEAD"},  // methods are case-sensitive
        {"GET", "/api/v1/version", 200, nullptr},
        {"HEAD", "/api/v1/version", 200, nullptr},
        {"GET", "/api/v1/version?x=1", 200, nullptr},
        // Unmatched GET and HEAD go to the front end, absent here: 404, never 405.
        {"GET", "/api/v1/unknown", 404, nullptr},
        {"GET", "/api/v1/runs/", 404, nullptr},
        {"GET", "/api/v1/version/", 404, nullptr},
        {"HEAD", "/api/v1/nothing", 404, nullptr},
        {"GET", "/API/v1/version", 404, nullptr},
        {"OPTIONS", "/api/v1/ingest", 200, nullptr},
        {"OPTIONS", "/nowhere/at/all", 200, nullptr},
    };
    const AppState state = testing::bare_state();
    const auto service = make_service(state);
    for (const auto& c : cases) {
        auto req = make_request(c.method, c.target);
        const auto res = run_sync(service.handle(req));
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(res.status, c.status);
        const auto allow = res.headers.get("allow");
        if (c.allow) {
            ASSERT_TRUE(allow.has_value());
            EXPECT_EQ(*allow, c.allow);
            EXPECT_TRUE(res.body.empty());
        } else {
            EXPECT_FALSE(allow.has_value());
        }
    }
}

TEST(Dispatch, VersionAnswersItsJson) {
    const AppState state = testing::bare_state();
    const auto service = make_service(state);
    auto req = make_request("GET", "/api/v1/version");
    const auto res = run_sync(service.handle(req));
    EXPECT_EQ(res.body, R"({"name":"vondrik-server","version":"0.1.10"})");
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
}

// The preflight gets 200, an empty body and wildcard allow headers, whatever method it asks about.
// A 405 carries the allow-origin header too.
TEST(Dispatch, CrossOriginHeadersOnEveryAnswerAndPreflight) {
    const AppState state = testing::bare_state();
    const auto service = make_service(state);

    auto get = make_request("GET", "/api/v1/version");
    const auto res = run_sync(service.handle(get));
    EXPECT_EQ(res.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(res.headers.get("access-control-expose-headers"), "*");

    auto not_allowed = make_request("DELETE", "/api/v1/ingest");
    EXPECT_EQ(run_sync(service.handle(not_allowed)).headers.get("access-control-allow-origin"), "*");

    auto pre = make_request("OPTIONS", "/api/v1/runs");
    pre.headers.add("origin", "http://example.test");
    pre.headers.add("access-control-request-method", "DELETE");
    const auto p = run_sync(service.handle(pre));
    EXPECT_EQ(p.status, 200u);
    EXPECT_TRUE(p.body.empty());
    EXPECT_EQ(p.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(p.headers.get("access-control-allow-methods"), "*");
    EXPECT_EQ(p.headers.get("access-control-allow-headers"), "*");
}

// "fixed" wins over {id} although the parameter route was added first. Parameters keep their
// encoding, so "r%2F1" stays one segment. An empty segment binds no parameter and falls through to
// the 404 fallback.
TEST(Router, FixedSegmentBeatsParameterAndParametersStayRaw) {
    http::Router r;
    // Returns a handler that answers with its name and its parameters, each as "k=v;".
    auto named = [](std::string name) {
        return [name](http::Request& req) -> boost::asio::awaitable<http::Response> {
            std::string params;
            for (const auto& [k, v] : req.path_params) params += k + "=" + v + ";";
            co_return http::Response::text(200, name + ":" + params);
        };
    };
    r.add("/a/{id}/x", "GET", named("param"));
    r.add("/a/fixed/x", "GET", named("fixed"));
    r.add("/a/{id}/m/{mid}/file", "GET", named("two"));
    const http::Service service(std::move(r), [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::empty(404);
    });
    const std::pair<const char*, const char*> cases[] = {
        {"/a/fixed/x", "fixed:"},
        {"/a/other/x", "param:id=other;"},
        {"/a/r%2F1/x", "param:id=r%2F1;"},
        {"/a/r1/m/7/file", "two:id=r1;mid=7;"},
        {"/a//x", ""},  // an empty segment is no parameter
    };
    for (const auto& [target, body] : cases) {
        auto req = make_request("GET", target);
        const auto res = run_sync(service.handle(req));
        SCOPED_TRACE(target);
        // An empty expected body marks a case meant to reach the fallback.
        if (*body == '\0') {
            EXPECT_EQ(res.status, 404u);
        } else {
            EXPECT_EQ(res.body, body);
        }
    }
}

TEST(Dispatch, AThrowingHandlerAnswers500AndTheServiceGoesOn) {
    http::Router r;
    r.add("/boom", "GET", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        throw std::runtime_error("boom");
        // This unreachable co_return makes the lambda a coroutine, so the exception comes out
        // while the service awaits the handler.
        co_return http::Response::empty(200);
    });
    const http::Service service(std::move(r), [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::empty(404);
    });
    // Asking twice shows the service still answers after a handler has thrown.
    for (int i = 0; i < 2; ++i) {
        auto req = make_request("GET", "/boom");
        EXPECT_EQ(run_sync(service.handle(req)).status, 500u);
    }
}

// The segment after /tokens/ or /shares/ is hidden, as is every "token" query value. Query names
// are compared after decoding, so "%74oken" counts, while "tokens" and a bare /api/v1/tokens are
// left as they are.
TEST(Trace, RedactsSecretsInTheLoggedTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/v1/version", "/api/v1/version"},
        {"/api/v1/tokens/vt_abc123", "/api/v1/tokens/[redacted]"},
        {"/api/v1/tokens", "/api/v1/tokens"},
        {"/api/v1/shares/5f3a?x=1", "/api/v1/shares/[redacted]?x=1"},
        {"/api/v1/runs/r1/last_step?token=secret", "/api/v1/runs/r1/last_step?token=[redacted]"},
        {"/x?a=1&token=s&token=t&b=2", "/x?a=1&token=[redacted]&token=[redacted]&b=2"},
        {"/x?%74oken=s", "/x?%74oken=[redacted]"},
        {"/x?tokens=keep", "/x?tokens=keep"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(http::redact_target(in), out) << in;
}

}  // namespace
}  // namespace vondrik
