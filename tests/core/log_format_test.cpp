#include "core/log/format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <limits>

namespace vondrik::log {
namespace {

using namespace std::chrono;

// 2025-01-31T12:34:56.123456Z
const system_clock::time_point kTime = sys_days{year{2025} / 1 / 31} + hours(12) + minutes(34) + seconds(56) +
                                       microseconds(123456) + nanoseconds(789);

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
    EXPECT_EQ(format_timestamp(kTime), "2025-01-31T12:34:56.123456Z");
    EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(LogFormat, LevelsAreRightAlignedToFive) {
    struct Case { Level level; const char* text; };
    for (const auto& c : {Case{Level::Error, "ERROR"}, Case{Level::Warn, " WARN"}, Case{Level::Info, " INFO"},
                          Case{Level::Debug, "DEBUG"}, Case{Level::Trace, "TRACE"}}) {
        const Event ev{kTime, c.level, "t", "m", {}};
        EXPECT_EQ(format_line(ev, {}), std::string("2025-01-31T12:34:56.123456Z ") + c.text + " m\n");
    }
}

TEST(LogFormat, FileLineShowsTargetAndConsoleLineDoesNot) {
    const std::string ctx = "list_runs";
    const Event ev{kTime, Level::Error, "vondrik_server::error", "internal error",
                   {{"error", display("database error: disk I/O error")}, {"context", ctx}}};
    EXPECT_EQ(format_line(ev, {.colour = false, .show_target = true}),
              "2025-01-31T12:34:56.123456Z ERROR vondrik_server::error: internal error "
              "error=database error: disk I/O error context=\"list_runs\"\n");
    EXPECT_EQ(format_line(ev, {.colour = false, .show_target = false}),
              "2025-01-31T12:34:56.123456Z ERROR internal error "
              "error=database error: disk I/O error context=\"list_runs\"\n");
}

TEST(LogFormat, FieldValuesByKind) {
    struct Case { Field field; const char* text; };
    const std::string owned = "run_1";
    const Case cases[] = {
        {{"run_id", owned}, "run_id=\"run_1\""},
        {{"name", "a \"b\" \\c"}, "name=\"a \\\"b\\\" \\\\c\""},
        {{"addr", display("127.0.0.1:5120")}, "addr=127.0.0.1:5120"},
        {{"count", std::size_t{42}}, "count=42"},
        {{"after", -7}, "after=-7"},
        {{"crashed", std::uint64_t{18446744073709551615u}}, "crashed=18446744073709551615"},
        {{"value", 0.5}, "value=0.5"},
        {{"value", 3.0}, "value=3.0"},
        {{"value", std::numeric_limits<double>::quiet_NaN()}, "value=NaN"},
        {{"value", -std::numeric_limits<double>::infinity()}, "value=-inf"},
        {{"ok", true}, "ok=true"},
    };
    for (const auto& c : cases) {
        const Event ev{kTime, Level::Info, "t", "m", {c.field}};
        EXPECT_EQ(format_line(ev, {}), std::string("2025-01-31T12:34:56.123456Z  INFO m ") + c.text + "\n");
    }
}

TEST(LogFormat, ControlCharactersInValuesCannotForgeLinesOrDriveTheTerminal) {
    struct Case { std::string in; const char* quoted; const char* bare; };
    const Case cases[] = {
        {"a\nb", "\"a\\nb\"", "a\\nb"},
        {std::string("x\r\t\0y", 5), "\"x\\r\\t\\0y\"", "x\\r\\t\\0y"},
        {"\x1b[31mred", "\"\\u{1b}[31mred\"", "\\u{1b}[31mred"},
        {"del\x7f", "\"del\\u{7f}\"", "del\\u{7f}"},
        {"c1\xc2\x9b", "\"c1\\u{9b}\"", "c1\\u{9b}"},  // C1 control-sequence introducer
        {"bad\xff", "\"bad\\xff\"", "bad\\xff"},       // not UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        std::string quoted, bare;
        append_quoted(quoted, c.in);
        append_escaped(bare, c.in);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_EQ(bare, c.bare);
    }
    const Event ev{kTime, Level::Warn, "t", "login failed\nFAKE", {{"user", "eve\n2025 ERROR x"}}};
    const std::string line = format_line(ev, {});
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// Texts a client sends are cut at a bound the logger holds, between characters or escapes, and
// say how long they were; a value within the bound is written whole.
TEST(LogFormat, LongValuesAreCutWithTheirLength) {
    const std::string exact(kMaxValueBytes, 'a');
    const std::string huge(1 << 20, 'n');
    // 2-byte characters from an odd start: the bound falls inside one, which is left out whole.
    const std::string wide = "x" + [] { std::string s; for (int i = 0; i < 400; ++i) s += "\xc3\xa9"; return s; }();
    const std::string controls(300, '\x01');  // each escaped to \u{1}, five bytes
    struct Case { std::string in; std::size_t kept_bytes; std::string_view tail; };
    const Case cases[] = {
        {exact, kMaxValueBytes, ""},
        {exact + "b", kMaxValueBytes, "\xe2\x80\xa6(513 bytes)"},
        {huge, kMaxValueBytes, "\xe2\x80\xa6(1048576 bytes)"},
        {wide, kMaxValueBytes - 1, "\xe2\x80\xa6(801 bytes)"},
        {std::string(kMaxValueBytes - 1, 'a') + "\xc3\xa9", kMaxValueBytes - 1, "\xe2\x80\xa6(513 bytes)"},
        {controls, kMaxValueBytes / 5 * 5, "\xe2\x80\xa6(300 bytes)"},
    };
    for (const auto& c : cases) {
        std::string bare, quoted;
        append_escaped(bare, c.in);
        append_quoted(quoted, c.in);
        ASSERT_EQ(bare.size(), c.kept_bytes + c.tail.size()) << c.in.size();
        EXPECT_TRUE(bare.ends_with(c.tail));
        EXPECT_EQ(quoted, "\"" + bare + "\"");
    }
    // The message and a span's values are held to the same bound.
    const Span span("request", {{"uri", display("/" + huge)}});
    const Event ev{kTime, Level::Warn, "t", huge, {{"user", huge}}, &span};
    const std::string line = format_line(ev, {});
    EXPECT_LT(line.size(), 4 * (kMaxValueBytes + 32));
    EXPECT_NE(line.find("uri=/nnn"), std::string::npos);
    EXPECT_NE(line.find("n\xe2\x80\xa6(1048577 bytes)}: "), std::string::npos) << line.substr(0, 1200);
    EXPECT_NE(line.find("user=\"nnn"), std::string::npos);
    EXPECT_TRUE(line.ends_with("n\xe2\x80\xa6(1048576 bytes)\"\n"));
}

// Many fields each within their bound still make no line longer than the line bound, in either
// style, and what is cut stays UTF-8.
TEST(LogFormat, LinesAreCutAtTheirBound) {
    std::string value;
    while (value.size() + 3 <= kMaxValueBytes) value += "\xe2\x82\xac";  // three bytes each
    const Field f{"f", value};
    const Event ev{kTime, Level::Info, "vondrik_server::routes", "many", {f, f, f, f, f, f, f, f, f, f, f, f}};
    const std::size_t whole = format_line(Event{kTime, Level::Info, "t", "m", {f}}, {}).size();
    ASSERT_LT(whole, kMaxLineBytes);  // one such field is not cut
    for (const LineStyle style : {LineStyle{}, LineStyle{.colour = true, .show_target = true}}) {
        const std::string line = format_line(ev, style);
        EXPECT_LE(line.size(), kMaxLineBytes);
        // Cut where a field ends: at most one field (and the mark) short of the bound.
        EXPECT_GT(line.size(), kMaxLineBytes - kMaxValueBytes - 64);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_NE(line.find("\xe2\x80\xa6("), std::string::npos);
        EXPECT_TRUE(line.ends_with(" bytes)\n"));
        // The last whole field's closing quote, then (coloured) a reset, a blank and the mark.
        const std::size_t mark = line.rfind("\xe2\x80\xa6(");
        EXPECT_EQ(line.substr(mark - 1, 1), " ");
        const std::size_t before = style.colour ? mark - 5 : mark - 1;
        if (style.colour) {
            EXPECT_EQ(line.substr(before, 4), "\x1b[0m");
        }
        EXPECT_EQ(line.substr(before - 1, 1), "\"") << line.substr(mark - 8);
    }
}

// A line cut at its bound stays one well-formed line whatever its fields hold (escapes, quotes,
// backslashes, colour codes, characters of several bytes): it is cut where a field ends, so
// what stands before the mark is exactly the line of its first fields, every quote closed and
// every escape whole, in either style.
TEST(LogFormat, ALineIsCutWhereAFieldEnds) {
    const std::string controls(120, '\x1b');         // each \u{1b}, six bytes
    const std::string quotes(300, '"');               // each \", two bytes
    const std::string backslashes(300, '\\');
    const std::string colours = [] { std::string s; for (int i = 0; i < 60; ++i) s += "\x1b[31mred"; return s; }();
    const std::string mixed = [] { std::string s; for (int i = 0; i < 80; ++i) s += "\x01\"\xc3\xa9\\"; return s; }();
    struct Case {
        std::string_view name;
        std::string value;
        bool display;  // a bare value rather than a quoted text
    };
    const Case cases[] = {
        {"control bytes", controls, false},
        {"control bytes, bare", controls, true},
        {"quotes", quotes, false},
        {"backslashes", backslashes, false},
        {"colour codes", colours, false},
        {"colour codes, bare", colours, true},
        {"mixed", mixed, false},
    };
    for (const Case& c : cases) {
        for (const LineStyle style : {LineStyle{}, LineStyle{.colour = true, .show_target = true}}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, style.colour ? ", coloured" : ""));
            const auto field = [&](std::string_view name) {
                return c.display ? Field{name, display(c.value)} : Field{name, std::string_view(c.value)};
            };
            const Field f[9] = {field("f0"), field("f1"), field("f2"), field("f3"), field("f4"),
                                field("f5"), field("f6"), field("f7"), field("f8")};
            // Fields are a braced list: the line of the first `count` of them.
            const auto line_of = [&](std::size_t count) {
                const auto with = [&](Fields some) {
                    return format_line(Event{kTime, Level::Warn, "vondrik_server::routes", "many", some}, style);
                };
                switch (count) {
                    case 0: return with({});
                    case 1: return with({f[0]});
                    case 2: return with({f[0], f[1]});
                    case 3: return with({f[0], f[1], f[2]});
                    case 4: return with({f[0], f[1], f[2], f[3]});
                    case 5: return with({f[0], f[1], f[2], f[3], f[4]});
                    case 6: return with({f[0], f[1], f[2], f[3], f[4], f[5]});
                    case 7: return with({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
                    case 8: return with({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
                    default: return with({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
                }
            };
            const std::size_t all = std::size(f);
            const std::string line = line_of(all);
            ASSERT_LE(line.size(), kMaxLineBytes);
            EXPECT_EQ(line.find('\n'), line.size() - 1);
            const std::size_t mark = line.rfind(" \xe2\x80\xa6(");
            ASSERT_NE(mark, std::string::npos) << line;
            std::string kept = line.substr(0, mark);
            if (style.colour) {
                ASSERT_TRUE(kept.ends_with("\x1b[0m"));
                kept.resize(kept.size() - 4);
            }
            bool whole_fields = false;
            for (std::size_t count = 0; count < all && !whole_fields; ++count) {
                const std::string shorter = line_of(count);
                whole_fields = shorter.substr(0, shorter.size() - 1) == kept;
            }
            EXPECT_TRUE(whole_fields) << line.substr(mark > 80 ? mark - 80 : 0);
            EXPECT_TRUE(line.ends_with(" bytes)\n"));
        }
    }
}

TEST(LogFormat, SpanComesBeforeTargetAndMessage) {
    const Span span("request", {{"method", display("GET")}, {"uri", display("/api/v1/runs?limit=5")},
                                {"version", display("HTTP/1.1")}});
    const Event ev{kTime, Level::Info, "vondrik_server::routes", "finished processing request",
                   {{"latency", display("3 ms")}, {"status", 200}}, &span};
    EXPECT_EQ(format_line(ev, {.colour = false, .show_target = true}),
              "2025-01-31T12:34:56.123456Z  INFO request{method=GET uri=/api/v1/runs?limit=5 version=HTTP/1.1}: "
              "vondrik_server::routes: finished processing request latency=3 ms status=200\n");
    const Span bare("work");
    const Event ev2{kTime, Level::Info, "t", "m", {}, &bare};
    EXPECT_EQ(format_line(ev2, {}), "2025-01-31T12:34:56.123456Z  INFO work: m\n");
}

TEST(LogFormat, ColourOnlyWhenAsked) {
    const Event ev{kTime, Level::Error, "t", "boom", {{"n", 1}}};
    const std::string plain = format_line(ev, {.colour = false});
    const std::string coloured = format_line(ev, {.colour = true});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[31m"), std::string::npos);  // ERROR in red
    // Stripping the escape sequences gives the plain line back.
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace vondrik::log
