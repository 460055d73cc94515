/*
 * Maps a media record's extension to its download content type by a linear search of a fixed
 * table.
 */
#include "server/media/content_type.hpp"

#include <utility>

namespace vondrik {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"gif", "image/gif"},
    {"mp4", "video/mp4"},  {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
};

}  // namespace

std::string_view media_content_type(std::string_view ext) {
    for (const auto& [e, type] : kTypes) {
        // Exact, case-sensitive match: "JPG" or an empty extension falls through to the generic
        // type.
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace vondrik
