/*
 * Tests small helpers one by one: hex formatting, text made on first use and shared, random draws,
 * the clock and debug quoting. The OnceText case runs eight threads to check that every reader
 * gets the same stored string.
 */
#include "core/util/clock.hpp"
#include "core/util/debug_quote.hpp"
#include "core/util/hex.hpp"
#include "core/util/once_text.hpp"
#include "core/util/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

TEST(Hex, LowerCaseWithoutLeadingZeros) {
    struct Case { std::uint64_t value; const char* text; };
    for (const auto& c : {Case{0, "0"}, Case{1, "1"}, Case{0xab, "ab"}, Case{0x0f00, "f00"},
                          Case{UINT64_MAX, "ffffffffffffffff"}}) {
        EXPECT_EQ(to_hex(c.value), c.text);
    }
    // The 128-bit value 2^64 needs seventeen digits, one more than UINT64_MAX's sixteen.
    EXPECT_EQ(to_hex(static_cast<unsigned __int128>(1) << 64), "10000000000000000");
}

TEST(OnceText, MadeOnceSharedByReadersAndNotCopied) {
    OnceText text;
    std::atomic<int> made{0};
    const auto make = [&] {
        ++made;
        return std::string("frame");
    };
    std::vector<const std::string*> seen(8);
    {
        std::vector<std::thread> readers;
        // Each thread keeps the address it got; the test allows `make` to run more than once, yet
        // every reader must see one string.
        for (auto& s : seen) readers.emplace_back([&] { s = &text.get(make); });
        for (auto& r : readers) r.join();
    }
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*seen[0], "frame");
    const int after_readers = made.load();
    EXPECT_GE(after_readers, 1);
    // Once the text exists, a further get returns it without calling `make` again.
    EXPECT_EQ(&text.get(make), seen[0]);
    EXPECT_EQ(made.load(), after_readers);

    // A copy sits beside another value: it makes its own text.
    OnceText copy = text;
    EXPECT_EQ(copy.get([] { return std::string("other"); }), "other");
    copy = text;
    EXPECT_EQ(copy.get([] { return std::string("third"); }), "third");
}

TEST(Random, DrawsDistinctValues) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(secure_random_u64());
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Clock, NowIsCurrentEpochSeconds) {
    const double t = now_ts();
    // Bounds in seconds, so a millisecond count would fail.
    EXPECT_GT(t, 1.7e9);
    EXPECT_LT(t, 4.0e9);
}

}  // namespace
}  // namespace vondrik

namespace vondrik {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    struct Case { const char* text; const char* quoted; };
    for (const auto& c : {Case{"plain", "\"plain\""}, Case{"a\"b\\c", R"("a\"b\\c")"},
                          Case{"\n\t\r", R"("\n\t\r")"}, Case{"\x01\x7f", R"("\u{1}\u{7f}")"},
                          Case{"\xc2\x85 é", "\"\\u{85} é\""}}) {
        EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
    }
    // The string_view's explicit length keeps the embedded NUL, which is quoted as \0.
    EXPECT_EQ(debug_quoted(std::string_view("a\0b", 3)), R"("a\0b")");
}

}  // namespace
}  // namespace vondrik
