/*
 * Keeps one Path entry per distinct pattern string, each holding its parsed segments and its
 * method routes in the order they were registered. match splits the request path the same way and
 * keeps the most specific pattern whose segment count and fixed texts fit. It then picks the route
 * by method, falling back from HEAD to GET, and fills the request's path parameters. The handler
 * and gate pointers in a Match point into paths_, so add must not run while a Match is still in
 * use.
 */
#include "server/http/router.hpp"

#include <stdexcept>

namespace vondrik::http {

namespace {

// "/a/b" gives "a" and "b", and "/" gives one empty segment. A path without a leading '/' gives no
// segments.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    // Paths start with '/'; every '/' begins a segment, so "/a/" has the segments "a" and "".
    if (path.empty() || path.front() != '/') return parts;
    std::size_t start = 1;
    while (true) {
        const auto slash = path.find('/', start);
        // When no slash is left, npos makes substr take the rest of the path.
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

void Router::add(std::string_view pattern, std::string method, Handler handler, BodyGate gate) {
    for (auto& p : paths_) {
        // Patterns are compared as text, so "/x/{a}" and "/x/{b}" stay separate Paths that both
        // match the same requests.
        if (p.pattern == pattern) {
            for (const auto& r : p.routes) {
                if (r.method == method) throw std::logic_error("route registered twice: " + std::string(pattern));
            }
            p.routes.push_back(Route{std::move(method), std::move(handler), std::move(gate)});
            return;
        }
    }
    Path p;
    p.pattern = std::string(pattern);
    for (auto seg : split_path(pattern)) {
        // "{id}" becomes a parameter named "id", and "{}" a parameter with an empty name. A lone
        // "{" stays a fixed segment.
        const bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        p.segments.push_back(Segment{std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    }
    p.routes.push_back(Route{std::move(method), std::move(handler), std::move(gate)});
    paths_.push_back(std::move(p));
}

std::size_t Router::route_count() const {
    std::size_t n = 0;
    for (const auto& p : paths_) n += p.routes.size();
    return n;
}

Router::Match Router::match(Request& req) const {
    const auto parts = split_path(req.path());
    const Path* best = nullptr;
    for (const auto& p : paths_) {
        if (p.segments.size() != parts.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < parts.size() && ok; ++i) {
            // A parameter needs a non-empty segment, so "/items/" does not match "/items/{id}".
            ok = p.segments[i].param ? !parts[i].empty() : p.segments[i].text == parts[i];
        }
        if (!ok) continue;
        if (best == nullptr) {
            best = &p;
            continue;
        }
        // The first place where the two differ decides: a fixed segment beats a parameter.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (best->segments[i].param != p.segments[i].param) {
                if (best->segments[i].param) best = &p;
                break;
            }
        }
    }
    Match m;
    if (best == nullptr) return m;

    const Route* found = nullptr;
    for (const auto& r : best->routes) {
        if (r.method == req.method) found = &r;
    }
    // HEAD uses the GET route only when no explicit HEAD route exists.
    if (found == nullptr && req.method == "HEAD") {
        for (const auto& r : best->routes) {
            if (r.method == "GET") found = &r;
        }
    }
    if (found == nullptr) {
        m.kind = Match::Kind::MethodNotAllowed;
        for (const auto& r : best->routes) {
            // With GET then POST registered, allow becomes "GET,HEAD,POST".
            if (!m.allow.empty()) m.allow += ',';
            m.allow += r.method;
            if (r.method == "GET") m.allow += ",HEAD";
        }
        return m;
    }
    // Cleared only on Found, so a failed match leaves earlier parameters in place.
    req.path_params.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].param) req.path_params.emplace_back(best->segments[i].text, std::string(parts[i]));
    }
    m.kind = Match::Kind::Found;
    m.handler = &found->handler;
    // An empty BodyGate leaves gate null, which tells the caller the route has no gate.
    if (found->gate) m.gate = &found->gate;
    return m;
}

}  // namespace vondrik::http
