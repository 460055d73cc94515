/*
 * Lists the AMD GPUs found under a DRM sysfs directory. sample_amd_gpus walks the entries of
 * drm_root and keeps the "card<N>" entries whose device/vendor text equals the AMD vendor id. For
 * each one it fills a GpuSample from files under device, read through read_sysfs. A figure that
 * cannot be read or parsed stays empty, while an error during the directory walk discards the
 * whole list.
 */
#include "core/hardware/amd_gpus.hpp"

#include "core/hardware/sysfs.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vondrik::system_monitor {
namespace {

constexpr std::string_view kAmdVendorId = "0x1002";

// "card" followed by digits only, or nothing; connectors ("card0-DP-1") are not cards.
bool is_card_name(std::string_view name) {
    if (name.size() <= 3 || !name.starts_with("card")) return false;
    for (const char c : name.substr(4)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Empty, non-numeric or overflowing digits give index 0. For example, "card12" gives 12, and a
// plain "card" gives 0.
std::uint32_t card_index(std::string_view digits) {
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? index : 0;
}

std::optional<double> read_percent(const std::filesystem::path& path) {
    auto text = read_sysfs(path);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    const bool plus = s.starts_with('+');  // from_chars takes no '+' of its own
    if (plus) s.remove_prefix(1);
    // A lone "+" and "+-5" are refused, while "-5" is passed on to from_chars.
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // The percentage becomes a fraction: "37" gives 0.37.
    return value / 100.0;
}

std::optional<double> read_megabytes(const std::filesystem::path& path) {
    auto text = read_sysfs(path);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    // Only digits, after an optional '+', are accepted, so a signed negative text is refused here
    // before parsing.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bytes);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // A byte count above 2^53 loses precision in the conversion to double.
    return static_cast<double>(bytes) / kBytesPerMb;
}

}  // namespace

std::vector<GpuSample> sample_amd_gpus(const std::filesystem::path& drm_root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(drm_root, ec)) return {};
    std::filesystem::directory_iterator it(drm_root, ec);
    if (ec) return {};

    std::vector<GpuSample> gpus;
    // Advancing with increment(ec) reports failures through ec instead of throwing. ec is checked
    // after the loop.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_card_name(name)) continue;
        const auto device = it->path() / "device";
        const auto vendor = read_sysfs(device / "vendor");
        // The vendor text must equal the id exactly, and a card whose vendor file cannot be read
        // is skipped.
        if (!vendor || *vendor != kAmdVendorId) continue;

        GpuSample gpu;
        gpu.vendor = "amd";
        // substr(4) drops "card", leaving only the digits.
        gpu.index = card_index(std::string_view(name).substr(4));
        gpu.gpu_util = read_percent(device / "gpu_busy_percent");
        gpu.mem_total_mb = read_megabytes(device / "mem_info_vram_total");
        gpu.mem_used_mb = read_megabytes(device / "mem_info_vram_used");
        gpus.push_back(std::move(gpu));
    }
    // A listing that broke off part-way is not trusted at all.
    if (ec) return {};
    return gpus;
}

}  // namespace vondrik::system_monitor
