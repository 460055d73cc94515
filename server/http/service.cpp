/*
 * Implements the Service pipeline and the redaction of request targets for logs. admit runs before
 * a body is read: it picks the route's gate, or the service-wide gate for requests no such route
 * takes, and stores what the gate admits on the request. handle then wraps either the gate's
 * refusal or dispatch in a tracing span, turns any exception or out-of-range status into 500, adds
 * the cross-origin headers and logs the latency. dispatch answers OPTIONS itself, then routes,
 * falling back for GET and HEAD. redact_target rebuilds the target segment by segment and pair by
 * pair, so the logged URI keeps its shape but not its secrets.
 */
#include "server/http/service.hpp"

#include "core/log/logger.hpp"
#include "server/http/url.hpp"
#include "server/log_targets.hpp"

#include <chrono>
#include <exception>

namespace vondrik::http {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Added to every answer except OPTIONS ones, whose preflight sets its own wider set.
void add_cors_headers(Response& r) {
    r.headers.set("access-control-allow-origin", "*");
    r.headers.set("access-control-expose-headers", "*");
    r.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

Response preflight() {
    Response r = Response::empty(200);
    r.headers.set("access-control-allow-origin", "*");
    r.headers.set("access-control-allow-methods", "*");
    r.headers.set("access-control-allow-headers", "*");
    r.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
    return r;
}

}  // namespace

std::string redact_target(std::string_view target) {
    const auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string out;
    out.reserve(target.size());

    // Path: the segment after a "tokens" or "shares" segment is a secret.
    std::size_t start = 0;
    std::string_view previous;
    bool first = true;
    // For "/tokens/abc" the segments are "", "tokens" and "abc": the leading empty one writes
    // nothing, each later one is preceded by '/', and the result is "/tokens/[redacted]". An empty
    // segment after "tokens" stays empty.
    while (true) {
        const auto slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!first) out += '/';
        first = false;
        if (!seg.empty() && (previous == "tokens" || previous == "shares")) {
            out += kRedacted;
        } else {
            out += seg;
        }
        previous = seg;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (q == std::string_view::npos) return out;

    // Query: the value of every "token" parameter.
    out += '?';
    std::string_view query = target.substr(q + 1);
    bool first_pair = true;
    while (true) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!first_pair) out += '&';
        first_pair = false;
        const auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        // The name is compared percent-decoded, with '+' as a blank, so "%74oken=x" is redacted as
        // well, while the name is written back as sent. A bare "token" without '=' has no value
        // and is copied unchanged.
        if (percent_decode(name, true) == "token" && eq != std::string_view::npos) {
            out += name;
            out += '=';
            out += kRedacted;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

boost::asio::awaitable<Response> Service::dispatch(Request& req) const {
    // Answered before routing, so a path's handlers never see OPTIONS and no 405 is sent for it.
    if (req.method == "OPTIONS") co_return preflight();
    Router::Match m = router_.match(req);
    switch (m.kind) {
        case Router::Match::Kind::Found:
            co_return co_await (*m.handler)(req);
        case Router::Match::Kind::MethodNotAllowed: {
            Response r = Response::empty(405);
            r.headers.set("allow", m.allow);
            co_return r;
        }
        case Router::Match::Kind::NoPath:
            break;
    }
    // An unmatched path with another method is answered 405 with an allow of "GET,HEAD", never
    // 404.
    if (req.method == "GET" || req.method == "HEAD") co_return co_await fallback_(req);
    Response r = Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    co_return r;
}

boost::asio::awaitable<std::optional<Response>> Service::admit(Request& head,
                                                              std::optional<std::size_t> body_length) const {
    // OPTIONS is answered without its body, which is read all the same.
    const BodyGate* routed = nullptr;
    // An OPTIONS request skips its route's gate, since preflight never reads the body, and falls
    // to the service-wide gate.
    if (head.method != "OPTIONS") routed = router_.match(head).gate;
    // A route's gate wins. Without one the service-wide gate is used if set, and with neither the
    // request is admitted (nullopt) with nothing stored on it.
    const BodyGate* chosen = routed ? routed : (bodies_ ? &bodies_ : nullptr);
    if (chosen == nullptr) co_return std::nullopt;
    GateResult gate = co_await (*chosen)(head, body_length);
    head.admission = std::move(gate.admission);
    head.body_room = std::move(gate.body_room);
    co_return std::move(gate.answer);
}

boost::asio::awaitable<Response> Service::handle(Request& req, std::optional<Response> answer) const {
    const auto started = std::chrono::steady_clock::now();
    const std::string uri = redact_target(req.target);
    const log::Span span("request", {{"method", log::display(req.method)},
                                     {"uri", log::display(uri)},
                                     {"version", log::display(req.version)}});
    log::event(log::Level::Debug, kHttpLog, "started processing request", {}, &span);
    // Handlers may log under this span while the request is handled.
    req.span = &span;

    Response response;
    std::string failure;
    try {
        if (answer) {
            response = std::move(*answer);
        } else {
            response = co_await dispatch(req);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // A status such as 0 or 1000 is replaced by 500 with the error "invalid status code", like a
    // thrown exception.
    if (!failure.empty() || response.status < 100 || response.status > 999) {
        if (failure.empty()) failure = "invalid status code";
        log::event(log::Level::Error, kHttpLog, "request handler failed", {{"error", failure}}, &span);
        response = Response::empty(500);
    }
    // The span lives only as long as this frame, so the request must not keep pointing at it once
    // the response is returned.
    req.span = nullptr;
    if (req.method != "OPTIONS") add_cors_headers(response);

    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string latency = std::to_string(millis) + " ms";
    log::event(log::Level::Info, kHttpLog, "finished processing request",
               {{"latency", log::display(latency)}, {"status", response.status}}, &span);
    // A 500 put in place of a failure above is logged here again as an error, after the info line.
    if (response.status >= 500 && response.status <= 599) {
        const std::string classification =
            "Status code: " + std::to_string(response.status) + " " + reason_phrase(response.status);
        log::event(log::Level::Error, kHttpLog, "response failed",
                   {{"classification", log::display(classification)}, {"latency", log::display(latency)}}, &span);
    }
    co_return response;
}

}  // namespace vondrik::http
