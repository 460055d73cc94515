// The room a batch needs on the file store's disk: every series file it grows is written again
// whole, beside the old one until the rename, and so is the series' summary file.

#include "core/storage/disk_space.hpp"
#include "core/storage/file/file_storage.hpp"

#include <sys/stat.h>

#include <map>
#include <string>

namespace vondrik {

using namespace file_store;

namespace {

// A summary file, written again whole with each batch of its series.
constexpr std::uint64_t kSummaryFileBytes = 512;
// What a quick check leaves aside beyond the largest series files the batch may touch.
constexpr std::uint64_t kQuickMargin = std::uint64_t{64} << 20;

std::uint64_t file_bytes(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return 0;  // a new series
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

StorageResult<SpaceCheck> FileStorage::check_space(std::span<const SeriesGrowth> series, std::uint64_t backlog,
                                                   bool quick) const {
    if (series.empty()) return SpaceCheck{};
    const auto disk_free = quick ? disk_.recent(root_) : disk_.now(root_);
    if (!disk_free) return SpaceCheck{};
    // The old versions a commit under way replaces are free again once it ends, however it ends.
    const std::uint64_t free = *disk_free + written_.replacing();
    std::uint64_t added = 0;
    for (const SeriesGrowth& one : series) added += one.bytes + kSummaryFileBytes;
    if (quick) {
        // Ample even if each series were as long as the longest this store has written.
        const std::uint64_t worst = added + written_.largest() * series.size() + kQuickMargin;
        if (judge_space(worst, free, backlog).fit == SpaceCheck::Fit::Fits) return SpaceCheck{};
        return SpaceCheck{SpaceCheck::Fit::Unsure, 0, 0};
    }
    std::map<std::string_view, std::optional<std::filesystem::path>> run_dirs;
    std::uint64_t kept = 0;
    for (const SeriesGrowth& one : series) {
        auto [dir, fresh] = run_dirs.try_emplace(one.run_id);
        if (fresh) {
            auto run = find_run(std::string(one.run_id));
            if (!run) return storage_failure(run.error());
            if (*run) dir->second = run_dir(**run);
        }
        if (!dir->second) continue;  // a run still to come: its series are new
        const std::uint64_t size = file_bytes(*dir->second / (one.histogram ? kHistogramsDir : kMetricsDir) /
                                              series_file_name(one.key, one.context));
        written_.seen_size(static_cast<std::int64_t>(size));
        kept += size;
    }
    return judge_space(kept + added, free, backlog);
}

}  // namespace vondrik
