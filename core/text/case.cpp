#include "core/text/case.hpp"

#include "core/text/case_tables.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <vector>

namespace vondrik::text {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Appends the context-free lower case of cp.
void append_lower(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
        return;
    }
    const tables::LowerPair* end = tables::kLowerSingle + tables::kLowerSingleCount;
    const tables::LowerPair* it = std::lower_bound(
        tables::kLowerSingle, end, cp, [](const tables::LowerPair& p, char32_t c) { return p.from < c; });
    if (it != end && it->from == cp) {
        append_utf8(out, it->to);
        return;
    }
    for (std::size_t i = 0; i < tables::kLowerMultiCount; ++i) {
        const auto& m = tables::kLowerMulti[i];
        if (m.from == cp) {
            for (unsigned k = 0; k < m.count; ++k) append_utf8(out, m.to[k]);
            return;
        }
    }
    append_utf8(out, cp);
}

struct Char {
    char32_t cp;
    std::size_t pos;
    std::size_t len;
    bool valid;
};

// Whether, skipping case-ignorable characters from `begin` in direction `step`, the first other
// character is cased.
bool cased_after_ignorables(const std::vector<Char>& chars, std::ptrdiff_t begin, std::ptrdiff_t step) {
    for (std::ptrdiff_t i = begin; i >= 0 && i < static_cast<std::ptrdiff_t>(chars.size()); i += step) {
        if (is_case_ignorable(chars[i].cp)) continue;
        return is_cased(chars[i].cp);
    }
    return false;
}

}  // namespace

bool is_cased(char32_t cp) { return tables::in_ranges(tables::kCased, tables::kCasedCount, cp); }

bool is_case_ignorable(char32_t cp) {
    return tables::in_ranges(tables::kCaseIgnorable, tables::kCaseIgnorableCount, cp);
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // ASCII needs no context: the common case stays a single pass.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
        return out;
    }
    std::vector<Char> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar d = decode_utf8(text, pos);
        // A replacement character that took one byte stands for a byte that did not decode,
        // unless the text really holds U+FFFD (three bytes).
        chars.push_back({d.cp, pos, d.len, !(d.cp == kReplacementChar && d.len == 1)});
        pos += d.len;
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Char& c = chars[i];
        if (!c.valid) {
            out.append(text.substr(c.pos, c.len));
        } else if (c.cp == kCapitalSigma) {
            const auto at = static_cast<std::ptrdiff_t>(i);
            const bool final = cased_after_ignorables(chars, at - 1, -1) && !cased_after_ignorables(chars, at + 1, 1);
            append_utf8(out, final ? kFinalSigma : kSmallSigma);
        } else {
            append_lower(out, c.cp);
        }
    }
    return out;
}

}  // namespace vondrik::text
