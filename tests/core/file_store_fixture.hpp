#pragma once

// A file store on a fresh data directory per test, with helpers to look at (or plant) files the
// way another writer or a damaged disk would leave them.

#include "core/storage/file/file_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vondrik::testing {

inline RunMeta file_run(const std::string& id, const std::string& project = "p", double created_at = 1.0) {
    RunMeta run;
    run.run_id = id;
    run.project = project;
    run.state = "running";
    run.config = JsonValue::object();
    run.env = JsonValue::object();
    run.created_at = created_at;
    return run;
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_temp_dir();
        root_ = dir_ / "data";
        auto opened = FileStorage::open(root_);
        ASSERT_TRUE(opened) << opened.error().display();
        storage_ = *opened;
    }
    void TearDown() override {
        storage_.reset();
        std::filesystem::remove_all(dir_);
    }

    const FileStorage& storage() const { return *storage_; }

    // The file's bytes, or "<absent>".
    std::string read(const std::filesystem::path& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        if (!in) return "<absent>";
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void plant(const std::filesystem::path& relative, const std::string& bytes) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << bytes;
    }

    bool exists(const std::filesystem::path& relative) const { return std::filesystem::exists(root_ / relative); }

    void add_run(const std::string& id, const std::string& project = "p", double created_at = 1.0) const {
        auto stored = storage().upsert_run(file_run(id, project, created_at));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    std::filesystem::path dir_;   // holds the root and anything a test puts beside it
    std::filesystem::path root_;  // the data directory
    std::shared_ptr<FileStorage> storage_;
};

}  // namespace vondrik::testing
