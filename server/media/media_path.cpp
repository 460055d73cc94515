#include "server/media/media_path.hpp"

#include "server/media/media_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vondrik {

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Every "/"-separated component is non-empty and neither "." nor "..".
bool components_sound(std::string_view path) {
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string media_relative_path(std::string_view run_id, std::string_view name, std::int64_t step,
                                std::string_view ext) {
    return fmt::format("media/{}/{}_{}.{}", run_id, name, step, ext);
}

std::string_view describe(MediaPathRefusal refusal) {
    switch (refusal) {
        case MediaPathRefusal::ControlCharacter: return "control character in run id, name or extension";
        case MediaPathRefusal::BadComponent: return "empty, \".\" or \"..\" path component";
        case MediaPathRefusal::NotOneComponent: return "\"/\" in run id or name";
        case MediaPathRefusal::SeparatorInExtension: return "\"/\", \"\\\" or \"_\" in extension";
        case MediaPathRefusal::OutsideRunDirectory: return "path leaves the run's media directory";
        case MediaPathRefusal::NameTooLong: return "run id or name too long for a file name";
    }
    return "invalid media path";
}

bool lexically_within(const std::filesystem::path& dir, const std::filesystem::path& path) {
    const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
    // Empty: no relation (one absolute, one relative); ".": the directory itself.
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

std::expected<MediaTarget, MediaPathRefusal> media_upload_target(const std::filesystem::path& artifacts_dir,
                                                                 std::string_view run_id, std::string_view name,
                                                                 std::int64_t step, std::string_view ext) {
    if (has_control_byte(run_id) || has_control_byte(name) || has_control_byte(ext)) {
        return std::unexpected(MediaPathRefusal::ControlCharacter);
    }
    // Without "_" in the extension, the last "_" of a file name ends the name and the first "."
    // after it ends the step, so the file name gives back the name, step and extension it was
    // made from. Otherwise name "x_5.png" at step 3 with "png" and name "x" at step 5 with
    // "png_3.png" would share a file.
    if (ext.find_first_of("/\\_") != std::string_view::npos) {
        return std::unexpected(MediaPathRefusal::SeparatorInExtension);
    }
    MediaTarget target;
    target.relative = media_relative_path(run_id, name, step, ext);
    // Judged on the whole relative path, so the name's last component counts together with its
    // "_<step>.<ext>" suffix: an empty name gives "_3.png", a file name like any other.
    if (!components_sound(run_id) || !components_sound(target.relative)) {
        return std::unexpected(MediaPathRefusal::BadComponent);
    }
    // Run ids and names are one component each: run "a" with name "b/c" and run "a/b" with name
    // "c" would otherwise write, and read back, each other's file.
    if (run_id.find('/') != std::string_view::npos || name.find('/') != std::string_view::npos) {
        return std::unexpected(MediaPathRefusal::NotOneComponent);
    }
    // Past these the write fails in the file system, for what the client sent.
    const std::size_t file_name_bytes = target.relative.size() - target.relative.rfind('/') - 1;
    if (run_id.size() > kMaxFileNameBytes || file_name_bytes > kMaxReplacedFileNameBytes) {
        return std::unexpected(MediaPathRefusal::NameTooLong);
    }
    target.full = artifacts_dir / target.relative;
    const auto run_dir = artifacts_dir / "media" / std::string(run_id);
    if (!lexically_within(run_dir, target.full)) return std::unexpected(MediaPathRefusal::OutsideRunDirectory);
    return target;
}

std::optional<std::filesystem::path> media_download_path(const std::filesystem::path& artifacts_dir,
                                                         std::string_view stored_path) {
    if (stored_path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path stored{std::string(stored_path)};
    if (stored.is_absolute()) return stored;
    auto full = artifacts_dir / stored;
    if (!lexically_within(artifacts_dir, full)) return std::nullopt;
    return full;
}

}  // namespace vondrik
