// The file store's reads of a long series against the room their requests take for them: a read
// parses the whole file, and holds no more than the rows the request counted.

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"
#include "server/routes/metrics_room.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's statistics; its headers do not come with every compiler package.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vondrik {
namespace {

// Bytes the allocator has handed out and not taken back.
#if defined(__SANITIZE_ADDRESS__)
std::size_t allocated_now() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t allocated_now() { return mallinfo2().uordblks; }
#endif

// The most allocated at once, past what was allocated before, while `work` runs, as a thread
// watching the allocator sees it (it can miss a moment, never add one).
std::size_t peak_while(const std::function<void()>& work) {
    const std::size_t before = allocated_now();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread watch([&] {
        while (!done.load()) {
            const std::size_t now = allocated_now();
            if (now > peak.load()) peak.store(now);
        }
    });
    work();
    done.store(true);
    watch.join();
    return peak.load() - before;
}

TEST(MetricFileReads, AReadOfALongSeriesHoldsNoMoreThanTheRoomItsQueryTakes) {
    const auto dir = testing::fresh_temp_dir();
    {
        auto opened = FileStorage::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().display();
        const StorageHandle storage = *opened;
        RunMeta run;
        run.run_id = "r1";
        run.project = "p";
        run.state = "running";
        ASSERT_TRUE(storage->upsert_run(run));
        std::vector<MetricRow> rows;
        for (int i = 0; i < 200'000; ++i) rows.push_back(MetricRow{"r1", i, 1.7e9 + i, "loss", "", 1.0 / (1 + i)});
        ASSERT_TRUE(storage->insert_metrics(rows));
        std::vector<MetricRow>().swap(rows);

        // As GET /metrics?run_id=r1&key=loss&max_points=100 asks: ten times the answer's points.
        const MetricQuery query{.run_id = "r1", .key = "loss", .context = "", .max_points = 1000};
        StorageResult<std::vector<MetricSeriesCount>> listed = std::vector<MetricSeriesCount>{};
        const std::size_t listing = peak_while([&] { listed = storage->list_metric_series(query); });
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().points, 1001u);
        const routes::AnswerRoom room = routes::single_query_room(*listed, *query.max_points, 100);

        StorageResult<std::vector<MetricRow>> read = std::vector<MetricRow>{};
        const std::size_t reading = peak_while([&] { read = storage->query_metrics(query); });
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->size(), 1001u);
        // A 200,000-row file is about 16 MB, its rows more: neither is held.
        EXPECT_LE(listing, room.reading);
        EXPECT_LE(reading, room.reading);
    }
    std::filesystem::remove_all(dir);
}

StorageHandle open_with_run(const std::filesystem::path& dir) {
    auto opened = FileStorage::open(dir / "data");
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return nullptr;
    RunMeta run;
    run.run_id = "r1";
    run.project = "p";
    run.state = "running";
    EXPECT_TRUE((*opened)->upsert_run(run));
    return *opened;
}

// The last step takes no room: the walk holds a piece of a file and a row, however long the run.
TEST(MetricFileReads, TheLastStepOfALongSeriesHoldsOnlyAPieceOfItsFile) {
    const auto dir = testing::fresh_temp_dir();
    {
        const StorageHandle storage = open_with_run(dir);
        ASSERT_TRUE(storage);
        std::vector<MetricRow> rows;
        for (int i = 0; i < 200'000; ++i) rows.push_back(MetricRow{"r1", i % 1000 == 7 ? 900'000 - i : i, 1.7e9 + i, "loss", "", 0.5});
        rows.push_back(MetricRow{"r1", 5, 1.0, "acc", "val", 1.0});
        ASSERT_TRUE(storage->insert_metrics(rows));
        std::vector<MetricRow>().swap(rows);

        StorageResult<std::optional<std::int64_t>> step = std::nullopt;
        const std::size_t reading = peak_while([&] { step = storage->get_max_step("r1"); });
        ASSERT_TRUE(step) << step.error().display();
        EXPECT_EQ(*step, std::optional<std::int64_t>(900'000 - 7));
        EXPECT_LE(reading, 4 * file_store::kListPiece);
    }
    std::filesystem::remove_all(dir);
}

// A histogram read holds no more than the room its request takes from the count, and the count
// no more than a piece of the file.
TEST(MetricFileReads, AHistogramReadOfALongSeriesHoldsNoMoreThanTheRoomItTakes) {
    const auto dir = testing::fresh_temp_dir();
    {
        const StorageHandle storage = open_with_run(dir);
        ASSERT_TRUE(storage);
        std::vector<HistogramRow> rows;
        for (int i = 0; i < 200'000; ++i) {
            HistogramRow h{.run_id = "r1", .step = i, .wall_time = 1.7e9 + i, .key = "w", .context = ""};
            for (int b = 0; b < 8; ++b) h.bucket_limits.push_back(0.1234567890123 * b * i);
            for (int b = 0; b < 7; ++b) h.bucket_counts.push_back(b * i);
            rows.push_back(std::move(h));
        }
        // Another series in another file, not read.
        rows.push_back(HistogramRow{.run_id = "r1", .step = 1, .key = "b", .bucket_limits = {1.0}});
        ASSERT_TRUE(storage->insert_histograms(rows));
        std::vector<HistogramRow>().swap(rows);

        StorageResult<HistogramCount> counted = HistogramCount{};
        const std::size_t counting = peak_while([&] { counted = storage->count_histograms("r1", "w", ""); });
        ASSERT_TRUE(counted) << counted.error().display();
        EXPECT_EQ(counted->records, 200'000u);
        EXPECT_EQ(counted->buckets, 3'000'000u);
        const routes::AnswerRoom room = routes::histogram_room(*counted);

        StorageResult<std::vector<HistogramRow>> read = std::vector<HistogramRow>{};
        const std::size_t reading = peak_while([&] { read = storage->query_histograms("r1", "w", ""); });
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_EQ(read->size(), 200'000u);
        EXPECT_EQ(read->back().step, 199'999);
        EXPECT_LE(counting, 4 * file_store::kListPiece);
        EXPECT_LE(reading, room.reading);
        // The file (about 70 MB) is never held whole: only the records returned (their list
        // while it last grew, twice over at most) and a piece.
        std::size_t records = 2 * read->capacity() * sizeof(HistogramRow) + 4 * file_store::kListPiece;
        for (const auto& h : *read) records += (h.bucket_limits.capacity() + h.bucket_counts.capacity()) * 8 + 64;
        EXPECT_LE(reading, records);
        const std::string answer = json_body(*read);
        EXPECT_LE(answer.size(), room.answer);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrik
