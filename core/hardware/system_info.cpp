/*
 * Parses /proc/stat and /proc/meminfo for SystemInfo. refresh_cpu_usage keeps the previous
 * cumulative busy and total tick counts and turns the difference into a percentage, so two calls
 * are needed before the figure means anything. refresh_memory converts the kB figures to bytes.
 * Parsing is done by hand with from_chars over string_views into the text that was read.
 */
#include "core/hardware/system_info.hpp"

#include "core/hardware/sysfs.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace vondrik::system_monitor {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses the next unsigned decimal number after blanks; false at the end of the line.
bool next_number(std::string_view& line, std::uint64_t& out) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    // from_chars does not skip white space, hence the loop above. A sign, a letter or the end of
    // the line fails and stops the read.
    const auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), out);
    if (ec != std::errc()) return false;
    // end − data counts from the original start, so the skipped blanks are removed along with the
    // digits.
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The value in kB of a "Name:   1234 kB" line, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
    for (std::size_t pos = 0; pos < text.size();) {
        // A last line with no newline ends at the text's size; pos then moves one past the end and
        // the loop stops.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The colon must follow the name directly, so a name that is only the start of a longer
        // field name does not match it.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        std::uint64_t kib = 0;
        if (!next_number(line, kib)) return std::nullopt;
        // "MemTotal:  16384 kB" gives 16384 × 1024 = 16777216 bytes.
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

SystemInfo::SystemInfo(std::filesystem::path proc_root)
    : stat_path_(proc_root / "stat"), meminfo_path_(proc_root / "meminfo") {}

void SystemInfo::refresh_cpu_usage() {
    const auto content = read_file(stat_path_);
    if (!content) return;
    std::string_view line = first_line(*content);
    if (!line.starts_with("cpu ")) return;
    line.remove_prefix(4);
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::array<std::uint64_t, 8> fields{};
    std::size_t read = 0;
    while (read < fields.size() && next_number(line, fields[read])) ++read;
    // At least user, nice, system and idle must be present. If iowait is missing, fields[4] stays
    // 0 because the array is zero-initialised.
    if (read < 4) return;
    CpuTimes now;
    for (std::size_t i = 0; i < read; ++i) now.total += fields[i];
    // Idle and iowait are not busy time: a total of 1000 with idle 700 and iowait 50 gives busy
    // 250.
    now.busy = now.total - fields[3] - fields[4];
    // If the counters did not advance, or busy went backwards, the old figure is kept, which also
    // avoids dividing by zero. The baseline still moves to the new reading.
    if (last_times_ && now.total > last_times_->total && now.busy >= last_times_->busy) {
        const auto busy = static_cast<double>(now.busy - last_times_->busy);
        const auto total = static_cast<double>(now.total - last_times_->total);
        // If busy grew by 30 ticks and total by 120, usage is 25%. The cap guards against rounding
        // just above 100.
        cpu_usage_percent_ = std::min(100.0, 100.0 * busy / total);
    }
    last_times_ = now;
}

void SystemInfo::refresh_memory() {
    const auto content = read_file(meminfo_path_);
    if (!content) return;
    if (const auto total = meminfo_bytes(*content, "MemTotal")) total_memory_ = *total;
    if (const auto available = meminfo_bytes(*content, "MemAvailable")) available_memory_ = *available;
}

}  // namespace vondrik::system_monitor
