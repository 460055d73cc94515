#pragma once

// Reading the parts of a request, in the order handlers obtain them: path, query, body. Each
// reader gives the value or the rejection to answer at once (400, 413, 415 or 422 with a short
// plain-text explanation), before any token is looked at.
//
//   auto id = path_text(req, "id");
//   if (!id) co_return id.error();
//
//   PageQuery q;
//   if (auto bad = QueryReader().field("limit", q.limit).field("offset", q.offset).decode(req))
//       co_return *bad;

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::http {

// Path parameters -----------------------------------------------------------------------------

// The percent-decoded parameter `name`; 400 when it is not UTF-8 after decoding.
std::expected<std::string, Response> path_text(const Request& req, std::string_view name);
// The parameter parsed as a decimal integer of that type; 400 when it does not parse.
std::expected<std::int64_t, Response> path_i64(const Request& req, std::string_view name);
std::expected<std::uint64_t, Response> path_u64(const Request& req, std::string_view name);

// Query strings -------------------------------------------------------------------------------

// Binds query parameters to the members of a query record. A plain member is required, an
// optional one may be missing; a parameter given with an empty value is the empty text. Other
// parameters are ignored. A missing required member, a member given twice or a value that does
// not parse as its type rejects the query with 400 ("Failed to deserialize query string: ...").
class QueryReader {
public:
    QueryReader& field(std::string_view name, std::string& out);
    QueryReader& field(std::string_view name, std::optional<std::string>& out);
    QueryReader& field(std::string_view name, std::int64_t& out);
    QueryReader& field(std::string_view name, std::optional<std::int64_t>& out);
    QueryReader& field(std::string_view name, std::uint64_t& out);
    QueryReader& field(std::string_view name, std::optional<std::uint64_t>& out);
    QueryReader& field(std::string_view name, std::optional<std::uint32_t>& out);
    QueryReader& field(std::string_view name, std::optional<double>& out);
    QueryReader& field(std::string_view name, std::optional<bool>& out);

    // Decodes the request's query string into the bound members; the rejection when it does not fit.
    std::optional<Response> decode(const Request& req);
    // The same on a raw query string (without '?').
    std::optional<Response> decode(std::string_view query);

private:
    struct Binding {
        std::string name;
        bool required = false;
        bool seen = false;
        // Stores the decoded value; gives an error text when it does not parse.
        std::function<std::optional<std::string>(const std::string&)> assign;
    };
    QueryReader& bind(std::string_view name, bool required,
                      std::function<std::optional<std::string>(const std::string&)> assign);
    std::vector<Binding> bindings_;
};

// Splits a query string into percent-decoded name/value pairs ('+' is a blank), in order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// Decimal integers as the query and path readers parse them: an optional sign, digits only.
// The error texts are the ones the rejections carry.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// JSON bodies ---------------------------------------------------------------------------------

// Why a body did not decode: not JSON at all (400), or JSON that does not fit the record (422).
struct JsonBodyError {
    enum class Kind { Malformed, Unfit };
    Kind kind;
    std::string message;
};

// 415 without a JSON content type ("application/json" or "application/<x>+json", parameters
// allowed), then 413 for a body over the limit; nullopt when the body may be decoded.
std::optional<Response> check_json_body(const Request& req);

// The 400 or 422 rejection of a body that did not decode.
Response json_body_rejection(const JsonBodyError& error);

// The body decoded by `decode` (a callable from the body text to std::expected<T, JsonBodyError>),
// or the rejection in the order 415, 413, 400/422.
template <class T, class Decode>
std::expected<T, Response> json_body(const Request& req, Decode&& decode) {
    if (auto bad = check_json_body(req)) return std::unexpected(std::move(*bad));
    std::expected<T, JsonBodyError> value = std::forward<Decode>(decode)(std::string_view(req.body));
    if (!value) return std::unexpected(json_body_rejection(value.error()));
    return std::move(*value);
}

}  // namespace vondrik::http

namespace vondrik::http {

// 413 for a body over the limit; for handlers that read the raw bytes themselves.
std::optional<Response> check_body_limit(const Request& req);

}  // namespace vondrik::http
