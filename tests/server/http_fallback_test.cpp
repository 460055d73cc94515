/*
 * Tests frontend_fallback against a site tree built for each test. A file under the build
 * directory is served with a content type chosen by its extension, and anything else falls back to
 * index.html. A target that resolves outside the root answers 404 even where the file exists. The
 * fixture builds the tree under a temporary directory named by process id and removes it
 * afterwards. get runs the handler synchronously with an AppState rooted at the given path.
 * contained_path, the resolution step, is also tested directly.
 */
#include "http_test_util.hpp"

#include "server/app/frontend_fallback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace vondrik {
namespace {

namespace fs = std::filesystem;

class FrontendFallback : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and remove_all clears leftovers from
        // an earlier run.
        base_ = fs::temp_directory_path() / ("vondrik-fallback-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = base_ / "site" / "build";
        fs::create_directories(root_ / "assets");
        write(root_ / "index.html", "<html>index</html>");
        write(root_ / "assets" / "app.js", "console.log(1)");
        write(root_ / "README", "readme");
        // The name on disk holds a literal "%20", and the case below serves it for
        // "/my%20file.txt", so the target is matched without decoding.
        write(root_ / "my%20file.txt", "percent");
        // secret.txt sits one level above the root, so a climbing path reaches a real file.
        write(base_ / "site" / "secret.txt", "outside");
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    http::Response get(const std::string& target, const fs::path& root) {
        AppState state = testing::bare_state(root.string());
        auto req = testing::make_request("GET", target);
        return testing::run_sync(frontend_fallback(state, req));
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(FrontendFallback, ServesFilesTheIndexOr404) {
    struct Case {
        const char* target;
        unsigned status;
        const char* content_type;
        const char* body;
    };
    // README, with no extension, gets application/octet-stream. A directory, a missing file and an
    // unknown /api path all fall back to the index. A ".." that stays inside the root is resolved.
    const Case cases[] = {
        {"/", 200, "text/html", "<html>index</html>"},
        {"//index.html", 200, "text/html", "<html>index</html>"},
        {"/assets/app.js", 200, "text/javascript", "console.log(1)"},
        {"/assets/app.js?v=3", 200, "text/javascript", "console.log(1)"},
        {"/assets/missing.js", 200, "text/html", "<html>index</html>"},
        {"/settings/profile", 200, "text/html", "<html>index</html>"},
        {"/assets", 200, "text/html", "<html>index</html>"},  // a directory is no file
        {"/README", 200, "application/octet-stream", "readme"},
        {"/my%20file.txt", 200, "text/plain", "percent"},
        {"/assets/../index.html", 200, "text/html", "<html>index</html>"},
        {"/api/v1/unknown", 200, "text/html", "<html>index</html>"},
        // Leaving the directory answers 404 even where the target exists.
        {"/../secret.txt", 404, nullptr, ""},
        {"/assets/../../secret.txt", 404, nullptr, ""},
        {"/../build/../secret.txt", 404, nullptr, ""},
        {"/../../../../etc/passwd", 404, nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto res = get(c.target, root_);
        SCOPED_TRACE(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        if (c.content_type) {
            EXPECT_EQ(res.headers.get("content-type"), c.content_type);
        }
    }
}

// Without index.html even an existing asset answers 404, and so does a root that does not exist.
TEST_F(FrontendFallback, WithoutIndexEveryPathIs404) {
    fs::remove(root_ / "index.html");
    EXPECT_EQ(get("/", root_).status, 404u);
    EXPECT_EQ(get("/assets/app.js", root_).status, 404u);
    EXPECT_EQ(get("/", base_ / "missing").status, 404u);
}

// The working directory is restored before any check, so later tests run from the original one.
// Both a trailing slash and a leading "./" are accepted.
TEST_F(FrontendFallback, RelativeRootWorksFromTheWorkingDirectory) {
    const auto previous = fs::current_path();
    fs::current_path(base_);
    const auto ok = get("/assets/app.js", "site/build/");
    const auto out = get("/../secret.txt", "./site/build");
    fs::current_path(previous);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "console.log(1)");
    EXPECT_EQ(out.status, 404u);
}

// Resolution is lexical and by whole components. "/" maps to index.html. "/srv/ui2" is refused
// despite sharing the text prefix "/srv/ui". A relative root is refused when a path climbs above
// it, even to come back to the same name.
TEST(ContainedPath, NoClimbingSurvivesResolution) {
    EXPECT_EQ(contained_path("/srv/ui", "/a/./b/../c.js").value(), fs::path("/srv/ui/a/c.js"));
    EXPECT_EQ(contained_path("/srv/ui", "/").value(), fs::path("/srv/ui/index.html"));
    EXPECT_EQ(contained_path("../ui", "/x.js").value(), fs::path("../ui/x.js"));
    EXPECT_FALSE(contained_path("/srv/ui", "/../ui2/x"));
    EXPECT_FALSE(contained_path("../ui", "/../../ui/x.js"));
    EXPECT_FALSE(contained_path("/srv/ui", "/a/../../etc/passwd"));
}

}  // namespace
}  // namespace vondrik
