/*
 * Tests SystemInfo against fake proc files written into a temporary directory, which the object
 * reads in place of the real one. CPU usage is the busy share of the time that passes between two
 * reads of the stat file, so each case refreshes once to set a baseline before it checks a figure.
 * Memory figures come from meminfo in kB and are reported in bytes. When a later read fails or is
 * malformed, both the CPU and the memory figures keep their last values.
 */
#include "core/hardware/system_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vondrik::system_monitor {
namespace {

class ProcFixture : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so concurrent test processes and
    // separate tests never share files; TearDown removes the directory with everything written
    // into it.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vondrik-proc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The temporary stream truncates the file and flushes when it is destroyed at the end of the
    // statement, so the content is on disk before the next refresh reads it.
    void write(const std::string& name, const std::string& content) { std::ofstream(root_ / name) << content; }

    std::filesystem::path root_;
};

TEST_F(ProcFixture, CpuUsageIsTheBusyShareBetweenTwoRefreshes) {
    struct Case {
        const char* before;
        const char* after;
        double percent;
    };
    // user nice system idle iowait irq softirq steal guest guest_nice; idle and iowait are idle.
    const Case cases[] = {
        {"cpu  100 0 100 700 100 0 0 0 0 0", "cpu  150 0 150 800 100 0 0 0 0 0", 50.0},
        {"cpu  100 0 100 700 100 0 0 0 0 0", "cpu  100 0 100 700 200 0 0 0 0 0", 0.0},  // waiting on I/O
        {"cpu  100 0 100 700 100 0 0 0 0 0", "cpu  150 10 100 700 100 10 10 10 50 0", 100.0},  // guest inside user
        {"cpu  1 2 3 4", "cpu  4 2 3 5", 75.0},  // an old kernel's four columns
        {"cpu  100 0 100 700 100 0 0 0", "cpu  100 0 100 700 100 0 0 0", 0.0},  // no time passed
    };
    // First case: before, the total is 1000 ticks with idle plus iowait at 800; after, the total
    // is 1200 and idle is 900, so 100 of 200 ticks were busy, giving 50%. In the guest case idle
    // and iowait do not move, so all elapsed time is busy. The four-column case has no iowait:
    // totals 10 and 14, idle 4 and 5, so 3 of 4 ticks were busy, giving 75%. When no time passes,
    // the result is 0.
    for (const auto& c : cases) {
        // A fresh SystemInfo for each case, so no case inherits the previous case's baseline.
        SystemInfo sys(root_);
        write("stat", std::string(c.before) + "\ncpu0 1 1 1 1\n");
        sys.refresh_cpu_usage();
        EXPECT_EQ(sys.global_cpu_usage(), 0.0) << "the first refresh is only the baseline";
        write("stat", std::string(c.after) + "\ncpu0 1 1 1 1\n");
        sys.refresh_cpu_usage();
        EXPECT_DOUBLE_EQ(sys.global_cpu_usage(), c.percent) << c.before << " -> " << c.after;
    }
}

TEST_F(ProcFixture, MalformedStatKeepsTheLastUsage) {
    SystemInfo sys(root_);
    write("stat", "cpu  100 0 100 800 0\n");
    sys.refresh_cpu_usage();
    write("stat", "cpu  200 0 100 900 0\n");
    sys.refresh_cpu_usage();
    ASSERT_DOUBLE_EQ(sys.global_cpu_usage(), 50.0);
    // Empty content, content with no cpu line, non-numeric columns and too few columns must each
    // leave the 50% from the last good pair of reads.
    for (const char* broken : {"", "intr 1 2 3\n", "cpu  x y z\n", "cpu  1 2\n"}) {
        write("stat", broken);
        sys.refresh_cpu_usage();
        EXPECT_DOUBLE_EQ(sys.global_cpu_usage(), 50.0) << broken;
    }
}

TEST_F(ProcFixture, MemoryFromMeminfo) {
    SystemInfo sys(root_);
    // The MemAvailableX line must not be taken for MemAvailable.
    write("meminfo", "MemTotal:       16000 kB\nMemFree:  1 kB\nMemAvailableX: 5 kB\nMemAvailable:    4000 kB\n");
    sys.refresh_memory();
    EXPECT_EQ(sys.total_memory(), 16000u * 1024);
    EXPECT_EQ(sys.available_memory(), 4000u * 1024);

    std::filesystem::remove(root_ / "meminfo");
    sys.refresh_memory();
    EXPECT_EQ(sys.total_memory(), 16000u * 1024) << "an unreadable file keeps the last figures";
}

}  // namespace
}  // namespace vondrik::system_monitor
