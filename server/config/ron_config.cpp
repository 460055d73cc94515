/*
 * Parses RON text into a ConfigTable with RonReader, a recursive-descent reader over a TextCursor.
 * read skips leading #![...] attributes and an optional struct name, then reads the top level
 * through struct_fields or map, the only routines given a table to fill. Nested values go through
 * value, which parses containers in full but returns CompoundValue for them. Strings, characters
 * and raw strings become texts, None and () become null, and numbers become integers or doubles.
 * Any error returns false or nullopt and fails the whole file.
 */
#include "server/config/config_formats.hpp"
#include "server/config/text_cursor.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace vondrik::server {

namespace {

// Reads the top level as a struct "(key: value, ...)" (optionally named) or a map
// "{"key": value, ...}"; nested values are parsed only to be skipped.
class RonReader {
public:
    explicit RonReader(std::string_view text) : c_{text} {}

    std::optional<ConfigTable> read() {
        // Attributes may only come first, before the optional struct name.
        if (!space() || !attributes()) return std::nullopt;
        ConfigTable table;
        // A leading name, such as Config in Config(host: "x"), is read and discarded.
        if (is_ident_start(c_.peek())) {
            ident();
            if (!space()) return std::nullopt;
        }
        bool ok = false;
        if (c_.peek() == '(') ok = struct_fields(&table, 0);
        else if (c_.peek() == '{') ok = map(&table, 0);
        if (!ok || !space() || !c_.done()) return std::nullopt;
        return table;
    }

private:
    bool space() { return c_.skip_space(true); }

    // #![enable(...)] lines before the value.
    bool attributes() {
        // For #![enable(implicit_some)], depth counts '[' and ']' so brackets inside the attribute
        // are passed over; an unclosed attribute fails.
        while (c_.eat("#![")) {
            int depth = 1;
            while (depth > 0) {
                if (c_.done()) return false;
                const char ch = c_.text[c_.pos++];
                if (ch == '[') ++depth;
                if (ch == ']') --depth;
            }
            if (!space()) return false;
        }
        return true;
    }

    std::string ident() {
        std::string out;
        // The r# prefix lets a keyword be written as an identifier; it is left out of the name.
        c_.eat("r#");  // raw identifier
        while (is_ident_char(c_.peek()) && c_.peek() != '$') out += c_.text[c_.pos++];
        return out;
    }

    // "(name: value, ...)"; a table when every entry is named, else a tuple.
    bool struct_fields(ConfigTable* table, int depth) {
        if (depth > kMaxDepth || !c_.eat('(')) return false;
        while (true) {
            if (!space()) return false;
            if (c_.eat(')')) return true;
            // When the identifier turns out not to be a field name, parsing rewinds here so value
            // reads it again, for example as an enum variant in a tuple.
            const std::size_t mark = c_.pos;
            std::optional<std::string> key;
            if (is_ident_start(c_.peek())) {
                std::string name = ident();
                if (!space()) return false;
                // A second ':' right after the first means a path such as a::b, not a field name.
                if (c_.eat(':') && c_.peek() != ':') key = std::move(name);
                else c_.pos = mark;
            }
            if (!key && table != nullptr) return false;  // a tuple at the top level is no table
            auto v = value(depth);
            if (!v) return false;
            // A repeated field keeps its last value.
            if (key && table != nullptr) table->insert_or_assign(std::move(*key), std::move(*v));
            if (!space()) return false;
            if (c_.eat(',')) continue;
            if (c_.eat(')')) return true;
            return false;
        }
    }

    bool map(ConfigTable* table, int depth) {
        if (depth > kMaxDepth || !c_.eat('{')) return false;
        while (true) {
            if (!space()) return false;
            if (c_.eat('}')) return true;
            // Keys are full values: at the top level only text keys are kept, as in {"port":
            // 5120}, while nested maps may use any key since they are discarded.
            auto key = value(depth);
            if (!key || !space() || !c_.eat(':')) return false;
            auto v = value(depth);
            if (!v) return false;
            if (table != nullptr) {
                const auto* name = std::get_if<std::string>(&*key);
                if (name == nullptr) return false;
                table->insert_or_assign(*name, std::move(*v));
            }
            if (!space()) return false;
            if (c_.eat(',')) continue;
            if (c_.eat('}')) return true;
            return false;
        }
    }

    bool list(int depth) {
        if (depth > kMaxDepth || !c_.eat('[')) return false;
        while (true) {
            if (!space()) return false;
            if (c_.eat(']')) return true;
            if (!value(depth)) return false;
            if (!space()) return false;
            if (c_.eat(',')) continue;
            if (c_.eat(']')) return true;
            return false;
        }
    }

    std::optional<ConfigValue> value(int depth) {
        if (!space()) return std::nullopt;
        const char ch = c_.peek();
        if (ch == '"') return quoted_string();
        // An 'r' starts a raw string only when zero or more '#' and then a '"' follow; otherwise,
        // as in rate, it begins an identifier.
        if (ch == 'r') {
            std::size_t k = 1;
            while (c_.peek(k) == '#') ++k;
            if (c_.peek(k) == '"') return raw_string();
        }
        if (ch == '\'') return character();
        if (ch == '[') return list(depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
        if (ch == '{') return map(nullptr, depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
        if (ch == '(') {
            // The unit value () counts as null, like None.
            if (c_.eat("()")) return ConfigValue(std::monostate{});
            return struct_fields(nullptr, depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
        }
        if (is_ident_start(ch) && ch != '$') {
            const std::string name = ident();
            if (name == "true") return ConfigValue(true);
            if (name == "false") return ConfigValue(false);
            if (name == "None") return ConfigValue(std::monostate{});
            if (name == "inf") return ConfigValue(std::numeric_limits<double>::infinity());
            if (name == "NaN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
            if (!space()) return std::nullopt;
            if (name == "Some") {
                if (!c_.eat('(')) return std::nullopt;
                auto inner = value(depth + 1);
                if (!inner || !space()) return std::nullopt;
                // One trailing comma is allowed inside Some(...), and the wrapped value itself is
                // returned, so Some("x") reads as "x".
                c_.eat(',');
                if (!space() || !c_.eat(')')) return std::nullopt;
                return inner;
            }
            if (c_.peek() == '(') {
                return struct_fields(nullptr, depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
            }
            return ConfigValue(CompoundValue{});  // a unit struct or enum variant
        }
        return number();
    }

    std::optional<ConfigValue> number() {
        bool negative = false;
        if (c_.eat('-')) negative = true;
        else c_.eat('+');
        if (c_.eat("inf")) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (c_.eat("NaN")) return std::numeric_limits<double>::quiet_NaN();
        int base = 10;
        // Prefixes are lowercase only: digits after 0x are read in base 16, after 0b in base 2,
        // after 0o in base 8.
        if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'b' || c_.peek(1) == 'o')) {
            base = c_.peek(1) == 'x' ? 16 : c_.peek(1) == 'b' ? 2 : 8;
            c_.pos += 2;
        }
        std::string literal;
        bool integral = true;
        // Collects the digits valid in base into literal, skipping '_' separators, so 1_000 gives
        // "1000"; it returns how many digits it took. For base 2 it accepts '0' and '1', for base
        // 8 '0' to '7'.
        const auto take_digits = [&] {
            std::size_t n = 0;
            while (true) {
                const char ch = c_.peek();
                const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                                              : (ch >= '0' && ch < static_cast<char>('0' + std::min(base, 10)));
                if (digit) {
                    literal += ch;
                    ++n;
                } else if (ch != '_') {
                    break;
                }
                ++c_.pos;
            }
            return n;
        };
        std::size_t digits = take_digits();
        if (base == 10) {
            // ".5" reads as 0.5: no integer digits are needed when a digit follows the dot.
            if (c_.peek() == '.' && std::isdigit(static_cast<unsigned char>(c_.peek(1)))) {
                ++c_.pos;
                literal += '.';
                integral = false;
                digits += take_digits();
            } else if (c_.peek() == '.' && digits > 0) {
                // The dot is not added to literal, so strtod reads "1" and gives 1.0.
                ++c_.pos;  // "1." is a float
                integral = false;
            }
            if (c_.peek() == 'e' || c_.peek() == 'E') {
                integral = false;
                literal += 'e';
                ++c_.pos;
                if (c_.peek() == '+' || c_.peek() == '-') literal += c_.text[c_.pos++];
                // An exponent needs at least one digit, so "1e" fails.
                if (take_digits() == 0) return std::nullopt;
            }
        }
        if (digits == 0) return std::nullopt;
        // Type suffixes such as 5u16 or 1.0f64.
        if (c_.peek() == 'i' || c_.peek() == 'u' || c_.peek() == 'f') {
            // The suffix is skipped without changing the value: 5u16 gives 5 and 1.0f64 gives 1.0.
            ++c_.pos;
            while (std::isdigit(static_cast<unsigned char>(c_.peek()))) ++c_.pos;
        }
        if (integral) {
            errno = 0;
            const unsigned long long v = std::strtoull(literal.c_str(), nullptr, base);
            // On ERANGE or a value above INT64_MAX a decimal literal is read again as a double,
            // while a prefixed one such as 0xffffffffffffffff fails.
            if (errno == 0 && v <= static_cast<unsigned long long>(INT64_MAX)) {
                const auto i = static_cast<std::int64_t>(v);
                return ConfigValue(negative ? -i : i);
            }
            if (base != 10) return std::nullopt;
        }
        const double d = std::strtod(literal.c_str(), nullptr);
        return ConfigValue(negative ? -d : d);
    }

    bool hex_digits(std::size_t max, std::uint32_t& out, bool braced) {
        out = 0;
        std::size_t n = 0;
        while (n < max && std::isxdigit(static_cast<unsigned char>(c_.peek()))) {
            const char h = c_.text[c_.pos++];
            out = out * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : std::tolower(h) - 'a' + 10);
            ++n;
        }
        return braced ? n > 0 : n == max;
    }

    bool escape(std::string& out) {
        if (c_.done()) return false;
        const char e = c_.text[c_.pos++];
        std::uint32_t cp = 0;
        switch (e) {
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case '0': out += '\0'; return true;
            case '\\': case '"': case '\'': out += e; return true;
            case '\n':  // line continuation skips the next line's indentation
                while (c_.peek() == ' ' || c_.peek() == '\t' || c_.peek() == '\n' || c_.peek() == '\r') ++c_.pos;
                return true;
            case 'x':
                // \x only encodes ASCII, so \x80 and above fail.
                return hex_digits(2, cp, false) && cp < 0x80 && append_utf8(out, cp);
            case 'u':
                if (c_.eat('{')) return hex_digits(6, cp, true) && c_.eat('}') && append_utf8(out, cp);
                return hex_digits(4, cp, false) && append_utf8(out, cp);
            // Any other escape, such as \q, fails the string.
            default: return false;
        }
    }

    std::optional<ConfigValue> quoted_string() {
        ++c_.pos;
        std::string out;
        while (true) {
            if (c_.done()) return std::nullopt;
            const char ch = c_.text[c_.pos++];
            // Raw line breaks are kept as they are, so a quoted string may span lines.
            if (ch == '"') return out;
            if (ch == '\\') {
                if (!escape(out)) return std::nullopt;
            } else {
                out += ch;
            }
        }
    }

    std::optional<ConfigValue> raw_string() {
        ++c_.pos;  // r
        std::size_t hashes = 0;
        while (c_.eat('#')) ++hashes;
        if (!c_.eat('"')) return std::nullopt;
        // In r#"say "hi""# the text ends at the first '"' followed by one '#', giving say "hi";
        // nothing inside is unescaped.
        const std::string close = "\"" + std::string(hashes, '#');
        const auto end = c_.text.find(close, c_.pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string out(c_.text.substr(c_.pos, end - c_.pos));
        c_.pos = end + close.size();
        return out;
    }

    std::optional<ConfigValue> character() {
        ++c_.pos;
        std::string out;
        if (c_.eat('\\')) {
            if (!escape(out)) return std::nullopt;
        } else {
            if (c_.done()) return std::nullopt;
            // one UTF-8 encoded character
            const auto lead = static_cast<unsigned char>(c_.text[c_.pos]);
            // The lead byte sets the length: below 0x80 one byte, from 0xe0 three, from 0xf0 four,
            // otherwise two, so 'é' takes two.
            const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            out = std::string(c_.text.substr(c_.pos, len));
            c_.pos += len;
        }
        // A character literal holds exactly one character, so 'ab' fails here; the result is a
        // text value.
        if (!c_.eat('\'')) return std::nullopt;
        return out;
    }

    TextCursor c_;
};

}  // namespace

std::optional<ConfigTable> parse_ron_config(std::string_view text) { return RonReader(text).read(); }

}  // namespace vondrik::server
