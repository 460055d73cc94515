/*
 * Turns a log event into one text line: timestamp, level name padded to five columns and coloured
 * when asked, span, target, escaped message and name=value fields. Each text value goes through
 * append_text, which escapes control bytes and invalid UTF-8 one unit at a time through
 * append_unit and caps the escaped form at kMaxValueBytes. format_line then caps the whole line at
 * kMaxLineBytes by cutting back to the last whole part. Span's constructor renders its name and
 * fields once, in a plain and a coloured form, and format_line only appends the stored form that
 * matches the style.
 */
#include "core/log/format.hpp"

#include "core/util/echoed_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace vondrik::log {

namespace {

// Each coloured piece is followed by kReset, so a colour never runs into the next part of the
// line.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// ANSI foreground colour for a level; Off gets the empty string, so no colour is written for it.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte does not start one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) return 1;
    // Lead bytes 0x80..0xc1 and 0xf5..0xff start no valid sequence and fall through to 0.
    if (b >= 0xc2 && b <= 0xdf) { len = 2; min = 0x80; }
    else if (b >= 0xe0 && b <= 0xef) { len = 3; min = 0x800; }
    else if (b >= 0xf0 && b <= 0xf4) { len = 4; min = 0x10000; }
    else return 0;
    // A sequence cut short by the end of the text counts as invalid.
    if (i + len > s.size()) return 0;
    // Keeps the lead byte's payload bits: for len 2 the mask is 0xff >> 3 = 0x1f, the low five
    // bits.
    std::uint32_t cp = b & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
    // surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Appends the escaped form of the character (or stray byte) at text[i]; returns the next index.
// `quoted` also escapes quotes and backslashes.
std::size_t append_unit(std::string& out, std::string_view text, std::size_t i, bool quoted) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Printable ASCII is copied; in quoted mode a quote or a backslash gets a backslash before it.
    if (b >= 0x20 && b < 0x7f) {
        if (quoted && (b == '"' || b == '\\')) out.push_back('\\');
        out.push_back(static_cast<char>(b));
        return i + 1;
    }
    switch (b) {
        case '\n': out += "\\n"; return i + 1;
        case '\r': out += "\\r"; return i + 1;
        case '\t': out += "\\t"; return i + 1;
        case '\0': out += "\\0"; return i + 1;
        default: break;
    }
    if (b < 0x80) {  // other C0 controls and DEL
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
        return i + 1;
    }
    const std::size_t len = utf8_length(text, i);
    // Only the offending byte is consumed, so the next byte is tried afresh as a possible start.
    if (len == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
        return i + 1;
    }
    // C1 controls (U+0080..U+009F) are encoded as C2 80..C2 9F.
    if (len == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        return i + 2;
    }
    // Any other valid multi-byte character is copied unchanged.
    out.append(text.substr(i, len));
    return i + len;
}

// Characters written as they are.
bool plain(char c, bool quoted) {
    // The same set that append_unit writes unchanged as a single byte, so a run of these needs no
    // escaping.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && !(quoted && (b == '"' || b == '\\'));
}

// Shared by quoted and bare values. Whatever a client sent, at most kMaxValueBytes of escaped
// text are written, whole characters and escapes only, then the mark with the whole length.
void append_text(std::string& out, std::string_view text, bool quoted) {
    // start marks where this value's output begins, so the budget counts only this value's bytes
    // and not what out held before.
    const std::size_t start = out.size();
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of plain characters, most often the whole value, goes at once.
        std::size_t end = i;
        while (end < text.size() && plain(text[end], quoted)) ++end;
        if (end > i) {
            // The check after each escape keeps out.size() - start at most kMaxValueBytes, so room
            // cannot wrap below zero.
            const std::size_t room = kMaxValueBytes - (out.size() - start);
            if (end - i > room) {
                // Plain characters are single bytes, so cutting the run at room splits no
                // character; the mark gets text.size(), the unescaped length.
                out.append(text.substr(i, room));
                append_cut_mark(out, text.size());
                return;
            }
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        const std::size_t before = out.size();
        i = append_unit(out, text, i, quoted);
        if (out.size() - start > kMaxValueBytes) {
            out.resize(before);
            append_cut_mark(out, text.size());
            return;
        }
    }
}

// With colour, the name is italic and the '=' dim, each followed by a reset.
void append_field(std::string& out, const Field& field, bool colour) {
    if (colour) {
        out += kItalic;
        out += field.name();
        out += kReset;
        out += kDim;
        out += '=';
        out += kReset;
    } else {
        out += field.name();
        out += '=';
    }
    append_value(out, field.value());
}

}  // namespace

// append_text writes any cut mark before the closing quote is added.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_text(out, text, true);
    out.push_back('"');
}

void append_escaped(std::string& out, std::string_view text) { append_text(out, text, false); }

void append_value(std::string& out, const Field::Value& value) {
    std::visit(
        [&out]<typename T>(const T& v) {
            if constexpr (std::is_same_v<T, std::string_view>) {
                append_quoted(out, v);
            } else if constexpr (std::is_same_v<T, Display>) {
                append_escaped(out, v.text);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                // NaN and the infinities have fixed spellings.
                if (std::isnan(v)) {
                    out += "NaN";
                } else if (std::isinf(v)) {
                    out += v > 0 ? "inf" : "-inf";
                } else {
                    // fmt's shortest form writes 3.0 as "3", so ".0" is added to keep it reading
                    // as a float; "2.5" and "1e+20" already hold '.' or 'e'. The search starts at
                    // start, so text before the number is ignored.
                    const std::size_t start = out.size();
                    fmt::format_to(std::back_inserter(out), "{}", v);
                    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
                }
            } else {
                // Every other alternative uses fmt's default formatting.
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rather than truncation keeps the fraction between 0 and 999999 for times before the
    // epoch as well.
    const auto micros = floor<microseconds>(time);
    const auto secs = floor<seconds>(micros);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r gives UTC with years counted from 1900 and months from 0, hence the +1900 and +1
    // below.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - secs).count());
}

std::string format_line(const Event& event, LineStyle style) {
    std::string out;
    out.reserve(128);
    const std::string ts = format_timestamp(event.time);
    if (style.colour) {
        out += kDim;
        out += ts;
        out += kReset;
    } else {
        out += ts;
    }
    out += ' ';
    const std::string_view name = level_name(event.level);
    if (style.colour) out += level_colour(event.level);
    // Right-aligns the name to five columns: "WARN" gets one space and "ERROR" none.
    out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    out += name;
    if (style.colour) out += kReset;
    out += ' ';
    // A line too long is cut where a part of it ends, never inside a value, an escape or a
    // colour: the longest whole prefix that leaves room for the mark.
    constexpr std::size_t kMarkRoom = 40;  // the reset, the mark and the newline
    // The cut point defaults to the end of the timestamp and level, used when even the message
    // leaves no room for the mark.
    std::size_t fits = out.size();
    const auto part_ends = [&] {
        // Moves the cut point only while kMarkRoom still fits under kMaxLineBytes, so fits is the
        // longest whole prefix that leaves room for the mark.
        if (out.size() + kMarkRoom <= kMaxLineBytes) fits = out.size();
    };
    if (event.span != nullptr) {
        out += style.colour ? event.span->rendered_coloured() : event.span->rendered();
        out += style.colour ? "\x1b[2m:\x1b[0m " : ": ";
    }
    if (style.show_target) {
        out += event.target;
        out += ": ";
    }
    append_escaped(out, event.message);
    part_ends();
    for (const Field& field : event.fields) {
        out += ' ';
        append_field(out, field, style.colour);
        part_ends();
    }
    // The +1 is for the newline.
    if (out.size() + 1 > kMaxLineBytes) {
        const std::size_t whole = out.size();
        // For example, a line that grows to 5000 bytes, with parts ending at 3900 and 4100, is cut
        // back to 3900 and marked with 5000.
        out.resize(fits);
        if (style.colour) out += kReset;
        out += ' ';
        append_cut_mark(out, whole);
    }
    out += '\n';
    return out;
}

// Renders "name{a=1 b=2}" twice, plain for the file and coloured for the console.
Span::Span(std::string_view name, Fields fields) {
    rendered_ = name;
    coloured_ = fmt::format("{}{}{}", kBold, name, kReset);
    // A span without fields is its bare name, with no braces.
    if (fields.size() == 0) return;
    rendered_ += '{';
    // In fmt, "{{" writes a literal brace.
    coloured_ += fmt::format("{}{{{}", kBold, kReset);
    bool first = true;
    for (const Field& field : fields) {
        if (!first) {
            rendered_ += ' ';
            coloured_ += ' ';
        }
        first = false;
        append_field(rendered_, field, false);
        append_field(coloured_, field, true);
    }
    rendered_ += '}';
    coloured_ += fmt::format("{}}}{}", kBold, kReset);
}

}  // namespace vondrik::log
