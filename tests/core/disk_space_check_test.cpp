// What a batch needs of the disk before it is acknowledged: the growth of each series it writes,
// and each store's judgement of it against the free space beyond the backlog.

#include "core/ingest/batch_names.hpp"
#include "core/storage/disk_space.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "tests/core/file_store_fixture.hpp"
#include "tests/support/envelopes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace vondrik {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

Envelope histogram_of(std::string run_id, std::int64_t step, std::size_t buckets) {
    JsonValue limits = JsonValue::array();
    JsonValue counts = JsonValue::array();
    for (std::size_t i = 0; i < buckets; ++i) {
        limits.push_back(1.0 * static_cast<double>(i));
        counts.push_back(1);
    }
    return Envelope{"histogram", std::move(run_id), step, 1.0, "", {{"w", nullptr}, {"bucket_limits", limits}, {"bucket_counts", counts}}};
}

const SeriesGrowth& find(const std::vector<SeriesGrowth>& all, std::string_view run, std::string_view key,
                         bool histogram = false) {
    const auto it = std::ranges::find_if(
        all, [&](const SeriesGrowth& g) { return g.run_id == run && g.key == key && g.histogram == histogram; });
    EXPECT_NE(it, all.end()) << run << " " << key;
    return *it;
}

TEST(BatchGrowth, EachSeriesOnceWithTheBytesOfItsRows) {
    const EnvelopeBatch batch = {
        testing::metric("r", 1, {{"loss", 1.0}, {"train/acc", 2.0}}), testing::metric("r", 2, {{"loss", 3.0}}),
        testing::metric("q", 1, {{"loss", 1.0}}),                     histogram_of("r", 1, 4),
        histogram_of("r", 2, 400),
    };
    const auto growth = batch_growth(batch);
    ASSERT_EQ(growth.size(), 4u);
    const SeriesGrowth& loss = find(growth, "r", "loss");
    EXPECT_EQ(loss.bytes, 2 * find(growth, "q", "loss").bytes);
    const SeriesGrowth& acc = find(growth, "r", "acc");
    EXPECT_EQ(acc.context, "train");
    EXPECT_EQ(acc.bytes, loss.bytes / 2 + 4);  // "train/acc": four more letters of names
    // A histogram's rows grow with their buckets.
    EXPECT_GT(find(growth, "r", "w", true).bytes, 400u * 2 * 20);
}

class FileSpaceCheck : public testing::FileStoreTest {};

// A series stored as a file of about 1 MB: the full check counts its size, as the file is copied
// whole with the new rows; a new series needs only its rows; the quick check cannot tell when
// little is free beyond the backlog, and never reads storage.
TEST_F(FileSpaceCheck, AFileStoreBatchNeedsItsSeriesFilesFreeAgain) {
    ASSERT_TRUE(storage_->upsert_run(testing::file_run("r")));
    std::vector<MetricRow> rows;
    for (std::int64_t step = 0; step < 10'000; ++step) rows.push_back(MetricRow{"r", step, 1.0, "long", "", 0.5});
    ASSERT_TRUE(storage_->insert_metrics(rows));
    const auto file = root_ / "p" / "r" / "metrics" / "long@.json";
    const std::uint64_t size = std::filesystem::file_size(file);
    ASSERT_GT(size, 500'000u);
    const auto free = free_disk_bytes(root_).value();
    ASSERT_GT(free, kGiB) << "the test needs a disk with more than 1 GiB free";

    // The growths view into their batches.
    const EnvelopeBatch long_batch = {testing::metric("r", 10'001, {{"long", 1.0}})};
    const EnvelopeBatch new_series_batch = {testing::metric("r", 1, {{"fresh", 1.0}})};
    const EnvelopeBatch new_run_batch = {testing::metric("nobody", 1, {{"long", 1.0}})};
    const auto long_series = batch_growth(long_batch);
    const auto new_series = batch_growth(new_series_batch);
    const auto new_run = batch_growth(new_run_batch);
    ASSERT_EQ(long_series.size(), 1u);

    // Nothing free beyond the backlog: each is short, by what it needs.
    const auto short_long = storage_->check_space(long_series, free + kGiB, false).value();
    EXPECT_EQ(short_long.fit, SpaceCheck::Fit::Short);
    EXPECT_EQ(short_long.available, 0u);
    EXPECT_GE(short_long.needed, size + long_series[0].bytes);
    EXPECT_LT(short_long.needed, size + 4096);
    for (const auto& growth : {new_series, new_run}) {
        const auto short_new = storage_->check_space(growth, free + kGiB, false).value();
        EXPECT_EQ(short_new.fit, SpaceCheck::Fit::Short);
        EXPECT_LT(short_new.needed, 4096u);
    }
    // A gigabyte beyond the backlog: room, but the quick look leaves a margin and says it cannot tell.
    EXPECT_EQ(storage_->check_space(long_series, free - kGiB + 2 * size, false).value().fit, SpaceCheck::Fit::Fits);
    EXPECT_EQ(storage_->check_space(long_series, free - 2 * size, true).value().fit, SpaceCheck::Fit::Unsure);
    EXPECT_EQ(storage_->check_space(long_series, free - kGiB, true).value().fit, SpaceCheck::Fit::Fits);
    EXPECT_EQ(storage_->check_space({}, free + kGiB, false).value().fit, SpaceCheck::Fit::Fits);
}

// SQLite writes a batch's rows, not whole series: about three times their bytes, whatever it holds.
TEST(SqliteSpaceCheck, ABatchNeedsAboutThreeTimesItsRows) {
    const auto dir = testing::fresh_temp_dir();
    auto storage = SqliteStorage::open((dir / "space.db").string()).value();
    const EnvelopeBatch batch = {testing::metric("r", 1, {{"loss", 1.0}}), testing::metric("r", 2, {{"loss", 2.0}})};
    const auto growth = batch_growth(batch);
    const auto free = free_disk_bytes(dir).value();
    const auto refused = storage->check_space(growth, free + kGiB, false).value();
    EXPECT_EQ(refused.fit, SpaceCheck::Fit::Short);
    EXPECT_EQ(refused.needed, 3 * growth[0].bytes);
    EXPECT_EQ(storage->check_space(growth, free - kGiB, true).value().fit, SpaceCheck::Fit::Fits);
    storage.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrik
