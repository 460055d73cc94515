// Failure paths of the artifact endpoints that a running server cannot be made to show: storage
// failures after the access check, and disk failures while writing media.

#include "auth_test_support.hpp"
#include "http_test_util.hpp"

#include "core/log/logger.hpp"
#include "server/routes/handlers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vondrik {
namespace {

namespace fs = std::filesystem;

// Captures what the process logger writes while it lives.
class LogCapture {
public:
    // Runs the info-level logger's console output into an in-memory stream and installs that
    // logger globally, keeping the one it replaced. buffer_ and size_ are declared before out_, so
    // their initial values are in place before open_memstream receives their addresses.
    LogCapture() : out_(open_memstream(&buffer_, &size_)) {
        logger_ = std::make_unique<log::Logger>(
            log::LoggerOptions{.filter = *log::LevelFilter::parse("info"), .console = out_});
        previous_ = log::replace_global_for_testing(logger_.get());
    }
    // Puts the earlier logger back before the stream is closed, so no log line can reach a closed
    // stream. The stream is closed before its buffer is freed.
    ~LogCapture() {
        log::replace_global_for_testing(previous_);
        std::fclose(out_);
        std::free(buffer_);
    }
    // Flushing brings buffer_ and size_ up to date with everything logged so far. It can be called
    // more than once while the capture lives.
    std::string text() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* out_;
    std::unique_ptr<log::Logger> logger_;
    log::Logger* previous_ = nullptr;
};

// Each test gets its own temporary directory, named by process id and test name, and a user alice
// with the token tok-alice. Alice owns the running run r1, and the AppState keeps its artifacts
// under that directory and uses the fixture's storage, so failures armed on storage reach the
// handlers.
class ArtifactHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vondrik-artifacts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes anything a crashed earlier run with the same name left behind, so every test
        // starts from an empty directory.
        fs::remove_all(dir_);
        const auto owner = fixture_.add_user("alice", "experimenter");
        fixture_.storage->create_api_token("tok-alice", owner, std::nullopt, std::nullopt).value();
        RunMeta run;
        run.run_id = "r1";
        run.project = "p";
        run.state = "running";
        run.owner_id = owner;
        fixture_.storage->upsert_run(run).value();
        state_ = testing::bare_state();
        state_.storage = fixture_.storage;
        state_.auth = std::shared_ptr<AuthState>(fixture_.make_auth());
        state_.artifacts_dir = (dir_ / "artifacts").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    using Handler = routes::HandlerResult (*)(const AppState&, http::Request&);

    // Builds a request carrying the given path parameters and alice's bearer token, adds a JSON
    // content type only when there is a body, and drives the handler to completion before
    // returning its response.
    http::Response call(Handler handler, std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> params, std::string body = {}) {
        auto req = testing::make_request(std::move(method), std::move(target));
        req.path_params = std::move(params);
        req.headers.add("authorization", "Bearer tok-alice");
        if (!body.empty()) {
            req.headers.add("content-type", "application/json");
            req.body = std::move(body);
        }
        return testing::run_sync(handler(state_, req));
    }

    auth_testing::AuthFixture fixture_;
    AppState state_;
    fs::path dir_;
};

TEST_F(ArtifactHandlers, StorageFailuresAfterTheCheckAnswer500AndAreLogged) {
    struct Case {
        const char* operation;
        Handler handler;
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> params;
        const char* body;
        const char* logged;
    };
    const std::vector<std::pair<std::string, std::string>> run{{"id", "r1"}};
    // Each entry names the storage operation to break, the handler and request that reach it, and
    // the text its log line must contain. The last entry breaks get_run under query_texts, so the
    // failure comes from the run lookup itself rather than from the artifact query.
    const Case cases[] = {
        {"insert_texts", routes::upload_text, "POST", "/x", run, R"({"name":"n","body":"b","step":1})",
         "upload_text failed"},
        {"query_texts", routes::query_texts, "GET", "/x", run, "", "query_texts"},
        {"insert_figure", routes::upload_figure, "POST", "/x", run, R"({"name":"n","kind":"k","body":"b","step":1})",
         "upload_figure"},
        {"query_figures", routes::list_figures, "GET", "/x", run, "", "list_figures"},
        {"insert_table", routes::upload_table, "POST", "/x", run, R"({"name":"n","columns":[],"data":[],"step":1})",
         "upload_table"},
        {"query_tables", routes::list_tables, "GET", "/x", run, "", "list_tables"},
        {"get_table_by_id", routes::get_table, "GET", "/x", {{"id", "r1"}, {"table_id", "1"}}, "", "get_table"},
        {"query_media", routes::list_media, "GET", "/x", run, "", "list_media"},
        {"get_media_by_id", routes::stream_media_file, "GET", "/x", {{"id", "r1"}, {"media_id", "1"}}, "",
         "stream_media_file"},
        {"get_run", routes::query_texts, "GET", "/x", run, "", "get_run failed"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the text searched holds only that case's log lines.
        LogCapture logs;
        fixture_.storage->fail(c.operation, StorageError::database("disk I/O error"), 1);
        const auto res = call(c.handler, c.method, c.target, c.params, c.body);
        EXPECT_EQ(res.status, 500u) << c.operation;
        EXPECT_TRUE(res.body.empty()) << c.operation;
        const auto text = logs.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.operation << ": " << text;
        EXPECT_NE(text.find("disk I/O error"), std::string::npos) << c.operation << ": " << text;
        // Drops any armed failure the handler did not consume, so it cannot leak into the next
        // case.
        fixture_.storage->clear_failures();
    }
}

// An upload whose record storage refuses leaves no file of its own, so a retry after a lock does
// not pile files up; a file an earlier upload left under the same path is put back as it was.
TEST_F(ArtifactHandlers, MediaUploadWhoseRecordFailsLeavesNoFileOfItsOwn) {
    // With name a, step 3 and extension txt, the stored file is a_3.txt.
    const auto upload = [&](const char* data) {
        return call(routes::upload_media, "POST", "/x", {{"id", "r1"}},
                    std::string(R"({"name":"a","kind":"k","ext":"txt","step":3,"data":")") + data + "\"}");
    };
    // Lists the run's media directory as name=contents, so a check covers both which files exist
    // and what they hold.
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "artifacts/media/r1")) {
            std::ifstream in(entry.path());
            names.push_back(entry.path().filename().string() + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
        }
        return names;
    };
    const struct {
        const char* name;
        StorageError failure;
        unsigned status;
    } cases[] = {
        {"a lock held past the busy wait", StorageError::database("database is locked").busy(), 503},
        {"another failure", StorageError::database("disk I/O error"), 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "artifacts/media/r1");
        // A second failing attempt shows that a retry leaves nothing behind either, instead of
        // adding a second stray file.
        for (int attempt = 0; attempt < 2; ++attempt) {
            fixture_.storage->fail("insert_media", c.failure, 1);
            EXPECT_EQ(upload("aGk=").status, c.status);  // "hi"
        }
        // Listing a missing directory would throw, so this also shows the failed uploads leave the
        // run's directory in place, only empty.
        EXPECT_EQ(files(), std::vector<std::string>{});

        // A successful upload first puts a_3.txt with content old in place; the failing one that
        // follows must leave that content untouched.
        ASSERT_EQ(upload("b2xk").status, 201u);  // "old"
        fixture_.storage->fail("insert_media", c.failure, 1);
        EXPECT_EQ(upload("aGk=").status, c.status);
        EXPECT_EQ(files(), std::vector<std::string>{"a_3.txt=old"});
    }
}

TEST_F(ArtifactHandlers, MediaDiskFailuresAnswer500WithoutARecord) {
    const std::string body = R"({"name":"a","kind":"k","ext":"txt","data":"aGk=","step":3})";
    // Only the parent is made, so a plain file can take the place of the run's directory.
    fs::create_directories(dir_ / "artifacts/media");
    {
        // The run's media directory cannot be made: a file sits where it belongs.
        std::ofstream(dir_ / "artifacts/media/r1") << "x";
        LogCapture logs;
        EXPECT_EQ(call(routes::upload_media, "POST", "/x", {{"id", "r1"}}, body).status, 500u);
        EXPECT_NE(logs.text().find("create media dir failed"), std::string::npos) << logs.text();
        EXPECT_NE(logs.text().find("artifacts/media/r1/a_3.txt"), std::string::npos) << logs.text();
        // Removed so the next block can make the run's directory.
        fs::remove(dir_ / "artifacts/media/r1");
    }
    {
        // The file cannot be replaced: a directory holds its name. No temporary file stays.
        fs::create_directories(dir_ / "artifacts/media/r1/a_3.txt");
        LogCapture logs;
        EXPECT_EQ(call(routes::upload_media, "POST", "/x", {{"id", "r1"}}, body).status, 500u);
        EXPECT_NE(logs.text().find("write media file failed"), std::string::npos) << logs.text();
        // The one entry is the directory named a_3.txt; a temporary file left behind would make
        // the count two.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "artifacts/media/r1"), fs::directory_iterator()), 1);
    }
    // Both disk failures stop the upload before any record is inserted.
    EXPECT_EQ(fixture_.storage->call_count("insert_media"), 0u);
}

TEST_F(ArtifactHandlers, MediaNamesTooLongForAFileNameAnswer400WithoutAFileOrRecord) {
    // "<name>_3.txt" and its temporary twin, 22 bytes longer, must fit in 255 bytes.
    const auto upload = [&](std::size_t name_bytes) {
        const std::string body = R"({"name":")" + std::string(name_bytes, 'n') +
                                 R"(","kind":"k","ext":"txt","data":"aGk=","step":3})";
        return call(routes::upload_media, "POST", "/x", {{"id", "r1"}}, body);
    };
    // 227 bytes plus _3.txt makes 233, and the temporary twin is 233 + 22 = 255, which still fits;
    // 228 bytes gives 256 and is refused.
    EXPECT_EQ(upload(227).status, 201u);
    LogCapture logs;
    const auto refused = upload(228);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(logs.text().find("invalid media path"), std::string::npos) << logs.text();
    // Only the file from the accepted 227-byte upload is there; the refused one wrote nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "artifacts/media/r1"), fs::directory_iterator()), 1);
    // The single insert is the accepted upload's; the refused upload never reached storage.
    EXPECT_EQ(fixture_.storage->call_count("insert_media"), 1u);
}

}  // namespace
}  // namespace vondrik
