#include "core/json/json_text.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#include <charconv>
#include <cstdint>

namespace vondrik {

namespace {

// Walks a text with our reader and compares each token with what the writer makes of its value.
// Nesting is bounded by the reader's depth limit.
class RewriteCheck {
public:
    explicit RewriteCheck(std::string_view text) : in_(text), reader_(text) {}

    bool whole() { return value() && reader_.offset() == in_.size(); }

private:
    // The byte at the cursor, whitespace included (the writer writes none).
    char at() const {
        const std::size_t pos = reader_.offset();
        return pos < in_.size() ? in_[pos] : '\0';
    }

    bool value() {
        switch (at()) {
            case 'n':
            case 't':
            case 'f': return reader_.skip_value();  // only the exact word reads
            case '"': return string(decoded_);
            case '[': return array();
            case '{': return object();
            default: return number();
        }
    }

    // At '"': the decoded text in `out`.
    bool string(std::string& out) {
        const std::size_t start = reader_.offset();
        if (!reader_.read_string(out)) return false;
        const std::string_view taken = reader_.taken_since(start);
        // Printable ASCII without escapes is written as it is.
        bool plain = true;
        for (std::size_t i = 1; i + 1 < taken.size(); ++i) {
            const auto c = static_cast<unsigned char>(taken[i]);
            if (c == '\\' || c >= 0x80) {
                plain = false;
                break;
            }
        }
        if (plain) return true;
        scratch_.clear();
        write_json_string(scratch_, out);
        return scratch_ == taken;
    }

    // At '[' or '{': `item` for each element up to `close`, separated by commas.
    template <typename Item>
    bool items(char close, Item item) {
        if (!reader_.enter()) return false;
        if (at() == close) {
            reader_.bump();
            reader_.leave();
            return true;
        }
        for (;;) {
            if (!item()) return false;
            const char c = at();
            reader_.bump();
            if (c == close) break;
            if (c != ',') return false;
        }
        reader_.leave();
        return true;
    }

    bool array() {
        return items(']', [&] { return value(); });
    }

    // Members strictly ascending by their names' bytes, as the tree holds and writes them.
    bool object() {
        std::string previous;
        std::string name;
        bool first = true;
        return items('}', [&] {
            if (at() != '"' || !string(name)) return false;
            if (!first && !(previous < name)) return false;
            first = false;
            previous.swap(name);
            if (at() != ':') return false;
            reader_.bump();
            return value();
        });
    }

    bool number() {
        const char c = at();
        if (c != '-' && (c < '0' || c > '9')) return false;
        const std::size_t start = reader_.offset();
        if (!reader_.skip_value()) return false;
        const std::string_view taken = reader_.taken_since(start);
        const char* b = taken.data();
        const char* e = b + taken.size();
        if (taken.find_first_of(".eE") == std::string_view::npos) {
            // Integers read as themselves while they fit: signed below zero, unsigned from zero.
            // "-0" and integers beyond 64 bits read as floats, which are written otherwise.
            if (c == '-') {
                std::int64_t v = 0;
                const auto res = std::from_chars(b, e, v);
                return res.ec == std::errc{} && res.ptr == e && v != 0;
            }
            std::uint64_t v = 0;
            const auto res = std::from_chars(b, e, v);
            return res.ec == std::errc{} && res.ptr == e;
        }
        // Both read the nearest double; a text out of range is left to the tree.
        double v = 0;
        const auto res = std::from_chars(b, e, v);
        if (res.ec != std::errc{} || res.ptr != e) return false;
        scratch_.clear();
        write_json_float(scratch_, v);
        return scratch_ == taken;
    }

    std::string_view in_;
    JsonReader reader_;
    std::string decoded_;
    std::string scratch_;
};

}  // namespace

bool json_text_rewrites_as_is(std::string_view text) { return RewriteCheck(text).whole(); }

}  // namespace vondrik
