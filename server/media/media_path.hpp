#pragma once

// Where media files live below the artifacts directory, and the checks that keep uploads
// inside their run's media directory, give every upload a file of its own, and keep downloads
// inside the artifacts directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vondrik {

// "media/<run_id>/<name>_<step>.<ext>", the texts taken as they are.
std::string media_relative_path(std::string_view run_id, std::string_view name, std::int64_t step,
                                std::string_view ext);

// Why an upload's texts were refused.
enum class MediaPathRefusal {
    ControlCharacter,   // a NUL or other control byte in the run id, name or extension
    BadComponent,       // an empty, "." or ".." component (a leading "/" makes an empty one)
    NotOneComponent,    // a "/" in the run id or the name
    SeparatorInExtension,  // a "/", "\\" or "_" in the extension
    OutsideRunDirectory,
    NameTooLong,        // the run id, or the file name made of name, step and extension
};

std::string_view describe(MediaPathRefusal refusal);

struct MediaTarget {
    std::string relative;        // stored as the record's file_path
    std::filesystem::path full;  // artifacts directory joined with `relative`
};

// The file an upload writes, or why its run id, name or extension would lead it astray. The
// result always lies directly in <artifacts_dir>/media/<run_id>/, and two different (run id,
// name, step, extension) never give the same file.
std::expected<MediaTarget, MediaPathRefusal> media_upload_target(const std::filesystem::path& artifacts_dir,
                                                                 std::string_view run_id, std::string_view name,
                                                                 std::int64_t step, std::string_view ext);

// The file a download reads for a stored file_path: an absolute path as it stands (written by a
// local training script), a relative one below the artifacts directory; nullopt when a relative
// path would leave it.
std::optional<std::filesystem::path> media_download_path(const std::filesystem::path& artifacts_dir,
                                                         std::string_view stored_path);

// Whether `path`, normalised lexically, lies strictly below the normalised `dir`.
bool lexically_within(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace vondrik
