/*
 * Turns the raw parts of a request into typed values or a ready rejection response. Path
 * parameters are percent-decoded and checked as UTF-8 by decoded_param, then optionally parsed as
 * integers. Query strings are split by parse_query_pairs and matched by name against the bindings
 * a QueryReader collects through its field overloads; those bindings hold references to the
 * caller's variables until decode runs. JSON bodies pass a content-type and size gate before a
 * caller's decoder runs. Signed and unsigned integer parsing share one digit accumulator, so their
 * error texts match.
 */
#include "server/http/extract.hpp"

#include "server/http/url.hpp"

#include <charconv>
#include <limits>

namespace vondrik::http {

namespace {

// Prefixed to every query rejection that decode builds.
const std::string kQueryPrefix = "Failed to deserialize query string: ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional sign, accumulated with overflow checks into an unsigned magnitude.
struct Magnitude {
    bool negative = false;
    bool overflow = false;
    // 128 bits so that a value up to 2^64 can take one more digit (at most about 1.8e20) without
    // wrapping before the overflow flag is set.
    unsigned __int128 value = 0;
};

std::expected<Magnitude, std::string> parse_magnitude(std::string_view text, bool allow_minus) {
    // Empty text never reaches the digit loop, so a missing value is refused here rather than read
    // as zero.
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    Magnitude m;
    std::size_t i = 0;
    // A '-' is only a sign when allow_minus is set; otherwise "-1" fails on the digit check with
    // "invalid digit" rather than a range error.
    if (text[0] == '+' || (allow_minus && text[0] == '-')) {
        m.negative = text[0] == '-';
        i = 1;
        // A lone "+" or "-" has no digits and is refused.
        if (text.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    }
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::unexpected(std::string("invalid digit found in string"));
        if (!m.overflow) {
            m.value = m.value * 10 + static_cast<unsigned>(text[i] - '0');
            // Once past 2^64 accumulation stops, but later characters are still checked, so
            // "99999999999999999999x" reports an invalid digit, not overflow.
            if (m.value > (static_cast<unsigned __int128>(1) << 64)) m.overflow = true;
        }
    }
    return m;
}

// Goes through parse_u64 so signs and error texts match; "4294967296" parses as u64, then fails
// the range check.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    auto v = parse_u64(text);
    if (!v) return std::unexpected(v.error());
    if (*v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint32_t>(*v);
}

// std::from_chars refuses a leading '+', so exactly one is stripped first.
std::expected<double, std::string> parse_f64(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // After stripping, a second sign, a leading blank or a hex-looking second character such as
    // "0x1" is refused outright.
    if (t.empty() || t[0] == '+' || t[0] == ' ' || (t.size() > 1 && (t[1] == 'x' || t[1] == 'X')))
        return std::unexpected(std::string("invalid float literal"));
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Trailing characters are refused, e.g. "1.5abc" stops at 'a'.
    if (end != t.data() + t.size()) return std::unexpected(std::string("invalid float literal"));
    if (ec == std::errc::result_out_of_range) {
        // A literal too large for a double is an infinity of its sign and one too small a zero
        // of its sign: it is accepted, never refused.
        const bool neg = t[0] == '-';
        std::size_t e = t.find_first_of("eE");
        // A '-' after the exponent marker means underflow: "1e-400" becomes 0.0, "-1e400" becomes
        // minus infinity.
        const bool tiny = e != std::string_view::npos && t.find('-', e) != std::string_view::npos;
        v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity());
    } else if (ec != std::errc()) {
        return std::unexpected(std::string("invalid float literal"));
    }
    return v;
}

Response path_rejection(std::string text) { return Response::text(400, "Invalid URL: " + std::move(text)); }

// A name the matched route does not carry answers 500, not 400: the client cannot cause it. The
// UTF-8 check runs after decoding, so "%FF" fails here.
std::expected<std::string, Response> decoded_param(const Request& req, std::string_view name) {
    auto raw = req.raw_path_param(name);
    if (!raw) return std::unexpected(Response::text(500, "No paths parameters found for matched route"));
    std::string decoded = percent_decode(*raw);
    if (!is_valid_utf8(decoded))
        return std::unexpected(path_rejection("Invalid UTF-8 in `" + std::string(name) + "`"));
    return decoded;
}

}  // namespace

// The negative side allows one more than max: "-9223372036854775808" has magnitude max_pos + 1 and
// is accepted.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    auto m = parse_magnitude(text, true);
    if (!m) return std::unexpected(m.error());
    const unsigned __int128 max_pos = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    if (m->negative) {
        if (m->overflow || m->value > max_pos + 1)
            return std::unexpected(std::string("number too small to fit in target type"));
        // Negated in 128-bit signed arithmetic, so negating 2^63 cannot overflow a 64-bit value.
        return static_cast<std::int64_t>(-static_cast<__int128>(m->value));
    }
    if (m->overflow || m->value > max_pos) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::int64_t>(m->value);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    auto m = parse_magnitude(text, false);
    if (!m) return std::unexpected(m.error());
    // Also catches exactly 2^64, which parse_magnitude does not flag.
    if (m->overflow || m->value > std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint64_t>(m->value);
}

std::expected<std::string, Response> path_text(const Request& req, std::string_view name) {
    return decoded_param(req, name);
}

std::expected<std::int64_t, Response> path_i64(const Request& req, std::string_view name) {
    auto text = decoded_param(req, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto v = parse_i64(*text);
    // The rejection quotes the decoded text, not the raw segment.
    if (!v) return std::unexpected(path_rejection("Cannot parse `" + *text + "` to a `i64`"));
    return *v;
}

std::expected<std::uint64_t, Response> path_u64(const Request& req, std::string_view name) {
    auto text = decoded_param(req, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto v = parse_u64(*text);
    if (!v) return std::unexpected(path_rejection("Cannot parse `" + *text + "` to a `u64`"));
    return *v;
}

// Empty parts are skipped ("a=1&&b=2" gives two pairs), a part without '=' gets an empty value,
// and only the first '=' splits, so "a=b=c" gives value "b=c". Invalid UTF-8 is replaced lossily,
// never refused.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        pairs.emplace_back(utf8_lossy(percent_decode(name, true)), utf8_lossy(percent_decode(value, true)));
    }
    return pairs;
}

QueryReader& QueryReader::bind(std::string_view name, bool required,
                               std::function<std::optional<std::string>(const std::string&)> assign) {
    // Bindings start unseen and are searched in the order they were added.
    bindings_.push_back(Binding{std::string(name), required, false, std::move(assign)});
    return *this;
}

QueryReader& QueryReader::field(std::string_view name, std::string& out) {
    // Captures `out` by reference: the target must outlive the call to decode.
    return bind(name, true, [&out](const std::string& v) -> std::optional<std::string> {
        out = v;
        return std::nullopt;
    });
}

QueryReader& QueryReader::field(std::string_view name, std::optional<std::string>& out) {
    // The optional is left as it was when the parameter is absent.
    return bind(name, false, [&out](const std::string& v) -> std::optional<std::string> {
        out = v;
        return std::nullopt;
    });
}

namespace {
template <class T, class Parse>
std::function<std::optional<std::string>(const std::string&)> assigner(T& out, Parse parse) {
    // `out` is written only when parsing succeeds; otherwise the parser's error text goes back to
    // decode.
    return [&out, parse](const std::string& v) -> std::optional<std::string> {
        auto parsed = parse(v);
        if (!parsed) return parsed.error();
        out = *parsed;
        return std::nullopt;
    };
}

// Only the exact lowercase words are accepted; "True" or "1" are refused.
std::expected<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}
}  // namespace

// Plain integer targets are required and optional ones are not; u32, double and bool exist only as
// optional targets.
QueryReader& QueryReader::field(std::string_view name, std::int64_t& out) {
    return bind(name, true, assigner(out, parse_i64));
}
QueryReader& QueryReader::field(std::string_view name, std::optional<std::int64_t>& out) {
    return bind(name, false, assigner(out, parse_i64));
}
QueryReader& QueryReader::field(std::string_view name, std::uint64_t& out) {
    return bind(name, true, assigner(out, parse_u64));
}
QueryReader& QueryReader::field(std::string_view name, std::optional<std::uint64_t>& out) {
    return bind(name, false, assigner(out, parse_u64));
}
QueryReader& QueryReader::field(std::string_view name, std::optional<std::uint32_t>& out) {
    return bind(name, false, assigner(out, parse_u32));
}
QueryReader& QueryReader::field(std::string_view name, std::optional<double>& out) {
    return bind(name, false, assigner(out, parse_f64));
}
QueryReader& QueryReader::field(std::string_view name, std::optional<bool>& out) {
    return bind(name, false, assigner(out, parse_bool));
}

// An absent query is read as empty, so required fields then report as missing.
std::optional<Response> QueryReader::decode(const Request& req) { return decode(req.query().value_or("")); }

std::optional<Response> QueryReader::decode(std::string_view query) {
    // Pairs are taken in order, so the first problem met is the one reported.
    for (const auto& [name, value] : parse_query_pairs(query)) {
        // A name with no binding is ignored. The break after the first match means a name bound
        // twice only ever fills its first binding.
        for (auto& b : bindings_) {
            if (b.name != name) continue;
            // The second occurrence of a bound name is refused, even with an identical value.
            if (b.seen) return Response::text(400, kQueryPrefix + "duplicate field `" + b.name + "`");
            b.seen = true;
            if (auto err = b.assign(value)) return Response::text(400, kQueryPrefix + *err);
            break;
        }
    }
    // Missing fields are checked only after every pair, so a parse error or duplicate earlier in
    // the string wins.
    for (const auto& b : bindings_) {
        if (b.required && !b.seen) return Response::text(400, kQueryPrefix + "missing field `" + b.name + "`");
    }
    return std::nullopt;
}

// The content type is checked before the size, so a wrong type answers 415 even for an oversized
// body.
std::optional<Response> check_json_body(const Request& req) {
    auto is_json = [&] {
        auto ct = req.headers.get("content-type");
        if (!ct) return false;
        std::string_view v = *ct;
        for (char c : v) {
            // Refuses any control character other than tab, and any byte above 0x7e: with signed
            // char those bytes are negative and fail the first test instead.
            if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
        }
        // Parameters after ';' are dropped and blanks trimmed: " application/json ; charset=utf-8"
        // becomes "application/json".
        v = v.substr(0, v.find(';'));
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        const auto slash = v.find('/');
        if (slash == std::string_view::npos) return false;
        std::string_view type = v.substr(0, slash);
        std::string_view subtype = v.substr(slash + 1);
        if (!iequals(type, "application")) return false;
        if (iequals(subtype, "json")) return true;
        // The suffix needs a non-empty prefix: "application/vnd.api+json" passes,
        // "application/+json" (subtype size 5) does not.
        return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
    };
    if (!is_json()) return Response::text(415, "Expected request with `Content-Type: application/json`");
    // body_too_large covers a body cut off while buffering, whose stored size may be within the
    // limit.
    if (req.body_too_large || req.body.size() > kBodyLimit)
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return std::nullopt;
}

Response json_body_rejection(const JsonBodyError& error) {
    if (error.kind == JsonBodyError::Kind::Malformed)
        return Response::text(400, "Failed to parse the request body as JSON: " + error.message);
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace vondrik::http

namespace vondrik::http {

std::optional<Response> check_body_limit(const Request& req) {
    // The same 413 test as check_json_body, without the content-type gate.
    if (req.body_too_large || req.body.size() > kBodyLimit)
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return std::nullopt;
}

}  // namespace vondrik::http
