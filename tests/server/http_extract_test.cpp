/*
 * Tests the request extractors. Path parameters are percent-decoded and parsed as integers. Query
 * strings bind named members through a chained QueryReader and refuse missing, duplicate or
 * ill-typed fields with a 400 and a fixed message prefix. JSON bodies pass through content-type,
 * size, syntax and fit checks, in that order, before a decoded value comes back. The JSON checks
 * run twice: through json_body with a small decoder of the test's own, and through read_json_body
 * with a JsonRecord description of a record.
 */
#include "http_test_util.hpp"

#include "server/http/extract.hpp"

#include <gtest/gtest.h>

namespace vondrik::http {
namespace {

// Builds a GET request whose only path parameter "id" holds raw, still-encoded text, so each case
// tests decoding and parsing alone.
Request with_param(std::string raw) {
    Request r;
    r.method = "GET";
    r.target = "/x";
    r.path_params.emplace_back("id", std::move(raw));
    return r;
}

// A malformed escape such as "%zz" passes through as literal text. An escape that decodes to a
// byte that is not valid UTF-8 ("%FF") is refused with 400.
TEST(PathParams, DecodeTextAndParseIntegers) {
    EXPECT_EQ(path_text(with_param("run%201"), "id").value(), "run 1");
    EXPECT_EQ(path_text(with_param("a+b"), "id").value(), "a+b");  // '+' is no blank in a path
    EXPECT_EQ(path_text(with_param("%zz"), "id").value(), "%zz");

    const auto bad_utf8 = path_text(with_param("%FF"), "id");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().status, 400u);

    EXPECT_EQ(path_i64(with_param("42"), "id").value(), 42);
    EXPECT_EQ(path_i64(with_param("-7"), "id").value(), -7);
    // 9223372036854775808 is one past the largest int64, so overflow is refused rather than
    // wrapped. "%2B" decodes to '+', which the path integer parse refuses.
    for (const char* bad : {"abc", "", "1.5", "9223372036854775808", "%2B"}) {
        const auto v = path_i64(with_param(bad), "id");
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().status, 400u);
    }
    EXPECT_FALSE(path_u64(with_param("-1"), "id"));
}

// One member of each kind the reader binds. The optionals stay empty when their field is absent;
// run_id, not optional, is required.
struct Q {
    std::string run_id;
    std::optional<std::string> key;
    std::optional<std::int64_t> after_step;
    std::optional<std::uint64_t> max_points;
    std::optional<double> ema_alpha;
    std::optional<bool> flag;
};

// Binds every Q member by field name, then decodes. A response comes back only on refusal, so an
// empty optional means success.
std::optional<Response> decode(std::string_view query, Q& q) {
    return QueryReader()
        .field("run_id", q.run_id)
        .field("key", q.key)
        .field("after_step", q.after_step)
        .field("max_points", q.max_points)
        .field("ema_alpha", q.ema_alpha)
        .field("flag", q.flag)
        .decode(query);
}

TEST(Query, BindsMembersAndRefusesWhatDoesNotFit) {
    {
        Q q;
        // Unknown fields are ignored, even when repeated. "%2B5" decodes to "+5", which the
        // query's unsigned parse accepts, unlike the path parse above.
        EXPECT_FALSE(decode("run_id=r%201&key=&other=1&other=2&after_step=-3&max_points=%2B5&ema_alpha=0.5&flag=true", q));
        EXPECT_EQ(q.run_id, "r 1");
        EXPECT_EQ(q.key, "");  // an empty value is the empty text, not absent
        EXPECT_EQ(q.after_step, -3);
        EXPECT_EQ(q.max_points, 5u);
        EXPECT_EQ(q.ema_alpha, 0.5);
        EXPECT_EQ(q.flag, true);
    }
    {
        Q q;
        // In a query, unlike a path, '+' decodes to a blank. A bare "key" with no '=' binds the
        // empty text.
        EXPECT_FALSE(decode("run_id=a+b&key", q));
        EXPECT_EQ(q.run_id, "a b");
        EXPECT_EQ(q.key, "");
        EXPECT_FALSE(q.after_step);
    }
    // Each refusal is a 400 whose body is a fixed prefix followed by the message. An empty integer
    // value is refused, while an empty text value is kept.
    const std::pair<const char*, const char*> refused[] = {
        {"", "missing field `run_id`"},
        {"key=loss", "missing field `run_id`"},
        {"run_id=a&run_id=b", "duplicate field `run_id`"},
        {"run_id=a&key=x&key=y", "duplicate field `key`"},
        {"run_id=a&after_step=x", "invalid digit found in string"},
        {"run_id=a&after_step=", "cannot parse integer from empty string"},
        {"run_id=a&max_points=-1", "invalid digit found in string"},
        {"run_id=a&max_points=18446744073709551616", "number too large to fit in target type"},
        {"run_id=a&ema_alpha=abc", "invalid float literal"},
        {"run_id=a&flag=1", "provided string was not `true` or `false`"},
    };
    for (const auto& [query, message] : refused) {
        Q q;
        const auto bad = decode(query, q);
        ASSERT_TRUE(bad) << query;
        EXPECT_EQ(bad->status, 400u);
        EXPECT_EQ(bad->body, std::string("Failed to deserialize query string: ") + message) << query;
    }
}

// With no query string at all, a required member is refused, while an optional one decodes and
// stays absent.
TEST(Query, RequestWithoutQueryStringLacksRequiredMembers) {
    Request r = testing::make_request("GET", "/api/v1/metrics");
    std::string run_id;
    const auto bad = QueryReader().field("run_id", run_id).decode(r);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400u);
    std::optional<std::string> token;
    EXPECT_FALSE(QueryReader().field("token", token).decode(r));
    EXPECT_FALSE(token);
}

// "1" decodes to 1. "{}" is well-formed but unfit, which json_body answers with 422. Anything else
// is malformed, which it answers with 400.
std::expected<int, JsonBodyError> fake_decode(std::string_view body) {
    if (body == "1") return 1;
    if (body == "{}") return std::unexpected(JsonBodyError{JsonBodyError::Kind::Unfit, "missing field `x`"});
    return std::unexpected(JsonBodyError{JsonBodyError::Kind::Malformed, "EOF while parsing"});
}

// Content type is checked first. It matches case-insensitively and allows parameters and a "+json"
// suffix, but not "jsonx". A wrong type wins over too_large (415, not 413). Size, set by the flag
// or by kBodyLimit + 1 bytes, wins over syntax.
TEST(JsonBody, RefusesInTheOrderContentTypeSizeSyntaxFit) {
    struct Case {
        const char* content_type;  // nullptr: none
        std::string body;
        bool too_large;
        unsigned status;
    };
    const Case cases[] = {
        {"application/json", "1", false, 0},
        {"application/json; charset=utf-8", "1", false, 0},
        {"Application/JSON", "1", false, 0},
        {"application/vnd.api+json", "1", false, 0},
        {nullptr, "1", false, 415},
        {"text/plain", "1", false, 415},
        {"application/jsonx", "1", false, 415},
        {"application/x-msgpack", "1", true, 415},
        {"application/json", "1", true, 413},
        {"application/json", std::string(kBodyLimit + 1, ' '), false, 413},
        {"application/json", "", false, 400},
        {"application/json", "{}", false, 422},
    };
    for (const auto& c : cases) {
        Request r = testing::make_request("POST", "/x");
        if (c.content_type) r.headers.add("content-type", c.content_type);
        r.body = c.body;
        r.body_too_large = c.too_large;
        const auto v = json_body<int>(r, fake_decode);
        SCOPED_TRACE(c.content_type ? c.content_type : "(none)");
        if (c.status == 0) {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, 1);
            continue;
        }
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().status, c.status);
        if (c.status == 415) {
            EXPECT_EQ(v.error().body, "Expected request with `Content-Type: application/json`");
        } else if (c.status == 400) {
            EXPECT_TRUE(v.error().body.starts_with("Failed to parse the request body as JSON"));
        } else if (c.status == 422) {
            EXPECT_TRUE(v.error().body.starts_with("Failed to deserialize the JSON body into the target type"));
        }
    }
}

}  // namespace
}  // namespace vondrik::http

#include "server/http/json.hpp"

namespace vondrik {
namespace {
// name is required; step is optional and may be null.
struct NameRequest {
    std::string name;
    std::optional<std::int64_t> step;
};
}  // namespace
// The field order is also the position order when the body is a JSON array, as ["a",3] shows.
template <>
struct JsonRecord<NameRequest> {
    static constexpr std::string_view name = "NameRequest";
    static constexpr auto fields = std::to_array({
        json_field<&NameRequest::name>("name"),
        json_field<&NameRequest::step>("step"),
    });
};
namespace {

// Unknown members are ignored. A duplicate member, a fractional step, and too few or too many
// array values are each 422. Truncation or trailing text is 400.
TEST(JsonBody, ReadsRecordsWithTheSystemReader) {
    struct Case {
        const char* body;
        unsigned status;
    };
    const Case cases[] = {
        {R"({"name":"a","extra":[1,2]})", 0},
        {R"(["a",3])", 0},
        {R"({"name":"a","step":null})", 0},
        {"", 400},
        {R"({"name":)", 400},
        {R"({"step":1})", 422},
        {R"({"name":"a","name":"b"})", 422},
        {R"({"name":"a","step":1.5})", 422},
        {R"(["a"])", 422},
        {R"(["a",3,4])", 422},  // well-formed, but more values than the record has
        {R"(["a",3,4)", 400},
        {R"(["a",3] x)", 400},
    };
    for (const auto& c : cases) {
        http::Request r = testing::make_request("POST", "/x");
        r.headers.add("content-type", "application/json");
        r.body = c.body;
        const auto v = http::read_json_body<NameRequest>(r);
        SCOPED_TRACE(c.body);
        if (c.status == 0) {
            ASSERT_TRUE(v);
            EXPECT_EQ(v->name, "a");
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().status, c.status);
        }
    }
}

}  // namespace
}  // namespace vondrik
