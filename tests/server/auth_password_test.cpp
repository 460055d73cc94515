/*
 * Pins down the stored password format, token generation and bearer header parsing. A hash is the
 * text pbkdf2-sha256$iterations$salt$key, with salt and key in lower-case hex. It is verified by
 * recomputing the key, and an unsalted 64-hex legacy form is still accepted. Any stored text that
 * is malformed in any field matches no password. Tokens carry a fixed prefix, and the bearer
 * parser accepts only an exact, untrimmed prefix followed by printable ASCII.
 */
#include "server/auth/bearer.hpp"
#include "server/auth/password.hpp"
#include "server/auth/token.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vondrik {
namespace {

// Salt and key are 32 and 64 hex digits, so 16 and 32 bytes; two hashes of the same password
// differ only by their drawn salt. The empty password hashes and verifies like any other.
TEST(AuthPassword, HashIsSaltedSelfDescribingPbkdf2) {
    const std::string a = hash_password("secret", 1000);
    const std::string b = hash_password("secret", 1000);
    EXPECT_TRUE(std::regex_match(a, std::regex("pbkdf2-sha256\\$1000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b) << "each hash draws its own salt";
    EXPECT_TRUE(verify_password("secret", a));
    EXPECT_TRUE(verify_password("secret", b));
    EXPECT_FALSE(verify_password("Secret", a));
    EXPECT_FALSE(verify_password("", a));
    EXPECT_TRUE(verify_password("", hash_password("", 1000)));
}

TEST(AuthPassword, DefaultCostIsSixHundredThousandIterations) {
    EXPECT_TRUE(hash_password("x").starts_with("pbkdf2-sha256$600000$"));
}

// The salt field holds the salt's bytes in hex, which lets a published vector be stored and
// checked as is.
TEST(AuthPassword, KnownPbkdf2VectorVerifies) {
    // The published PBKDF2-HMAC-SHA256 vector for "password", salt "salt", one iteration.
    const std::string stored =
        "pbkdf2-sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
    EXPECT_TRUE(verify_password("password", stored));
    EXPECT_FALSE(verify_password("passwore", stored));
}

// Legacy texts are plain 64-hex digests without a prefix or salt.
TEST(AuthPassword, LegacySha256StillVerifies) {
    const std::string legacy = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";  // "secret"
    EXPECT_EQ(legacy_password_hash("secret"), legacy);
    EXPECT_TRUE(verify_password("secret", legacy));
    EXPECT_FALSE(verify_password("secreT", legacy));
    // Stored texts compare exactly: upper-case hex never matches.
    std::string upper = legacy;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_password("secret", upper));
}

// Covers missing fields, zero, non-numeric and overflowing iteration counts, odd-length hex,
// another algorithm name, an extra field, a shortened key and a shortened legacy digest.
TEST(AuthPassword, MalformedStoredTextsMatchNothing) {
    const std::string good = hash_password("pw", 10);
    for (const std::string& stored : {
             std::string(""),
             std::string("pw"),
             std::string("pbkdf2-sha256$10$"),
             std::string("pbkdf2-sha256$0$00$00"),
             std::string("pbkdf2-sha256$x$00$00"),
             std::string("pbkdf2-sha256$99999999999$00$00"),
             std::string("pbkdf2-sha256$10$0$00"),
             std::string("pbkdf2-sha512") + good.substr(13),
             good + "$",
             good.substr(0, good.size() - 1),
             legacy_password_hash("pw").substr(1),
         }) {
        EXPECT_FALSE(verify_password("pw", stored)) << stored;
    }
}

// At most 3 prefix characters plus 32 hex digits, which gives the 35 limit. All 200 draws must
// differ.
TEST(AuthToken, PrefixThenTwoUnpaddedHexNumbers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = generate_token();
        EXPECT_TRUE(std::regex_match(token, std::regex("vk_[0-9a-f]{2,32}"))) << token;
        EXPECT_LE(token.size(), 35u);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Returns the text after an exact "Bearer " prefix, untrimmed, and empty for a missing header,
// another case or spacing of the scheme, a leading blank, or a byte outside printable ASCII, with
// tab the only control byte allowed.
TEST(AuthBearer, PrefixMatchedExactly) {
    struct Case {
        AuthorizationHeader header;
        std::string_view token;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"Bearer abc", "abc"},
        {"Bearer ", ""},
        {"Bearer  abc ", " abc "},  // untrimmed
        {"Bearer a\tb", "a\tb"},
        {"bearer abc", ""},
        {"BEARER abc", ""},
        {"Bearerabc", ""},
        {"Bearer", ""},
        {"Basic abc", ""},
        {" Bearer abc", ""},
        {"Bearer ab\xc3\xa9", ""},  // non-ASCII byte
        {"Bearer a\x01", ""},
        {"Bearer a\x7f", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bearer_token(c.header), c.token) << c.header.value().value_or("<none>");
    }
}

}  // namespace
}  // namespace vondrik
