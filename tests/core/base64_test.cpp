/*
 * Tests the strict Base64 decoder: it must decode canonical padded text, round-trip whatever
 * OpenSSL's encoder produces, and reject every non-canonical spelling with the expected error
 * kind. Its error diagnostic must also name the offending position and byte.
 */
#include "core/util/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace vondrik {
namespace {

using namespace std::string_view_literals;

// Expects the decode to succeed. On failure it returns an empty string, so the caller's comparison
// reports the input as well.
std::string decoded_text(std::string_view b64) {
    auto bytes = decode_base64_strict(b64);
    EXPECT_TRUE(bytes.has_value()) << b64;
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, DecodesCanonicalTexts) {
    EXPECT_EQ(decoded_text(""), "");
    EXPECT_EQ(decoded_text("aGk="), "hi");
    EXPECT_EQ(decoded_text("aA=="), "h");
    EXPECT_EQ(decoded_text("aGV5"), "hey");
    EXPECT_EQ(decoded_text("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(decoded_text("AAAA"), std::string(3, '\0'));
}

TEST(Base64, RoundTripsWhatOpenSslEncodes) {
    // A fixed seed makes the random inputs the same on every run.
    std::mt19937 gen(7);
    // Lengths 0 to 79 cover every remainder modulo 3, so each padding case, including none, is
    // checked many times.
    for (std::size_t len = 0; len < 80; ++len) {
        std::vector<unsigned char> raw(len);
        for (auto& b : raw) b = static_cast<unsigned char>(gen());
        // EVP_EncodeBlock writes four characters per started group of three bytes, plus a
        // terminating NUL. For example, len 4 gives 4 * 2 + 1 = 9. The returned length excludes
        // the NUL, so the resize drops it.
        std::string enc(4 * ((len + 2) / 3) + 1, '\0');
        enc.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()), raw.data(),
                                                            static_cast<int>(len))));
        auto back = decode_base64_strict(enc);
        ASSERT_TRUE(back.has_value()) << enc;
        EXPECT_EQ(*back, std::vector<std::uint8_t>(raw.begin(), raw.end()));
    }
}

TEST(Base64, RefusesEveryNonCanonicalSpelling) {
    using K = Base64Error::Kind;
    struct Case {
        std::string_view text;
        K kind;
    };
    // Each spelling is paired with the error kind that must win. A wrong length is reported before
    // a bad byte or bad padding.
    const Case cases[] = {
        {"aGk", K::InvalidLength},            // padding missing
        {"aA", K::InvalidLength},
        {"a", K::InvalidLength},
        {"aGk==", K::InvalidLength},          // one "=" too many
        {"aGk=====", K::InvalidPadding},
        {"aGl=", K::InvalidLastSymbol},       // unused bits set
        {"aB==", K::InvalidLastSymbol},
        {"A===", K::InvalidPadding},
        {"====", K::InvalidPadding},
        {"aGVs bG8=", K::InvalidByte},        // whitespace
        {"aGVs\nbG8=", K::InvalidByte},
        {"aGk=\n", K::InvalidByte},
        {"-_-_", K::InvalidByte},             // URL-safe alphabet
        {"aG=k", K::InvalidByte},             // padding inside
        {"aGk=aGk=", K::InvalidByte},
        {"aGV5\xc3\xa9", K::InvalidByte},
        {"\0AAA"sv, K::InvalidByte},
    };
    for (const auto& c : cases) {
        auto r = decode_base64_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text << " " << r.error().diagnostic();
    }
}

TEST(Base64, DiagnosticNamesTheOffendingByte) {
    auto r = decode_base64_strict("aGVs bG8=");
    ASSERT_FALSE(r.has_value());
    // The diagnostic carries the offset of the first rejected byte and that byte's value.
    EXPECT_EQ(r.error().diagnostic(), "InvalidByte(4, 32)");
    EXPECT_EQ(decode_base64_strict("aGl=").error().diagnostic(), "InvalidLastSymbol(2, 108)");
    EXPECT_EQ(decode_base64_strict("aGk").error().diagnostic(), "InvalidLength");
}

}  // namespace
}  // namespace vondrik
