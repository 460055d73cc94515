// The end of ingestion at shutdown: a writer that finishes in time is joined; one stuck in a tap
// ends the process on the spot, with the dropped batches logged and the log written out.

#include "server/app/ingest_drain.hpp"

#include "core/ingest/writer.hpp"
#include "support/memory_storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>

namespace vondrik {
namespace {

using namespace std::chrono_literals;

// Signals when the writer is inside it, then never lets go.
class StuckTap final : public BatchTap {
public:
    explicit StuckTap(std::latch& entered) : entered_(entered) {}
    StorageResult<void> on_batch(const ConvertedBatch&) override {
        entered_.count_down();
        std::promise<void>().get_future().wait();
        return {};
    }

private:
    std::latch& entered_;
};

struct Writer {
    std::thread thread;
    std::future<void> finished;
};

Writer start_writer(std::shared_ptr<IngestQueue> queue, TapList taps) {
    std::promise<void> done;
    Writer w;
    w.finished = done.get_future();
    w.thread = std::thread([queue, taps = std::move(taps), done = std::move(done)]() mutable {
        run_ingestion_writer_with_taps(queue, std::make_shared<testing::MemoryStorage>(), std::move(taps));
        done.set_value();
    });
    return w;
}

TEST(FinishIngestion, WritesWhatIsQueuedAndJoinsTheWriter) {
    auto queue = std::make_shared<IngestQueue>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->send(EnvelopeBatch{}, 1));
    Writer w = start_writer(queue, {});
    log::LogGuard guard;
    finish_ingestion(*queue, w.thread, w.finished, guard, 60s);
    EXPECT_FALSE(w.thread.joinable());
    EXPECT_EQ(queue->size(), 0u);
}

std::string read_logs(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

TEST(FinishIngestionDeathTest, AStuckWriterEndsTheProcessCleanlyWithTheDropLogged) {
    const auto dir = testing::fresh_temp_dir();
    EXPECT_EXIT(
        {
            auto guard = log::init_logging(dir);
            if (!guard) std::abort();
            auto queue = std::make_shared<IngestQueue>();
            std::latch entered(1);
            TapList taps;
            taps.push_back(std::make_unique<StuckTap>(entered));
            Writer w = start_writer(queue, std::move(taps));
            queue->send(EnvelopeBatch{}, 1);
            entered.wait();
            queue->send(EnvelopeBatch{}, 1);
            queue->send(EnvelopeBatch{}, 1);
            finish_ingestion(*queue, w.thread, w.finished, *guard, 50ms);
            std::abort();  // never reached
        },
        ::testing::ExitedWithCode(0), "");
    const std::string logged = read_logs(dir);
    const auto at = logged.find("ingest batches dropped at shutdown");
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_NE(logged.find("count=2", at), std::string::npos) << logged;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrik
