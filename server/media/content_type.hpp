#pragma once

#include <string_view>

namespace vondrik {

// The content type a media download is sent with, chosen by the record's extension, compared
// exactly. Only these nine image, audio and video types are named; everything else (other
// letter cases, html, svg, the empty text) goes out as "application/octet-stream" so that no
// uploaded file is ever served as active content.
std::string_view media_content_type(std::string_view ext);

}  // namespace vondrik
