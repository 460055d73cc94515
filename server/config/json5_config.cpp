/*
 * Parses JSON5 text whose top level is an object into a ConfigTable. Json5Reader walks a
 * TextCursor through the text by recursive descent: read demands a leading '{', object fills the
 * table only at the top level, and value parses nested objects and arrays in full but returns
 * CompoundValue for them. Each routine returns false or nullopt at the first error, and the whole
 * parse then fails.
 */
#include "server/config/config_formats.hpp"
#include "server/config/text_cursor.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vondrik::server {

namespace {

class Json5Reader {
public:
    explicit Json5Reader(std::string_view text) : c_{text} {}

    std::optional<ConfigTable> read() {
        // A false result from skip_space is handled as a parse failure here and in every routine
        // below.
        if (!c_.skip_space(false) || c_.peek() != '{') return std::nullopt;
        ConfigTable table;
        if (!object(&table, 0) || !c_.skip_space(false) || !c_.done()) return std::nullopt;
        return table;
    }

private:
    // Parses an object; fills `table` with its members when given.
    bool object(ConfigTable* table, int depth) {
        // depth grows by one per nested object or array, and the kMaxDepth test stops recursion on
        // deeply nested input.
        if (depth > kMaxDepth || !c_.eat('{')) return false;
        while (true) {
            if (!c_.skip_space(false)) return false;
            // Tested both at the start and after each comma, so an empty object and a trailing
            // comma such as {a: 1,} are both accepted.
            if (c_.eat('}')) return true;
            std::string key;
            if (c_.peek() == '"' || c_.peek() == '\'') {
                if (!string(key)) return false;
            } else if (is_ident_start(c_.peek())) {
                while (is_ident_char(c_.peek())) key += c_.text[c_.pos++];
            } else {
                return false;
            }
            if (!c_.skip_space(false) || !c_.eat(':')) return false;
            auto v = value(depth);
            if (!v) return false;
            // A repeated key keeps its last value.
            if (table != nullptr) table->insert_or_assign(std::move(key), std::move(*v));
            if (!c_.skip_space(false)) return false;
            if (c_.eat(',')) continue;
            if (c_.eat('}')) return true;
            return false;
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth || !c_.eat('[')) return false;
        while (true) {
            if (!c_.skip_space(false)) return false;
            if (c_.eat(']')) return true;
            if (!value(depth)) return false;
            if (!c_.skip_space(false)) return false;
            if (c_.eat(',')) continue;
            if (c_.eat(']')) return true;
            return false;
        }
    }

    std::optional<ConfigValue> value(int depth) {
        if (!c_.skip_space(false)) return std::nullopt;
        const char ch = c_.peek();
        // Nested containers are parsed only to check them and to find where they end; their
        // contents are not kept.
        if (ch == '{') return object(nullptr, depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
        if (ch == '[') return array(depth + 1) ? std::optional<ConfigValue>(CompoundValue{}) : std::nullopt;
        if (ch == '"' || ch == '\'') {
            std::string s;
            if (!string(s)) return std::nullopt;
            return s;
        }
        if (c_.eat("true")) return ConfigValue(true);
        if (c_.eat("false")) return ConfigValue(false);
        if (c_.eat("null")) return ConfigValue(std::monostate{});
        return number();
    }

    std::optional<ConfigValue> number() {
        bool negative = false;
        if (c_.eat('-')) negative = true;
        else c_.eat('+');
        // The sign is read first, so -Infinity gives negative infinity; NaN ignores any sign.
        if (c_.eat("Infinity")) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (c_.eat("NaN")) return std::numeric_limits<double>::quiet_NaN();
        if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'X')) {
            c_.pos += 2;
            const std::size_t start = c_.pos;
            while (std::isxdigit(static_cast<unsigned char>(c_.peek()))) ++c_.pos;
            // At most 15 hex digits stay below 2^60, so the conversion to std::int64_t cannot
            // wrap; 0x10 gives 16.
            if (c_.pos == start || c_.pos - start > 15) return std::nullopt;
            const auto v = static_cast<std::int64_t>(std::strtoull(std::string(c_.text.substr(start, c_.pos - start)).c_str(), nullptr, 16));
            return ConfigValue(negative ? -v : v);
        }
        const std::size_t start = c_.pos;
        bool integral = true;
        std::size_t digits = 0;
        while (std::isdigit(static_cast<unsigned char>(c_.peek()))) ++c_.pos, ++digits;
        if (c_.eat('.')) {
            integral = false;
            while (std::isdigit(static_cast<unsigned char>(c_.peek()))) ++c_.pos, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (c_.peek() == 'e' || c_.peek() == 'E') {
            integral = false;
            ++c_.pos;
            if (c_.peek() == '+' || c_.peek() == '-') ++c_.pos;
            const std::size_t exp_start = c_.pos;
            while (std::isdigit(static_cast<unsigned char>(c_.peek()))) ++c_.pos;
            if (c_.pos == exp_start) return std::nullopt;
        }
        // The literal excludes the sign, which is applied after conversion.
        const std::string literal(c_.text.substr(start, c_.pos - start));
        if (integral) {
            errno = 0;
            const long long v = std::strtoll(literal.c_str(), nullptr, 10);
            // An integer too large for long long sets errno to ERANGE and falls through to be read
            // as a double.
            if (errno == 0) return ConfigValue(static_cast<std::int64_t>(negative ? -v : v));
        }
        const double d = std::strtod(literal.c_str(), nullptr);
        return ConfigValue(negative ? -d : d);
    }

    // Reads exactly count hex digits and fails on any other character.
    bool hex(std::size_t count, std::uint32_t& out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char h = c_.peek();
            if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
            out = out * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            ++c_.pos;
        }
        return true;
    }

    bool string(std::string& out) {
        const char quote = c_.text[c_.pos++];
        while (true) {
            if (c_.done()) return false;
            const char ch = c_.text[c_.pos++];
            if (ch == quote) return true;
            // A raw line break inside quotes fails the string; only an escaped one is allowed, as
            // a line continuation.
            if (ch == '\n' || ch == '\r') return false;
            if (ch != '\\') {
                out += ch;
                continue;
            }
            if (c_.done()) return false;
            const char e = c_.text[c_.pos++];
            std::uint32_t cp = 0;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case '0': out += '\0'; break;
                case '\n': break;  // line continuation
                // A backslash before CRLF drops both characters.
                case '\r': c_.eat('\n'); break;
                case 'x':
                    if (!hex(2, cp) || !append_utf8(out, cp)) return false;
                    break;
                case 'u': {
                    if (!hex(4, cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        std::uint32_t low = 0;
                        if (!c_.eat("\\u") || !hex(4, low) || low < 0xdc00 || low > 0xdfff) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    if (!append_utf8(out, cp)) return false;
                    break;
                }
                default:
                    // Digits 1 to 9 after a backslash are refused; \0 is handled above.
                    if (std::isdigit(static_cast<unsigned char>(e))) return false;
                    out += e;  // \" \' \\ \/ and any other character stand for themselves
            }
        }
    }

    TextCursor c_;
};

}  // namespace

std::optional<ConfigTable> parse_json5_config(std::string_view text) { return Json5Reader(text).read(); }

}  // namespace vondrik::server
