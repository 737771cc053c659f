#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "api/routes.hpp"

// docs/api.md is the administrators' reference of the HTTP interface. It
// gives every route the server registers a heading of its own, exactly
//
//     ### `PUT /api/admin/professions/{slug}`
//
// (the method, or ANY for a route that takes every method, one space, the
// pattern as the router has it). This check holds the reference and the
// router's tables to each other: a route added without its heading fails,
// and so does a heading whose route has gone.

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using RouteLine = std::pair<std::string, std::string>; // method or ANY, pattern

const fs::path reference_path = fs::path(VELMORA_SOURCE_DIR) / "docs" / "api.md";

struct Reference {
    std::set<RouteLine> routes;
    std::vector<std::string> problems; // headings that look like routes and are none, repeats
};

bool is_method(std::string_view m) {
    for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "ANY"})
        if (m == known) return true;
    return false;
}

Reference read_reference(std::istream& in) {
    Reference out;
    constexpr std::string_view marker = "### `";
    bool in_fence = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.starts_with("```")) in_fence = !in_fence;
        if (in_fence || !line.starts_with(marker)) continue;
        // Inside the backticks: one method, one space, one pattern.
        std::string_view inner = std::string_view(line).substr(marker.size());
        const bool closed = inner.size() > 1 && inner.back() == '`';
        if (closed) inner.remove_suffix(1);
        const auto space = inner.find(' ');
        const std::string_view method = inner.substr(0, space);
        const std::string_view pattern = space == std::string_view::npos ? "" : inner.substr(space + 1);
        if (!closed || inner.find('`') != std::string_view::npos || !is_method(method) || !pattern.starts_with('/') ||
            pattern.find(' ') != std::string_view::npos) {
            out.problems.push_back("line " + std::to_string(number) + " is no route heading: " + line);
            continue;
        }
        if (!out.routes.emplace(std::string(method), std::string(pattern)).second)
            out.problems.push_back("line " + std::to_string(number) + " repeats a route: " + line);
    }
    return out;
}

// The routes of the router as the server builds it, with a game client and
// a site mounted so that their routes are there too. No handler runs, so a
// state without a database serves.
std::set<RouteLine> served_routes() {
    const fs::path site = fs::temp_directory_path() / ("velmora_route_reference_" + std::to_string(::getpid()));
    fs::create_directories(site);
    std::ofstream(site / "index.html") << "<!doctype html>";
    AppState state;
    http::Router router = api::build_router(api::api_routes(state), site, site);
    fs::remove_all(site);
    std::set<RouteLine> out;
    for (const auto& r : router.routes()) out.emplace(r.method.value_or("ANY"), r.pattern);
    return out;
}

std::string listed(const std::vector<RouteLine>& routes) {
    std::string out;
    for (const auto& [method, pattern] : routes) out += "\n    ### `" + method + " " + pattern + "`";
    return out;
}

} // namespace

TEST(ApiRouteReference, HeadingsAreReadExactly) {
    std::istringstream doc("# API\n"
                           "### `GET /api/health`\n"
                           "### `ANY /ws/{*rest}`\n"
                           "### `GET /api/health`\n"      // repeated
                           "### `FETCH /api/x`\n"         // no method
                           "### `GET api/x`\n"            // no path
                           "### `GET /api/x` (admins)\n"  // text after the route
                           "### `GET /api/a /api/b`\n"    // two paths
                           "### Who may call\n"           // an ordinary heading
                           "```\n### `PUT /in/a/fence`\n```\n"
                           "#### `POST /api/deeper`\n");
    Reference r = read_reference(doc);
    EXPECT_EQ(r.routes, (std::set<RouteLine>{{"GET", "/api/health"}, {"ANY", "/ws/{*rest}"}}));
    ASSERT_EQ(r.problems.size(), 5u) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.problems[0], "line 4 repeats a route: ### `GET /api/health`");
    EXPECT_EQ(r.problems[1], "line 5 is no route heading: ### `FETCH /api/x`");
}

TEST(ApiRouteReference, ListsExactlyTheRoutesTheRouterRegisters) {
    std::ifstream file(reference_path);
    ASSERT_TRUE(file) << "cannot read " << reference_path;
    Reference doc = read_reference(file);
    EXPECT_TRUE(doc.problems.empty()) << reference_path.string() << ":\n" << ::testing::PrintToString(doc.problems);

    const std::set<RouteLine> served = served_routes();
    ASSERT_FALSE(served.empty());
    std::vector<RouteLine> undocumented, gone;
    for (const auto& r : served)
        if (!doc.routes.contains(r)) undocumented.push_back(r);
    for (const auto& r : doc.routes)
        if (!served.contains(r)) gone.push_back(r);
    EXPECT_TRUE(undocumented.empty()) << "routes the router registers without a heading in docs/api.md:"
                                      << listed(undocumented);
    EXPECT_TRUE(gone.empty()) << "headings in docs/api.md for routes the router does not register:" << listed(gone);
}
