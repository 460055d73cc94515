#include "core/storage/sqlite/database_url.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace vondrik::sqlite {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%xx" sequences decoded; a stray '%' stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Query values also use '+' for a blank.
std::string query_decode(std::string_view text) {
    std::string plus_free(text);
    for (char& c : plus_free) {
        if (c == '+') c = ' ';
    }
    return percent_decode(plus_free);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Everything but unreserved characters and '/' is escaped, so '?', '#' and '%' in a file
// name can never be read as URI syntax.
std::string uri_escape_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string file_uri(std::string_view path) {
    // An absolute path gets an empty authority, so "//x" stays a path.
    if (!path.empty() && path.front() == '/') return "file://" + uri_escape_path(path);
    return "file:" + uri_escape_path(path);
}

StorageError refused(std::string_view what) {
    return StorageError::database(fmt::format("invalid database url: {}", what));
}

// A name no other open of this process shares.
std::string private_memory_name() { return "/vondrik-memory-" + to_hex(secure_random_u64()) + to_hex(secure_random_u64()); }

}  // namespace

StorageResult<ConnectionSettings> parse_database_url(std::string_view url) {
    while (url.starts_with("sqlite://")) url.remove_prefix(9);
    while (url.starts_with("sqlite:")) url.remove_prefix(7);

    std::string_view name = url;
    std::string_view query;
    if (const auto q = url.find('?'); q != std::string_view::npos) {
        name = url.substr(0, q);
        query = url.substr(q + 1);
    }

    enum class Mode { ReadWrite, ReadOnly, Memory } mode = Mode::ReadWrite;
    std::optional<bool> shared_cache;
    bool immutable = false;
    std::optional<std::string> vfs;

    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = query_decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string{} : query_decode(pair.substr(eq + 1));
        if (key == "mode") {
            if (value == "ro") {
                mode = Mode::ReadOnly;
            } else if (value == "rw" || value == "rwc") {
                mode = Mode::ReadWrite;
            } else if (value == "memory") {
                mode = Mode::Memory;
            } else {
                return storage_failure(refused(fmt::format("unknown value \"{}\" for `mode`", value)));
            }
        } else if (key == "cache") {
            if (value == "private") {
                shared_cache = false;
            } else if (value == "shared") {
                shared_cache = true;
            } else {
                return storage_failure(refused(fmt::format("unknown value \"{}\" for `cache`", value)));
            }
        } else if (key == "immutable") {
            if (value == "true" || value == "1") {
                immutable = true;
            } else if (value == "false" || value == "0") {
                immutable = false;
            } else {
                return storage_failure(refused(fmt::format("unknown value \"{}\" for `immutable`", value)));
            }
        } else if (key == "vfs") {
            vfs = value;
        } else {
            return storage_failure(refused(fmt::format("unknown query parameter `{}`", key)));
        }
    }

    ConnectionSettings settings;
    settings.vfs = vfs;
    settings.flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (shared_cache) settings.flags |= *shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;

    std::vector<std::string> params;
    if (name == ":memory:" || mode == Mode::Memory) {
        // The memdb VFS shares a "/"-named database between the connections of this process
        // and locks it like a file, so the busy time-out works as it does on disk.
        std::string memory_name;
        if (name == ":memory:" || name.empty()) {
            memory_name = private_memory_name();
        } else {
            const std::string decoded = percent_decode(name);
            if (!valid_utf8(decoded)) return storage_failure(refused("database name is not valid UTF-8"));
            memory_name = "/vondrik-memory-named-" + decoded;
        }
        settings.in_memory = true;
        settings.vfs = "memdb";
        settings.uri = "file:" + uri_escape_path(memory_name);
        settings.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        return settings;
    }

    const std::string path = percent_decode(name);
    if (!valid_utf8(path)) return storage_failure(refused("database name is not valid UTF-8"));
    settings.uri = file_uri(path);
    if (immutable) params.emplace_back("immutable=1");
    const bool file_vfs = !vfs || vfs->starts_with("unix");
    if (file_vfs && !path.empty()) settings.file = path;
    if (mode == Mode::ReadWrite && !immutable && file_vfs && !path.empty()) settings.creatable_file = path;
    for (std::size_t i = 0; i < params.size(); ++i) {
        settings.uri += (i == 0 ? '?' : '&');
        settings.uri += params[i];
    }
    return settings;
}

std::string redacted_database_url(std::string_view url) {
    constexpr std::string_view kHidden = "***";
    std::string out;
    std::size_t rest = 0;
    // scheme://user:password@host...: the password ends at the last '@' before the query, which
    // hides a password holding '/' too (and, harmlessly, part of a path holding ':' and '@').
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
        const std::string_view authority = url.substr(start, end - start);
        const auto at = authority.rfind('@');
        const auto colon = authority.find(':');
        if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
            out.append(url.substr(0, start + colon + 1)).append(kHidden);
            rest = start + at;
        }
    }
    const auto query = url.find('?', rest);
    out.append(url.substr(rest, query == std::string_view::npos ? std::string_view::npos : query - rest));
    if (query == std::string_view::npos) return out;
    // ?a=1&password=secret: every "password" parameter keeps its name and loses its value.
    std::string_view params = url.substr(query + 1);
    out.push_back('?');
    while (true) {
        const auto amp = params.find('&');
        const std::string_view pair = params.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && query_decode(pair.substr(0, eq)) == "password") {
            out.append(pair.substr(0, eq + 1)).append(kHidden);
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        params.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace vondrik::sqlite
