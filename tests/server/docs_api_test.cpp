// docs/api.md documents exactly the routes of the route table, one "### METHOD PATH" heading each,
// in registration order, so the reference cannot drift from the server.

#include "server/routes/route_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vondrik {
namespace {

struct Route {
    std::string method;
    std::string path;
    bool operator==(const Route&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Route& r) { return out << r.method << ' ' << r.path; }

constexpr std::array<std::string_view, 7> kMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// Every level-3 heading that begins with a method. Whatever follows the method is the path, so a
// heading with extra words shows up as a route that does not exist.
std::vector<Route> documented_routes(const std::string& markdown) {
    std::vector<Route> routes;
    std::istringstream lines(markdown);
    bool in_code = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) in_code = !in_code;
        if (in_code || !line.starts_with("### ")) continue;
        const std::string heading = line.substr(4);
        const auto space = heading.find(' ');
        const std::string method = heading.substr(0, space);
        if (space == std::string::npos || std::ranges::find(kMethods, method) == kMethods.end()) continue;
        routes.push_back({method, heading.substr(space + 1)});
    }
    return routes;
}

std::vector<Route> registered_routes() {
    std::vector<Route> routes;
    for (const auto& r : routes::route_table()) routes.push_back({std::string(r.method), std::string(r.path)});
    return routes;
}

std::string read_api_doc() {
    const std::string path = std::string(VONDRIK_SOURCE_DIR) + "/docs/api.md";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The routes of `a` that `b` lacks, one per line.
std::string missing_from(const std::vector<Route>& a, const std::vector<Route>& b) {
    std::ostringstream out;
    for (const auto& r : a) {
        if (std::ranges::find(b, r) == b.end()) out << "  " << r << '\n';
    }
    return out.str();
}

TEST(ApiReference, DocumentsEveryRouteOfTheTableInItsOrder) {
    const auto documented = documented_routes(read_api_doc());
    const auto registered = registered_routes();

    EXPECT_EQ(missing_from(registered, documented), "") << "routes without a heading in docs/api.md";
    EXPECT_EQ(missing_from(documented, registered), "") << "headings in docs/api.md that name no route";
    if (HasFailure()) return;
    EXPECT_EQ(documented, registered) << "docs/api.md lists each route once, in the route table's order";
}

TEST(ApiReference, ReadsRouteHeadingsOnly) {
    const std::string markdown =
        "## Runs\n"
        "### POST /api/v1/runs\n"
        "### GET /api/v1/runs extra words\n"
        "### Conventions\n"
        "#### GET /api/v1/version\n"
        "```\n"
        "### DELETE /api/v1/in/a/code/block\n"
        "```\n"
        "### PATCH /api/v1/x\n";
    EXPECT_EQ(documented_routes(markdown), (std::vector<Route>{{"POST", "/api/v1/runs"},
                                                               {"GET", "/api/v1/runs extra words"},
                                                               {"PATCH", "/api/v1/x"}}));
}

}  // namespace
}  // namespace vondrik
