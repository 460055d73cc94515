/*
 * Serves the front end's files for paths no route takes. contained_path() resolves the request
 * path against the front-end directory by text alone and refuses anything outside it. On the
 * blocking pool, frontend_fallback() checks for index.html, reads the named file, and reads
 * index.html only when that file cannot be read. media_type_for() picks the content type from the
 * request's extension.
 */
#include "server/app/frontend_fallback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace vondrik {

namespace fs = std::filesystem;

namespace {

// Non-empty components of a lexically normalised path.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    // lexically_normal folds "a/b/../c/" to "a/c/" and keeps a relative path's leading ".."; the
    // empty part a trailing slash leaves is dropped.
    for (const auto& c : p.lexically_normal()) {
        if (!c.empty() && c != ".") out.push_back(c);
    }
    return out;
}

// The whole regular file, or nullopt when it cannot be read.
std::optional<std::string> read_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // A directory or other non-regular file gives nullopt, so such paths fall back to index.html.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        // The size only sizes the buffer; the loop reads until end of file, so a file that grows
        // or shrinks meanwhile is still read whole.
        data.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is retried instead of failing the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                data.clear();
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        out = std::move(data);
    }
    ::close(fd);
    return out;
}

struct FallbackFiles {
    bool has_index = false;
    std::optional<std::string> file;   // the requested file
    std::optional<std::string> index;  // index.html, read when the file could not be
};

// Searched in order by lowercase extension, so keys must stay lowercase.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> kMediaTypes{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"manifest", "text/cache-manifest"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"apng", "image/apng"},
    {"jxl", "image/jxl"},
    {"heic", "image/heic"},
}};

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto dot = file_name.rfind('.');
    // A name with no dot, or only a leading one such as ".env", has no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(file_name.substr(dot + 1));
    // Lowercases ASCII only, without the locale: "Photo.JPG" becomes "jpg", giving image/jpeg.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    for (const auto& [e, type] : kMediaTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<fs::path> contained_path(const fs::path& root, std::string_view request_path) {
    std::string_view rel = request_path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) rel = "index.html";
    const auto root_parts = components(root);
    // Root and candidate are normalised alike, so comparing their parts is a textual prefix test:
    // root "dist" with "/../etc/passwd" normalises to [etc, passwd], which does not start with
    // [dist], so nullopt.
    const auto cand_parts = components(root / fs::path(std::string(rel)));
    if (cand_parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), cand_parts.begin()))
        return std::nullopt;
    // Below the root nothing may climb: a ".." left after normalising sits at the front only,
    // and the root's own leading ".." were matched above.
    for (std::size_t i = root_parts.size(); i < cand_parts.size(); ++i) {
        if (cand_parts[i] == "..") return std::nullopt;
    }
    fs::path out;
    if (root.is_absolute()) out = root.root_path();
    for (const auto& c : cand_parts) out /= c;
    // Root "." with request "/." leaves no parts, so "." keeps the result a usable path.
    if (out.empty()) out = ".";
    return out;
}

boost::asio::awaitable<http::Response> frontend_fallback(const AppState& state, http::Request& req) {
    const fs::path root(state.frontend_dir);
    // The extension for the content type comes from the request text; joining with the root does
    // not change it.
    const std::string rel_text = [&] {
        std::string_view p = req.path();
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        return std::string(p.empty() ? std::string_view("index.html") : p);
    }();
    const std::optional<fs::path> candidate = contained_path(root, req.path());

    // The lambda runs on the blocking pool while this coroutine waits for it, so the references to
    // its locals stay valid.
    FallbackFiles files = co_await run_blocking(state, [&root, &candidate] {
        FallbackFiles f;
        struct stat st {};
        // Without index.html nothing is served, not even a file that exists.
        f.has_index = ::stat((root / "index.html").c_str(), &st) == 0;
        if (!f.has_index || !candidate) return f;
        f.file = read_regular_file(*candidate);
        // The index is read only when the file could not be, so the app's own client paths receive
        // index.html.
        if (!f.file) f.index = read_regular_file(root / "index.html");
        return f;
    });

    if (!files.has_index || !candidate) co_return http::Response::empty(404);
    http::Response r;
    if (files.file) {
        r.headers.set("content-type", std::string(media_type_for(rel_text)));
        r.body = std::move(*files.file);
        co_return r;
    }
    if (files.index) {
        r.headers.set("content-type", "text/html");
        r.body = std::move(*files.index);
        co_return r;
    }
    // If index.html existed at the stat but could not be read afterwards, the answer is 404.
    co_return http::Response::empty(404);
}

}  // namespace vondrik
