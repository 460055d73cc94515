// Percent-decoding of paths and query strings, the UTF-8 checks after it, and the query binder.

#include "server/http/extract.hpp"
#include "server/http/url.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

// Encodes every byte, unreserved ones included, as %XX with uppercase hex; e.g. byte 0x2F gives
// "%2F" from kHex[2] and kHex[15].
std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void check_decoding(std::string_view text) {
    // Decodes both with and without '+' taken as a space: decoding never lengthens the text, and
    // text with no '%' (and no '+' when it counts) decodes to itself.
    for (const bool plus_as_space : {false, true}) {
        const std::string decoded = http::percent_decode(text, plus_as_space);
        FUZZ_CHECK(decoded.size() <= text.size());
        if (text.find('%') == std::string_view::npos && (!plus_as_space || text.find('+') == std::string_view::npos))
            FUZZ_CHECK(decoded == text);
    }
    // Fully encoded input must decode back byte for byte, whatever the bytes are, using
    // percent_decode's default for plus_as_space.
    FUZZ_CHECK(http::percent_decode(percent_encode(text)) == text);

    // utf8_lossy must always produce valid UTF-8 and leave the text unchanged exactly when it was
    // valid already.
    const std::string lossy = http::utf8_lossy(text);
    FUZZ_CHECK(http::is_valid_utf8(lossy));
    FUZZ_CHECK(http::is_valid_utf8(text) == (lossy == text));
}

// Feeds the raw input as path parameter "id": text extraction either gives valid UTF-8 or fails
// with status 400, and any integer the path readers accept must print and parse back to the same
// value.
void check_path(std::string_view text) {
    http::Request req;
    req.path_params.emplace_back("id", std::string(text));
    const auto decoded = http::path_text(req, "id");
    if (decoded) FUZZ_CHECK(http::is_valid_utf8(*decoded));
    else FUZZ_CHECK(decoded.error().status == 400);
    if (const auto i = http::path_i64(req, "id")) FUZZ_CHECK(http::parse_i64(std::to_string(*i)) == *i);
    if (const auto u = http::path_u64(req, "id")) FUZZ_CHECK(http::parse_u64(std::to_string(*u)) == *u);
}

void check_query(std::string_view query) {
    const auto pairs = http::parse_query_pairs(query);
    // Splitting on '&' gives at most one pair per '&' plus one, so "a=1&b=2" yields at most 2
    // pairs; every name and value must come back as valid UTF-8.
    FUZZ_CHECK(pairs.size() <= static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
    for (const auto& [name, value] : pairs) FUZZ_CHECK(http::is_valid_utf8(name) && http::is_valid_utf8(value));

    // One member of every type the binder has.
    std::string run_id;
    std::optional<std::string> key;
    std::int64_t step = 0;
    std::optional<std::int64_t> after;
    std::uint64_t points = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint32_t> width;
    std::optional<double> alpha;
    std::optional<bool> flag;
    // Binds the query into required and optional fields of each type; any rejection decode returns
    // must be a 400 whose body starts with the fixed prefix.
    const auto rejected = http::QueryReader()
                              .field("run_id", run_id)
                              .field("key", key)
                              .field("step", step)
                              .field("after", after)
                              .field("points", points)
                              .field("limit", limit)
                              .field("width", width)
                              .field("alpha", alpha)
                              .field("flag", flag)
                              .decode(query);
    if (rejected) {
        FUZZ_CHECK(rejected->status == 400);
        FUZZ_CHECK(rejected->body.starts_with("Failed to deserialize query string: "));
    }
}

}  // namespace

// Runs all three checks on the same raw bytes, so one input exercises decoding, path extraction
// and the query binder together.
void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    check_decoding(text);
    check_path(text);
    check_query(text);
}

}  // namespace vondrik::fuzz
