/*
 * Tests how media uploads and downloads map to paths under an artifacts directory, which
 * extensions get a content type, and how media files are written and opened. media_upload_target
 * checks run id, name and extension, then returns a relative path of the form
 * "media/<run>/<name>_<step>.<ext>" plus its full path under the artifacts directory, or a
 * MediaPathRefusal. media_download_path joins a stored relative path onto the artifacts directory
 * or refuses it. The MediaFiles fixture gives each test its own scratch directory for
 * create_media_dir, write_file_replacing and ReadOnlyFile.
 */
#include "server/media/content_type.hpp"
#include "server/media/media_files.hpp"
#include "server/media/media_path.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vondrik {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

TEST(MediaPath, FollowsTheLayout) {
    // The step is written in decimal after an underscore, a minus sign included, and an empty
    // extension still leaves the trailing dot.
    EXPECT_EQ(media_relative_path("r1", "sample", 20, "png"), "media/r1/sample_20.png");
    EXPECT_EQ(media_relative_path("r1", "a", -1, "png"), "media/r1/a_-1.png");
    EXPECT_EQ(media_relative_path("r1", "a", 3, ""), "media/r1/a_3.");

    // full is the artifacts directory joined with relative, so both name the same file.
    auto t = media_upload_target("artifacts", "r1", "a", 3, "txt");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->relative, "media/r1/a_3.txt");
    EXPECT_EQ(t->full, fs::path("artifacts/media/r1/a_3.txt"));
}

TEST(MediaPath, KeepsNamesThatStayInside) {
    struct Case {
        std::string_view run_id, name, ext, relative;
    };
    // Dots, backslashes, underscores and multibyte bytes inside the name or extension are kept as
    // they stand; only "_0" and the dot are added, so ".." becomes the plain file name ".._0.png".
    const Case cases[] = {
        {"r1", "", "png", "media/r1/_0.png"},
        {"r1", "..", "png", "media/r1/.._0.png"},      // a file name, not a component
        {"r1", "a..b", "..", "media/r1/a..b_0..."},
        {"r1", "x_5.png", "tar.gz", "media/r1/x_5.png_0.tar.gz"},
        {"r1", "a\\..\\b", "png", "media/r1/a\\..\\b_0.png"},
        {"r1", "caf\xc3\xa9", "PNG", "media/r1/caf\xc3\xa9_0.PNG"},
    };
    for (const auto& c : cases) {
        auto t = media_upload_target("/srv/artifacts", c.run_id, c.name, 0, c.ext);
        ASSERT_TRUE(t.has_value()) << c.name;
        EXPECT_EQ(t->relative, c.relative);
    }
}

TEST(MediaPath, RefusesTextsThatWouldLeaveTheRunDirectory) {
    using R = MediaPathRefusal;
    struct Case {
        std::string_view run_id, name, ext;
        R refusal;
    };
    // Directory names hold 255 bytes; a file name 233, leaving room for its temporary twin.
    const std::string run_256(256, 'r');
    const std::string name_228(228, 'n');  // "<name>_1.png": 234 bytes
    const std::string ext_230(230, 'e');   // "a_1.<ext>": 234 bytes
    // Each case names the first refusal expected; an underscore in the extension counts as a
    // separator, as "png_3.png" shows.
    const Case cases[] = {
        {run_256, "a", "png", R::NameTooLong},
        {"r1", name_228, "png", R::NameTooLong},
        {"r1", "a", ext_230, R::NameTooLong},
        {"..", "a", "png", R::BadComponent},
        {"../x", "a", "png", R::BadComponent},
        {"r1/..", "a", "png", R::BadComponent},
        {"/etc", "a", "png", R::BadComponent},
        {".", "a", "png", R::BadComponent},
        {"r1/", "a", "png", R::BadComponent},
        {"", "a", "png", R::BadComponent},
        {"r1", "../../x", "png", R::BadComponent},
        {"r1", "../r2/a", "png", R::BadComponent},
        {"r1", "/etc/passwd", "png", R::BadComponent},
        {"r1", "a//b", "png", R::BadComponent},
        {"r1", "./a", "png", R::BadComponent},
        {"r1", "a", "/../../x", R::SeparatorInExtension},
        {"r1", "a", "png/../../x", R::SeparatorInExtension},
        {"r1", "a", "..\\x", R::SeparatorInExtension},
        {"r1", "a", "png_3.png", R::SeparatorInExtension},
        {"team/r1", "a", "png", R::NotOneComponent},
        {"exp1/samples", "img", "png", R::NotOneComponent},
        {"r1", "samples/img", "png", R::NotOneComponent},
        {"r1", "x/", "png", R::NotOneComponent},
        {"r1", "a\0b"sv, "png", R::ControlCharacter},
        {"r\n1", "a", "png", R::ControlCharacter},
        {"r1", "a", "p\x7fg", R::ControlCharacter},
    };
    // Every case uses step 1, so the lengths above hold.
    for (const auto& c : cases) {
        auto t = media_upload_target("artifacts", c.run_id, c.name, 1, c.ext);
        ASSERT_FALSE(t.has_value()) << c.run_id << " | " << c.name << " | " << c.ext;
        EXPECT_EQ(t.error(), c.refusal) << c.run_id << " | " << c.name << " | " << c.ext;
    }
}

// Texts that look alike: wherever "/", "_" and "." could shift a boundary between run id, name,
// step and extension. Every upload that is accepted gets a file of its own, directly in its run's
// media directory; the look-alikes that could not have one are refused.
TEST(MediaPath, DifferentUploadsNeverShareAFile) {
    struct Upload {
        std::string_view run_id, name;
        std::int64_t step;
        std::string_view ext;
        bool accepted;
    };
    // Worked clash: "x_5.png" at step 3 with "png" gives "x_5.png_3.png", which "x" at step 5 with
    // "png_3.png" would also give, so the latter is refused. "png.3.png" gives "x_5.png.3.png",
    // distinct from "x_5.3" at step 3 ("x_5.3_3.png").
    const Upload uploads[] = {
        {"exp1", "samples/img", 1, "png", false}, {"exp1/samples", "img", 1, "png", false},
        {"exp1", "samples_img", 1, "png", true},  {"exp1", "x_5.png", 3, "png", true},
        {"exp1", "x", 5, "png_3.png", false},     {"exp1", "x", 5, "png.3.png", true},
        {"exp1", "x_5", 3, "png", true},          {"exp1", "x", 5, "3.png", true},
        {"exp1", "x_5.3", 3, "png", true},        {"exp1", "a", -1, "png", true},
        {"exp1", "a_", 1, "png", true},           {"exp1", "a_-1", 2, "png", true},
        {"exp1", "a", 1, "2.png", true},          {"exp1", "a_1", 2, "png", true},
        {"exp1", "a", 1, "", true},               {"exp1", "a_1.", 2, "", true},
        {"exp1", "a", 12, "png", true},           {"exp1", "a_1", 2, "png.", true},
    };
    std::map<std::string, std::size_t> owner;  // relative path -> index of the upload that got it
    for (std::size_t i = 0; i < std::size(uploads); ++i) {
        const auto& u = uploads[i];
        auto t = media_upload_target("artifacts", u.run_id, u.name, u.step, u.ext);
        ASSERT_EQ(t.has_value(), u.accepted) << u.run_id << " | " << u.name << " | " << u.ext;
        if (!t) continue;
        // The parent is exactly the run's media directory, so no accepted name adds a directory
        // level.
        EXPECT_EQ(t->full.parent_path(), fs::path("artifacts/media") / std::string(u.run_id)) << t->relative;
        // emplace yields fresh false when an earlier upload already got this path; the message
        // names both indexes.
        auto [it, fresh] = owner.emplace(t->relative, i);
        EXPECT_TRUE(fresh) << "uploads " << it->second << " and " << i << " share " << t->relative;
    }
}

TEST(MediaPath, DownloadsStayInsideTheArtifactsDirectory) {
    // A trailing slash or "." on the artifacts directory stays in the joined path as written.
    EXPECT_EQ(media_download_path("artifacts", "media/r1/a_3.png"), fs::path("artifacts/media/r1/a_3.png"));
    EXPECT_EQ(media_download_path("/data/art/", "media/r1/a.png"), fs::path("/data/art/media/r1/a.png"));
    EXPECT_EQ(media_download_path(".", "media/r1/a.png"), fs::path("./media/r1/a.png"));
    // Absolute paths come from local training scripts and are served as they stand.
    EXPECT_EQ(media_download_path("artifacts", "/tmp/x/a.png"), fs::path("/tmp/x/a.png"));
    // Refused: parent steps anywhere, empty, ".", a path ending in "..", and an embedded NUL byte.
    for (auto bad : {"../secret"sv, "media/../../secret"sv, ""sv, "."sv, "media/.."sv, "a\0b"sv}) {
        EXPECT_FALSE(media_download_path("artifacts", bad).has_value()) << bad;
    }
}

TEST(MediaContentType, NamesOnlyTheNineKnownExtensions) {
    struct Case {
        std::string_view ext, type;
    };
    const Case cases[] = {
        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
        {"gif", "image/gif"},   {"mp4", "video/mp4"},   {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
        {"PNG", "application/octet-stream"},  {"html", "application/octet-stream"},
        {"svg", "application/octet-stream"},  {"", "application/octet-stream"},
        {"png ", "application/octet-stream"}, {"txt", "application/octet-stream"},
    };
    // Matching is exact and case-sensitive; any other text, including "PNG" and "png ", falls back
    // to application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(media_content_type(c.ext), c.type) << c.ext;
}

class MediaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests apart; remove_all clears
        // what an earlier run left.
        dir_ = fs::temp_directory_path() / ("vondrik-media-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(MediaFiles, WritesReplacesAndReadsBack) {
    const auto file = dir_ / "media/r1/a_1.bin";
    ASSERT_TRUE(create_media_dir(file.parent_path()).has_value());
    // A second call on an existing directory still succeeds.
    ASSERT_TRUE(create_media_dir(file.parent_path()).has_value());  // existing is fine
    const std::vector<std::uint8_t> first{1, 2, 3, 4, 5};
    ASSERT_TRUE(write_file_replacing(file, first).has_value());
    const std::vector<std::uint8_t> second{9, 8};
    // Replacing with shorter content must leave only two bytes, and the directory count below
    // shows no temporary file stays behind.
    ASSERT_TRUE(write_file_replacing(file, second).has_value());
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    auto f = ReadOnlyFile::open(file);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size(), 2u);
    // read_at(offset, max) returns at most max bytes from offset; at the end of the file it
    // returns an empty string.
    EXPECT_EQ(*f->read_at(0, 64), std::string("\x09\x08"));
    EXPECT_EQ(*f->read_at(1, 64), std::string("\x08"));
    EXPECT_EQ(*f->read_at(2, 64), "");

    // An empty byte list still creates a file, of size zero.
    ASSERT_TRUE(write_file_replacing(dir_ / "empty", {}).has_value());
    EXPECT_EQ(ReadOnlyFile::open(dir_ / "empty")->size(), 0u);
}

TEST_F(MediaFiles, ServesOnlyRegularFiles) {
    ASSERT_TRUE(create_media_dir(dir_ / "sub").has_value());
    // A missing file is reported with the errc no_such_file_or_directory.
    EXPECT_EQ(ReadOnlyFile::open(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(ReadOnlyFile::open(dir_ / "sub").has_value());
    // Opening a FIFO for reading ordinarily blocks until a writer appears, so this refusal shows
    // open rejects non-regular files without waiting.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ReadOnlyFile::open(dir_ / "fifo").has_value());  // and does not hang
}

TEST_F(MediaFiles, ReportsWhatCouldNotBeWritten) {
    ASSERT_TRUE(create_media_dir(dir_).has_value());
    std::ofstream(dir_ / "plain") << "x";
    // A regular file in the middle of the path makes the directory impossible to create.
    EXPECT_FALSE(create_media_dir(dir_ / "plain" / "sub").has_value());
    auto w = write_file_replacing(dir_ / "nodir" / "a.bin", std::vector<std::uint8_t>{1});
    ASSERT_FALSE(w.has_value());
    // The parent directory "nodir" does not exist; errno 2 is ENOENT, and the diagnostic carries
    // it as "(os error 2)".
    EXPECT_NE(io_error_diagnostic(w.error()).find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace vondrik
