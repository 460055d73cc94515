// The file store's reads of a long series against the room a metric query takes for them: a
// read parses the whole file, and holds no more than the rows the query counted.

#include "core/storage/file/file_storage.hpp"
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

}  // namespace
}  // namespace vondrik
