/*
 * Builds the on-disk file names of series, figures, records and texts from caller text, and checks
 * project, run and record names before any path is made from them. Every name goes through
 * sanitize, which swaps forbidden characters one for one, so a name's length in bytes stays that
 * of its text. The length checks reserve room for the ".tmp" twin that each atomic write creates
 * beside the file.
 */
#include "core/storage/file/file_names.hpp"

#include "core/util/echoed_text.hpp"

#include <fmt/format.h>

namespace vondrik::file_store {

namespace {

constexpr std::string_view kJsonExtension = ".json";
// The usual limit of one path component's bytes on common file systems.
constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Only these nine ASCII characters are swapped; control characters and NUL pass through unchanged.
bool replaced_in_file_names(char c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
        default: return false;
    }
}

}  // namespace

std::string sanitize(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (replaced_in_file_names(c)) c = '_';
    }
    return out;
}

std::pair<std::string, std::string> parse_key_context(std::string_view file_name) {
    if (file_name.ends_with(kJsonExtension)) file_name.remove_suffix(kJsonExtension.size());
    const auto at = file_name.rfind('@');
    if (at == std::string_view::npos) return {std::string(file_name), std::string()};
    return {std::string(file_name.substr(0, at)), std::string(file_name.substr(at + 1))};
}

std::string series_file_name(std::string_view key, std::string_view context) {
    return fmt::format("{}@{}.json", sanitize(key), sanitize(context));
}

std::string figure_file_name(std::string_view name, std::int64_t step) {
    return fmt::format("{}@{}.json", sanitize(name), step);
}

std::string record_file_name(std::string_view name, std::int64_t id) {
    return fmt::format("{}_{}.json", sanitize(name), id);
}

std::string text_file_name(std::string_view name) { return sanitize(name) + ".json"; }

// The suffix is never cut, only the name. For id 7 the suffix "_7.json" has 7 bytes, so room is
// 255 - 4 - 7 = 244. A 300-byte name is cut to at most 244 bytes.
std::string cut_record_file_name(std::string_view name, std::int64_t id) {
    const std::string suffix = fmt::format("_{}.json", id);
    const std::size_t room = kMaxComponentBytes - kTemporarySuffix.size() - suffix.size();
    std::string kept = sanitize(name);
    if (kept.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;  // inside a character
        kept.resize(cut);
    }
    return kept + suffix;
}

bool has_json_extension(std::string_view file_name) { return file_name.ends_with(kJsonExtension); }

// A NUL byte is rejected because no file name can carry one.
bool plain_component(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.size() <= kMaxComponentBytes &&
           text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

namespace {

std::optional<StorageError> check_length(std::string_view what, std::string_view text) {
    if (text.size() <= kMaxComponentBytes) return std::nullopt;
    return StorageError::invalid_operation(
        fmt::format("{} too long for a file name ({} bytes, at most {})", what, text.size(), kMaxComponentBytes));
}

}  // namespace

// The length is checked first, so an overlong project gets the error that gives its size rather
// than the generic one.
std::optional<StorageError> check_project(std::string_view project) {
    if (auto refused = check_length("project", project)) return refused;
    // Root entries beginning with "_" are the store's own files and are never scanned for runs.
    if (!plain_component(project) || project.starts_with('_')) {
        return StorageError::invalid_operation(
            "project must be one plain path component that does not begin with \"_\"");
    }
    return std::nullopt;
}

std::optional<StorageError> check_run_location(std::string_view project, std::string_view run_id) {
    if (auto refused = check_project(project)) return refused;
    if (auto refused = check_length("run_id", run_id)) return refused;
    if (!plain_component(run_id)) return StorageError::invalid_operation("run_id must be one plain path component");
    return std::nullopt;
}

std::optional<StorageError> check_name(std::string_view what, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return StorageError::invalid_operation(fmt::format("{} must not contain NUL", what));
    }
    return std::nullopt;
}

// The suggested maximum assumes the file name shrinks byte for byte with the text. For example, a
// 260-byte name has a 264-byte temporary twin, which is 9 bytes over the limit, so the message
// offers text.size() - 9.
std::optional<StorageError> check_file_name(std::string_view what, std::string_view text, std::string_view file_name) {
    // The temporary file is the longer of the two names a write needs.
    const std::size_t longest = file_name.size() + kTemporarySuffix.size();
    if (longest <= kMaxComponentBytes) return std::nullopt;
    return StorageError::invalid_operation(fmt::format("{} too long for a file name ({} bytes, at most {}): {}", what,
                                                       text.size(), text.size() - (longest - kMaxComponentBytes),
                                                       echoed(text)));
}

// Context and key are checked for NUL before any file name is built from them.
std::optional<StorageError> check_series_names(std::string_view key, std::string_view context) {
    if (auto e = check_name("key", key)) return e;
    if (auto e = check_name("context", context)) return e;
    // The name as it was logged: context/key.
    const std::string logged = context.empty() ? std::string(key) : fmt::format("{}/{}", context, key);
    return check_file_name("metric name", logged, series_file_name(key, context));
}

}  // namespace vondrik::file_store
