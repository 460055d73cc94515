/*
 * Tests decode_envelope_batch, which reads a MessagePack list of envelopes into an EnvelopeBatch
 * while tallying memory, and count_envelope_batch, which measures the same bytes without building
 * anything. Inputs are assembled byte by byte with the small mp writer, so each case controls the
 * exact markers and widths. The cases cover the accepted envelope shapes: six-member arrays, and
 * maps keyed by name or by unsigned position. They also cover how payload values become JSON, and
 * the exact error kind and message for truncation, wrong types, bad UTF-8, lengths and keys.
 * Finally they check the nesting and memory limits, and that the counting pass matches the
 * decoder's own tally and what it allocates.
 */
#include "core/ingest/envelope_decoder.hpp"

#include "core/ingest/batch_memory.hpp"
#include "tests/core/allocation_tally.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

namespace vondrik {
namespace {

// Decodes with a fresh memory counter that is then discarded, for tests that only check the
// result.
std::expected<EnvelopeBatch, DecodeError> decode(std::string_view bytes) {
    std::size_t memory = 0;
    return decode_envelope_batch(bytes, memory);
}

// A tiny MessagePack writer for building inputs byte by byte.
namespace mp {

// Writes the low width bytes of v, most significant first, as MessagePack stores lengths and
// numbers; any higher bytes are dropped.
std::string be(std::uint64_t v, int width) {
    std::string out;
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return out;
}
std::string byte(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }
// Turns hex digit pairs into bytes and skips spaces. Letters may be either case, and no other
// character is checked.
std::string hex(std::string_view h) {
    std::string out;
    int nibbles = 0;
    unsigned acc = 0;
    for (char c : h) {
        if (c == ' ') continue;
        acc = acc * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(acc));
            nibbles = 0;
            acc = 0;
        }
    }
    return out;
}
std::string str(std::string_view s) {
    // Uses the one-byte fixstr header below 32 bytes and str8 with a one-byte length above that,
    // so strings built here stay under 256 bytes.
    std::string out = s.size() < 32 ? byte(static_cast<std::uint8_t>(0xA0 | s.size())) : byte(0xD9) + be(s.size(), 1);
    return out + std::string(s);
}
std::string bin(std::string_view s) { return byte(0xC4) + be(s.size(), 1) + std::string(s); }
// Below 16 elements the count sits in the marker byte; otherwise a 16-bit count follows the
// marker.
std::string arr(std::size_t n) { return n < 16 ? byte(static_cast<std::uint8_t>(0x90 | n)) : byte(0xDC) + be(n, 2); }
std::string map(std::size_t n) { return n < 16 ? byte(static_cast<std::uint8_t>(0x80 | n)) : byte(0xDE) + be(n, 2); }
// Picks the smallest unsigned encoding, so 100 takes one byte, 200 takes two and 70000 takes five.
std::string uint(std::uint64_t v) {
    if (v < 128) return byte(static_cast<std::uint8_t>(v));
    if (v < 256) return byte(0xCC) + be(v, 1);
    if (v < 65536) return byte(0xCD) + be(v, 2);
    if (v < (1ULL << 32)) return byte(0xCE) + be(v, 4);
    return byte(0xCF) + be(v, 8);
}
// These always use the signed 8- and 64-bit forms, even for values that an unsigned or fixint form
// could hold, so tests can see whether the decoder treats a value by its marker.
std::string i8(std::int8_t v) { return byte(0xD0) + be(static_cast<std::uint8_t>(v), 1); }
std::string i64(std::int64_t v) { return byte(0xD3) + be(static_cast<std::uint64_t>(v), 8); }
// The float's bit pattern is written big-endian, so NaN and infinities are encoded exactly.
std::string f64(double v) { return byte(0xCB) + be(std::bit_cast<std::uint64_t>(v), 8); }
std::string f32(float v) { return byte(0xCA) + be(std::bit_cast<std::uint32_t>(v), 4); }
const std::string nil = byte(0xC0);

}  // namespace mp

// The payload {loss: 0.5}, shared by the envelope builders and expected_env.
std::string metric_payload() { return mp::map(1) + mp::str("loss") + mp::f64(0.5); }

// An envelope in array form with the given encoded members.
std::string env_array(const std::string& kind, const std::string& run_id, const std::string& step,
                      const std::string& wall_time, const std::string& context, const std::string& payload) {
    // Members go in the order kind, run_id, step, wall_time, context, payload; this order gives
    // the positions 0 to 5 used as map-form keys.
    return mp::arr(6) + kind + run_id + step + wall_time + context + payload;
}
std::string good_array_env(const std::string& payload = metric_payload()) {
    return env_array(mp::str("metric"), mp::str("r1"), mp::uint(7), mp::f64(1.5), mp::str("ctx"), payload);
}
// Wraps one payload member into an otherwise valid envelope, so a case varies only that value and
// its name.
std::string env_with_payload_value(const std::string& value, std::string_view name = "v") {
    return good_array_env(mp::map(1) + mp::str(name) + value);
}

Envelope expected_env() {
    return Envelope{"metric", "r1", 7, 1.5, "ctx", {{"loss", JsonValue(0.5)}}};
}

// The streamed message is evaluated only when the expectation fails, so error() is never called on
// a success. On failure an empty batch is returned so the test can go on.
EnvelopeBatch decode_ok(const std::string& bytes) {
    auto result = decode(bytes);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(EnvelopeBatch{});
}

TEST(EnvelopeDecoder, AcceptsEveryEnvelopeEncoding) {
    const std::string kind = mp::str("metric"), run = mp::str("r1"), step = mp::uint(7), wall = mp::f64(1.5),
                      ctx = mp::str("ctx"), payload = metric_payload();
    struct Case {
        const char* name;
        std::string envelope;
    };
    // Every form must decode to expected_env. Map keys may be names as str or bin, or positions 0
    // to 5 in any order and any unsigned width. The last case pads the six known members with six
    // unknown ones, KIND among them, whose keys and values of many types are skipped.
    const std::vector<Case> cases = {
        {"array form", good_array_env()},
        {"map with names", mp::map(6) + mp::str("kind") + kind + mp::str("run_id") + run + mp::str("step") + step +
                               mp::str("wall_time") + wall + mp::str("context") + ctx + mp::str("payload") + payload},
        {"map with positions, any order",
         mp::map(6) + mp::uint(5) + payload + mp::uint(3) + wall + mp::uint(0) + kind + mp::uint(4) + ctx +
             mp::uint(2) + step + mp::uint(1) + run},
        {"map with wide unsigned positions",
         mp::map(6) + mp::hex("cc 00") + kind + mp::hex("cd 00 01") + run + mp::hex("ce 00 00 00 02") + step +
             mp::hex("cf 00 00 00 00 00 00 00 03") + wall + mp::uint(4) + ctx + mp::uint(5) + payload},
        {"map with bin names", mp::map(6) + mp::bin("kind") + kind + mp::bin("run_id") + run + mp::bin("step") + step +
                                   mp::bin("wall_time") + wall + mp::bin("context") + ctx + mp::bin("payload") + payload},
        {"texts as bin", env_array(mp::bin("metric"), mp::bin("r1"), step, wall, mp::bin("ctx"), payload)},
        {"wide step and context str8",
         env_array(kind, run, mp::i64(7), wall, mp::byte(0xD9) + mp::be(3, 1) + "ctx", payload)},
        {"float 32 wall time", env_array(kind, run, step, mp::f32(1.5f), ctx, payload)},
        {"unknown members skipped",
         mp::map(12) + mp::str("tags") + mp::arr(2) + mp::map(1) + mp::str("a") + mp::hex("d4 01 02") + mp::nil +
             mp::uint(6) + mp::str("x") + mp::uint(1ULL << 40) + mp::hex("c7 02 05 aa bb") + mp::str("KIND") +
             mp::f64(3) + mp::hex("a2 ff fe") + mp::hex("a1 c3") + mp::bin("\xff") + mp::bin("") + mp::uint(0) + kind +
             mp::uint(1) + run + mp::uint(2) + step + mp::uint(3) + wall + mp::uint(4) + ctx + mp::uint(5) + payload},
    };
    for (const auto& c : cases) {
        const auto batch = decode_ok(mp::arr(1) + c.envelope);
        ASSERT_EQ(batch.size(), 1u) << c.name;
        EXPECT_EQ(batch[0], expected_env()) << c.name;
    }
}

TEST(EnvelopeDecoder, BatchShapes) {
    // An empty bin is accepted where the batch list is expected, just like an empty array in its
    // fixed or 16-bit form.
    EXPECT_TRUE(decode_ok(mp::hex("90")).empty());
    EXPECT_TRUE(decode_ok(mp::hex("c4 00")).empty());  // an empty bin reads as an empty list
    EXPECT_TRUE(decode_ok(mp::hex("dc 00 00")).empty());
    // Bytes after the batch are ignored, even garbage.
    const auto batch = decode_ok(mp::arr(2) + good_array_env() + good_array_env() + mp::hex("c1 ff 00"));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1], expected_env());
}

TEST(EnvelopeDecoder, StepAndWallTimeEncodings) {
    struct Case {
        std::string step, wall;
        std::int64_t want_step;
        double want_wall;
    };
    // A negative fixint step reads as -1, integer wall times become doubles (2^40 =
    // 1099511627776), and a float32 wall time is widened exactly rather than rounded to its
    // decimal.
    const std::vector<Case> cases = {
        {mp::hex("ff"), mp::uint(5), -1, 5.0},
        {mp::i8(-128), mp::i8(-3), -128, -3.0},
        {mp::uint(9223372036854775807ULL), mp::uint(1ULL << 40), std::numeric_limits<std::int64_t>::max(), 1099511627776.0},
        {mp::i64(std::numeric_limits<std::int64_t>::min()), mp::f64(1e-3), std::numeric_limits<std::int64_t>::min(), 1e-3},
        {mp::hex("d1 ff 00"), mp::f32(0.1f), -256, static_cast<double>(0.1f)},
    };
    for (const auto& c : cases) {
        const auto batch = decode_ok(
            mp::arr(1) + env_array(mp::str("metric"), mp::str("r"), c.step, c.wall, mp::str(""), mp::map(0)));
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].step, c.want_step);
        EXPECT_EQ(batch[0].wall_time, c.want_wall);
    }
}

// Numbers are kept as the writer reads them, and the histogram lists as lists of their numbers;
// every other value is checked but kept as null, in those lists too.
TEST(EnvelopeDecoder, PayloadValuesBecomeJson) {
    using V = JsonValue::value_t;
    struct Case {
        const char* name;
        std::string value;
        JsonValue want;
        V want_type;
        std::string_view key = "v";
    };
    // Builds [1, {b: nil, a: NaN}, []]: a map holding a NaN, and an empty list beside a number.
    const std::string nested = mp::arr(3) + mp::uint(1) + mp::map(2) + mp::str("b") + mp::nil + mp::str("a") +
                               mp::f64(NAN) + mp::arr(0);
    // A non-negative int8 is stored unsigned and a negative number signed, while NaN and
    // infinities become null. Under bucket_counts the nested list keeps its length, with the map
    // and the empty list turned to null; under any other name the whole value is null.
    const std::vector<Case> cases = {
        {"nil", mp::nil, nullptr, V::null},
        {"true", mp::hex("c3"), nullptr, V::null},
        {"fixint", mp::uint(3), JsonValue(std::uint64_t{3}), V::number_unsigned},
        {"uint64 max", mp::uint(std::numeric_limits<std::uint64_t>::max()),
         JsonValue(std::numeric_limits<std::uint64_t>::max()), V::number_unsigned},
        {"int8 non-negative stays unsigned", mp::i8(5), JsonValue(std::uint64_t{5}), V::number_unsigned},
        {"negative fixint", mp::hex("fe"), JsonValue(std::int64_t{-2}), V::number_integer},
        {"int64 min", mp::i64(std::numeric_limits<std::int64_t>::min()),
         JsonValue(std::numeric_limits<std::int64_t>::min()), V::number_integer},
        {"float 64", mp::f64(1.0), 1.0, V::number_float},
        {"float 32", mp::f32(1.1f), static_cast<double>(1.1f), V::number_float},
        {"NaN", mp::f64(std::nan("")), nullptr, V::null},
        {"infinity", mp::f64(HUGE_VAL), nullptr, V::null},
        {"float 32 minus infinity", mp::f32(-HUGE_VALF), nullptr, V::null},
        {"str", mp::str("1.0"), nullptr, V::null},
        {"nested", nested, nullptr, V::null},
        {"object", mp::map(2) + mp::str("k") + mp::uint(1) + mp::str("k") + mp::uint(2), nullptr, V::null},
        {"a list under another name", mp::arr(2) + mp::uint(1) + mp::uint(2), nullptr, V::null},
        {"bucket limits", mp::arr(3) + mp::f64(0.5) + mp::hex("fe") + mp::uint(7), JsonValue::parse("[0.5, -2, 7]"),
         V::array, "bucket_limits"},
        {"bucket counts with other values", nested, JsonValue::parse("[1, null, null]"), V::array, "bucket_counts"},
        {"bucket counts not a list", mp::str("1"), nullptr, V::null, "bucket_counts"},
        {"a number under a list's name", mp::uint(4), JsonValue(std::uint64_t{4}), V::number_unsigned, "bucket_limits"},
    };
    for (const auto& c : cases) {
        const auto batch = decode_ok(mp::arr(1) + env_with_payload_value(c.value, c.key));
        ASSERT_EQ(batch.size(), 1u) << c.name;
        // at() throws if the member is missing, so every value, null included, must be stored
        // under its name.
        const auto& v = batch[0].payload.at(std::string(c.key));
        EXPECT_EQ(v, c.want) << c.name;
        EXPECT_EQ(v.type(), c.want_type) << c.name;
    }
}

TEST(EnvelopeDecoder, PayloadDuplicateKeyKeepsLaterValue) {
    // A bin key is read as text like a str key, and a's later value 3 replaces its first value 1.
    const auto batch = decode_ok(mp::arr(1) + good_array_env(mp::map(3) + mp::str("a") + mp::uint(1) + mp::bin("b") +
                                                             mp::uint(2) + mp::str("a") + mp::uint(3)));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].payload, (EnvelopePayload{{"a", JsonValue(std::uint64_t{3})}, {"b", JsonValue(std::uint64_t{2})}}));
}

// A batch as the Python client's encoder writes it.
TEST(EnvelopeDecoder, ReadsClientEncoderOutput) {
    const auto batch = decode_ok(mp::hex(
        "9286a46b696e64a66d6574726963a672756e5f6964a572756e5f31a47374657003a977616c6c5f74696d65cb41d954fc40100000a7"
        "636f6e74657874a0a77061796c6f616486aa747261696e2f6c6f7373cb3fe0000000000000a26c7201a36e6567fea46e6f7465a2"
        "6869a4666c6167c3a46e6f6e65c096a9686973746f6772616da572756e5f3104cb41d954fc40600000a363747888ae6c6179657231"
        "2f7765696768747300a36d696ecbbff0000000000000a36d6178cb4000000000000000a36e756d0aa373756dcb400c000000000000"
        "ab73756d5f73717561726573cb401d000000000000ad6275636b65745f6c696d697473930001cb4000000000000000ad6275636b65"
        "745f636f756e74739401030307"));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].kind, "metric");
    EXPECT_EQ(batch[0].run_id, "run_1");
    EXPECT_EQ(batch[0].step, 3);
    EXPECT_EQ(batch[0].wall_time, 1700000000.25);
    EXPECT_EQ(batch[0].payload.size(), 6u);
    // get<std::int64_t> reads back the signed value that the decoder stores for a negative number.
    EXPECT_EQ(batch[0].payload.at("neg").get<std::int64_t>(), -2);
    EXPECT_TRUE(batch[0].payload.at("none").is_null());
    EXPECT_EQ(batch[1].kind, "histogram");
    EXPECT_EQ(batch[1].context, "ctx");
    EXPECT_EQ(batch[1].payload.at("bucket_counts"), JsonValue::parse("[1,3,3,7]"));
}

// One expected failure: the input bytes, the error kind and the exact message text.
struct ErrorCase {
    const char* name;
    std::string bytes;
    DecodeErrorKind kind;
    std::string message;
};

// ASSERT_FALSE returns from this helper, so a case that decodes successfully also stops the
// remaining cases of its list. Messages and kinds are compared exactly.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        const auto result = decode(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
    }
}

TEST(EnvelopeDecoder, TruncationAndMarkerErrors) {
    using K = DecodeErrorKind;
    // A missing marker byte gives MarkerRead. Missing bytes of a fixed-width number or length give
    // DataRead with the fill message. Missing bytes of str, bin or ext data give DataRead with the
    // end-of-file message.
    const std::string marker = "IO error while reading marker: failed to fill whole buffer";
    const std::string fill = "IO error while reading data: failed to fill whole buffer";
    const std::string eof = "IO error while reading data: unexpected end of file";
    const std::string env = good_array_env();
    // Claimed lengths are never acted on ahead of the data: a huge array count fails only when the
    // next marker is missing, and a huge str or bin length fails at the end of the input. Cutting
    // three bytes from the envelope leaves the 0.5 float's marker and five of its eight bytes,
    // hence a data read. Cutting the whole payload removes its marker.
    expect_errors({
        {"empty input", "", K::MarkerRead, marker},
        {"array without elements", mp::hex("91"), K::MarkerRead, marker},
        {"huge claimed array", mp::hex("dd ff ff ff ff"), K::MarkerRead, marker},
        {"huge claimed map envelope", mp::hex("91 df ff ff ff ff"), K::MarkerRead, marker},
        {"cut length prefix", mp::hex("dc 00"), K::DataRead, fill},
        {"cut inside envelope", mp::arr(1) + env.substr(0, env.size() - 3), K::DataRead, fill},
        {"cut before payload", mp::arr(1) + env.substr(0, env.size() - metric_payload().size()), K::MarkerRead, marker},
        {"cut str data", mp::hex("91 96 a6 6d 65"), K::DataRead, eof},
        {"huge str claim", mp::hex("91 96 db ff ff ff ff 61"), K::DataRead, eof},
        {"huge bin claim in payload", env_with_payload_value(mp::hex("c6 ff ff ff ff")).insert(0, mp::arr(1)),
         K::DataRead, eof},
        {"huge array claim in payload", env_with_payload_value(mp::hex("dd ff ff ff ff")).insert(0, mp::arr(1)),
         K::MarkerRead, marker},
        {"skipped ext without type", mp::hex("91 81 a1 78 c7 05"), K::DataRead, fill},
        {"skipped ext with cut data", mp::hex("91 81 a1 78 c7 05 01 aa"), K::DataRead, eof},
        {"reserved marker as batch", mp::hex("c1"), K::TypeMismatch, "wrong msgpack marker Reserved"},
        {"reserved marker in skipped value", mp::hex("91 81 a4 74 61 67 73 91 c1"), K::TypeMismatch,
         "wrong msgpack marker Reserved"},
    });
}

TEST(EnvelopeDecoder, TypeErrors) {
    using K = DecodeErrorKind;
    const std::string kind = mp::str("metric"), run = mp::str("r1"), step = mp::uint(7), wall = mp::f64(1.5),
                      ctx = mp::str("ctx"), payload = metric_payload();
    // one wraps an envelope into a one-element batch; value puts its argument into the payload of
    // an otherwise valid envelope.
    auto one = [](const std::string& envelope) { return mp::arr(1) + envelope; };
    auto value = [&](const std::string& v) { return one(env_with_payload_value(v)); };
    // Ill-typed values give Syntax, and invalid UTF-8 in a str gives Utf8, but invalid UTF-8 in a
    // bin read as text gives Syntax with invalid value. A bin batch is read as a list of its
    // bytes, each met as an envelope. Fewer than six array members is Syntax and more is
    // LengthMismatch, checked only after six members are read: a bad sixth member is reported
    // first, and a seventh need not be present. A step above the int64 range is an invalid value,
    // not an invalid type.
    expect_errors({
        {"batch map", mp::map(0), K::Syntax, "invalid type: map, expected a sequence"},
        {"batch str", mp::str("abc"), K::Syntax, "invalid type: string \"abc\", expected a sequence"},
        {"batch nil", mp::nil, K::Syntax, "invalid type: unit value, expected a sequence"},
        {"batch float", mp::f64(2), K::Syntax, "invalid type: floating point `2.0`, expected a sequence"},
        {"batch ext", mp::hex("d4 01 02"), K::Syntax, "invalid type: newtype struct, expected a sequence"},
        {"batch bin of bytes", mp::hex("c4 02 05 06"), K::Syntax, "invalid type: integer `5`, expected struct Envelope"},
        {"envelope integer", one(mp::uint(5)), K::Syntax, "invalid type: integer `5`, expected struct Envelope"},
        {"envelope boolean", one(mp::hex("c2")), K::Syntax, "invalid type: boolean `false`, expected struct Envelope"},
        {"envelope bin", one(mp::bin("")), K::Syntax, "invalid type: byte array, expected struct Envelope"},
        {"envelope ext", one(mp::hex("d4 01 02")), K::Syntax, "invalid type: newtype struct, expected struct Envelope"},
        {"envelope str", one(mp::str("x")), K::Syntax, "invalid type: string \"x\", expected struct Envelope"},
        {"envelope invalid str", one(mp::hex("a1 ff")), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"five elements", one(mp::arr(5) + kind + run + step + wall + ctx), K::Syntax,
         "invalid length 5, expected struct Envelope with 6 elements"},
        {"no elements", one(mp::arr(0)), K::Syntax, "invalid length 0, expected struct Envelope with 6 elements"},
        {"seven elements", one(mp::arr(7) + kind + run + step + wall + ctx + payload + mp::nil), K::LengthMismatch,
         "array had incorrect length, expected 6"},
        {"seven elements, seventh never read", one(mp::arr(7) + kind + run + step + wall + ctx + payload),
         K::LengthMismatch, "array had incorrect length, expected 6"},
        {"seven elements with a bad sixth", one(mp::arr(7) + kind + run + step + wall + ctx + mp::nil), K::Syntax,
         "invalid type: unit value, expected a map"},
        {"kind integer", one(env_array(mp::uint(1), run, step, wall, ctx, payload)), K::Syntax,
         "invalid type: integer `1`, expected a string"},
        {"kind nested array", one(env_array(mp::arr(1) + mp::nil, run, step, wall, ctx, payload)), K::Syntax,
         "invalid type: sequence, expected a string"},
        {"run_id invalid bin", one(env_array(kind, mp::bin("\xc3\x28"), step, wall, ctx, payload)), K::Syntax,
         "invalid value: byte array, expected a string"},
        {"context invalid str", one(env_array(kind, run, step, wall, mp::hex("a3 61 e2 82"), payload)), K::Utf8,
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"kind surrogate", one(env_array(mp::hex("a3 ed a0 80"), run, step, wall, ctx, payload)), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"kind bad third byte", one(env_array(mp::hex("a4 61 e2 82 28"), run, step, wall, ctx, payload)), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
        {"step float", one(env_array(kind, run, mp::f64(2.0), wall, ctx, payload)), K::Syntax,
         "invalid type: floating point `2.0`, expected i64"},
        {"step above i64", one(env_array(kind, run, mp::uint(9223372036854775808ULL), wall, ctx, payload)), K::Syntax,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"step str", one(env_array(kind, run, mp::str("1"), wall, ctx, payload)), K::Syntax,
         "invalid type: string \"1\", expected i64"},
        {"step invalid str", one(env_array(kind, run, mp::hex("a1 80"), wall, ctx, payload)), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"wall_time nil", one(env_array(kind, run, step, mp::nil, ctx, payload)), K::Syntax,
         "invalid type: unit value, expected f64"},
        {"wall_time bool", one(env_array(kind, run, step, mp::hex("c3"), ctx, payload)), K::Syntax,
         "invalid type: boolean `true`, expected f64"},
        {"payload array", one(env_array(kind, run, step, wall, ctx, mp::arr(0))), K::Syntax,
         "invalid type: sequence, expected a map"},
        {"payload bin", one(env_array(kind, run, step, wall, ctx, mp::bin("ab"))), K::Syntax,
         "invalid type: byte array, expected a map"},
        {"payload key integer", one(good_array_env(mp::map(1) + mp::uint(1) + mp::uint(2))), K::Syntax,
         "invalid type: integer `1`, expected a string"},
        {"payload key invalid bin", one(good_array_env(mp::map(1) + mp::bin("\xff") + mp::uint(2))), K::Syntax,
         "invalid value: byte array, expected a string"},
        {"payload value bin", value(mp::bin("x")), K::Syntax, "invalid type: byte array, expected any valid JSON value"},
        {"payload value ext", value(mp::hex("c7 01 05 00")), K::Syntax,
         "invalid type: newtype struct, expected any valid JSON value"},
        {"payload value invalid str", value(mp::hex("a2 c3 28")), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"nested object integer key", value(mp::map(1) + mp::uint(1) + mp::nil), K::Syntax,
         "invalid type: integer `1`, expected a string key"},
        {"nested object bin key", value(mp::map(1) + mp::bin("k") + mp::nil), K::Syntax,
         "invalid type: byte array, expected a string key"},
        {"nested object invalid key", value(mp::map(1) + mp::hex("a1 ff") + mp::nil), K::Utf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"bin in a nested array", value(mp::arr(2) + mp::uint(1) + mp::bin("")), K::Syntax,
         "invalid type: byte array, expected any valid JSON value"},
    });
}

TEST(EnvelopeDecoder, MapEnvelopeKeyErrors) {
    using K = DecodeErrorKind;
    // The members after kind and wall_time, all keyed by position, so each case varies only the
    // first two keys.
    const std::string rest = mp::uint(1) + mp::str("r1") + mp::uint(2) + mp::uint(7) + mp::uint(4) + mp::str("ctx") +
                             mp::uint(5) + metric_payload();
    auto env = [&](const std::string& kind_key, const std::string& wall_key) {
        return mp::arr(1) + mp::map(6) + kind_key + mp::str("metric") + wall_key + mp::f64(1.5) + rest;
    };
    // Only unsigned encodings count as positions: int8 and int64 forms of valid positions,
    // negatives and non-integer keys are refused. A name and a position for the same member are a
    // duplicate, found as soon as the second key is read. An unknown key such as Kind is skipped,
    // so kind is reported missing when the map ends.
    expect_errors({
        {"int8 position", env(mp::uint(0), mp::i8(3)), K::Syntax, "invalid type: integer `3`, expected field identifier"},
        {"int8 zero", env(mp::i8(0), mp::uint(3)), K::Syntax, "invalid type: integer `0`, expected field identifier"},
        {"int64 position", env(mp::uint(0), mp::i64(3)), K::Syntax,
         "invalid type: integer `3`, expected field identifier"},
        {"negative key", env(mp::hex("ff"), mp::uint(3)), K::Syntax,
         "invalid type: integer `-1`, expected field identifier"},
        {"nil key", env(mp::nil, mp::uint(3)), K::Syntax, "invalid type: unit value, expected field identifier"},
        {"bool key", env(mp::hex("c3"), mp::uint(3)), K::Syntax, "invalid type: boolean `true`, expected field identifier"},
        {"float key", env(mp::f64(1.5), mp::uint(3)), K::Syntax,
         "invalid type: floating point `1.5`, expected field identifier"},
        {"array key", env(mp::arr(0), mp::uint(3)), K::Syntax, "invalid type: sequence, expected field identifier"},
        {"map key", env(mp::map(0), mp::uint(3)), K::Syntax, "invalid type: map, expected field identifier"},
        {"ext key", env(mp::hex("d4 00 00"), mp::uint(3)), K::Syntax,
         "invalid type: newtype struct, expected field identifier"},
        {"duplicate by name and position", env(mp::str("kind"), mp::uint(0)), K::Syntax, "duplicate field `kind`"},
        {"duplicate reported before its value is read",
         mp::arr(1) + mp::map(6) + mp::uint(3) + mp::f64(1) + mp::bin("wall_time"), K::Syntax,
         "duplicate field `wall_time`"},
        {"case matters", env(mp::str("Kind"), mp::uint(3)), K::Syntax, "missing field `kind`"},
        {"empty map", mp::arr(1) + mp::map(0), K::Syntax, "missing field `kind`"},
    });
}

TEST(EnvelopeDecoder, MissingMemberFailsWholeBatch) {
    auto map_env = [](bool with_wall_time) {
        std::string m = mp::map(with_wall_time ? 6 : 5) + mp::str("kind") + mp::str("metric") + mp::str("run_id") +
                        mp::str("r") + mp::str("step") + mp::uint(1);
        if (with_wall_time) m += mp::str("wall_time") + mp::f64(1.0);
        return m + mp::str("context") + mp::str("") + mp::str("payload") + metric_payload();
    };
    // Two good envelopes before the bad one still produce no batch; the whole decode fails.
    const auto result = decode(mp::arr(3) + map_env(true) + map_env(true) + map_env(false));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "missing field `wall_time`");
    // The first missing member in declaration order is named, whatever else is absent.
    const auto only_payload = decode(mp::arr(1) + mp::map(1) + mp::uint(5) + mp::map(0));
    ASSERT_FALSE(only_payload.has_value());
    EXPECT_EQ(only_payload.error().message(), "missing field `kind`");
}

TEST(EnvelopeDecoder, FirstProblemInStreamOrderWins) {
    // The kind is wrong and the payload is missing: the kind is met first.
    const auto a = decode(mp::arr(1) + mp::map(1) + mp::str("kind") + mp::uint(3));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "invalid type: integer `3`, expected a string");
    // A bad first envelope hides a truncated second one.
    const auto b = decode(mp::arr(2) + mp::uint(1));
    ASSERT_FALSE(b.has_value());
    // The batch claims two envelopes, but decoding stops at the first value, an integer, and never
    // reaches the missing second.
    EXPECT_EQ(b.error().message(), "invalid type: integer `1`, expected struct Envelope");
    // A duplicate member is reported before the map's end could report missing ones.
    const auto c = decode(mp::arr(1) + mp::map(2) + mp::uint(1) + mp::str("r") + mp::uint(1));
    // The map's second key, position 1, repeats run_id; no value follows it in the bytes, and none
    // is needed for this error.
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "duplicate field `run_id`");
}

TEST(EnvelopeDecoder, FoundValuesAreDescribedPrecisely) {
    struct Case {
        std::string step;
        std::string found;
    };
    const std::vector<Case> cases = {
        {mp::f64(1e20), "floating point `100000000000000000000.0`"},
        {mp::f64(0.0001), "floating point `0.0001`"},
        {mp::f64(-2.5), "floating point `-2.5`"},
        {mp::f64(-0.0), "floating point `-0.0`"},
        {mp::f64(1.5e-7), "floating point `0.00000015`"},
        {mp::f32(1.1f), "floating point `1.100000023841858`"},
        {mp::f64(std::nan("")), "floating point `NaN`"},
        {mp::f64(-HUGE_VAL), "floating point `-inf`"},
        {mp::str("a\"b\\c\nd\te\x01\xc2\x85\xc3\xa9"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\\u{85}\xc3\xa9\""},
        {mp::uint(18446744073709551615ULL), "integer `18446744073709551615`"},
        {mp::hex("c3"), "boolean `true`"},
        {mp::map(0), "map"},
    };
    for (const auto& c : cases) {
        const auto result = decode(
            mp::arr(1) + env_array(mp::str("metric"), mp::str("r"), c.step, mp::f64(1), mp::str(""), mp::map(0)));
        ASSERT_FALSE(result.has_value());
        // Only the uint64 maximum starts with integer `1, and as an integer out of range it is an
        // invalid value; every other found value has the wrong type.
        const bool range = c.found.starts_with("integer `1");
        EXPECT_EQ(result.error().message(),
                  (range ? "invalid value: " : "invalid type: ") + c.found + ", expected i64");
    }
}

// Builds one envelope whose payload nests `arrays` arrays inside the value of "v"; the batch,
// the envelope and the payload map add three more levels.
std::string nested_payload_batch(int arrays) {
    std::string value;
    for (int k = 0; k < arrays; ++k) value += mp::arr(1);
    // The innermost nil is not a container, so it adds no level.
    value += mp::nil;
    return mp::arr(1) + env_with_payload_value(value);
}

// Puts the nesting in an unknown member, extra, of a seven-entry map-form envelope, so the depth
// is met while skipping. The batch and the envelope map add two levels, and positions 0 to 5
// supply the six real members.
std::string nested_skipped_batch(int maps) {
    std::string value;
    for (int k = 0; k < maps; ++k) value += mp::map(1) + mp::str("k");
    value += mp::nil;
    return mp::arr(1) + mp::map(7) + mp::str("extra") + value + mp::uint(0) + mp::str("metric") + mp::uint(1) +
           mp::str("r") + mp::uint(2) + mp::uint(1) + mp::uint(3) + mp::uint(1) + mp::uint(4) + mp::str("") +
           mp::uint(5) + mp::map(0);
}

TEST(EnvelopeDecoder, NestingLimit) {
    // 1,023 levels in all decode; the 1,024th is refused, also inside a skipped member.
    const auto deepest = decode(nested_payload_batch(1023 - 3));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
    EXPECT_TRUE(deepest->at(0).payload.at("v").is_null());  // read, not kept

    const auto too_deep = decode(nested_payload_batch(1024 - 3));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message(), "depth limit exceeded");
    EXPECT_EQ(too_deep.error().kind, DecodeErrorKind::DepthLimit);

    // The skipped form has one outer level fewer, hence 1023 - 2 maps.
    EXPECT_TRUE(decode(nested_skipped_batch(1023 - 2)).has_value());
    const auto skipped = decode(nested_skipped_batch(1024 - 2));
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().message(), "depth limit exceeded");

    // The limit counts the current nesting, not the total number of containers.
    std::string wide = mp::arr(2000);
    for (int k = 0; k < 2000; ++k) wide += mp::arr(0);
    // One array of 2,000 empty arrays reaches only depth five, counting the three outer levels, so
    // it decodes.
    EXPECT_TRUE(decode(mp::arr(1) + env_with_payload_value(wide)).has_value());
}

TEST(EnvelopeDecoder, DiagnosticNamesTheKind) {
    const auto result = decode(std::string_view{});
    ASSERT_FALSE(result.has_value());
    // diagnostic() adds the kind's name, here InvalidMarkerRead, to the message text.
    EXPECT_NE(result.error().diagnostic().find("InvalidMarkerRead"), std::string::npos);
    EXPECT_NE(result.error().diagnostic().find("failed to fill whole buffer"), std::string::npos);
}

// A caller's memory limit stops decoding within one value of it, however the memory is spread:
// over many envelopes, or in one value holding many small ones.
TEST(EnvelopeDecoder, StopsAtTheMemoryLimit) {
    // many spreads memory over 2,000 envelopes; wide keeps 60,000 integers in one bucket_limits
    // list, which is stored because that name keeps lists.
    std::string many = mp::arr(2000);
    for (int k = 0; k < 2000; ++k) many += good_array_env(metric_payload());
    std::string wide = mp::arr(60000);
    for (int k = 0; k < 60000; ++k) wide += mp::uint(1);
    const std::string cases[] = {many, mp::arr(1) + env_with_payload_value(wide, "bucket_limits")};
    for (const auto& bytes : cases) {
        std::size_t memory = 0;
        const auto whole = decode_envelope_batch(bytes, memory);
        ASSERT_TRUE(whole.has_value());
        // Without a limit the counter ends equal to batch_memory of the result. Using that count
        // as the limit still decodes, so the limit is inclusive, while a quarter of it is refused
        // with MemoryLimit.
        EXPECT_EQ(memory, batch_memory(*whole));
        std::size_t limited = 0;
        EXPECT_TRUE(decode_envelope_batch(bytes, limited, memory).has_value());
        const auto refused = decode_envelope_batch(bytes, limited, memory / 4);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, DecodeErrorKind::MemoryLimit);
        EXPECT_EQ(refused.error().message(), "memory limit exceeded");
    }
}

// A histogram envelope: `buckets` small counts and their limits.
std::string histogram_env(int buckets) {
    std::string limits = mp::arr(static_cast<std::size_t>(buckets));
    std::string counts = mp::arr(static_cast<std::size_t>(buckets));
    // Each count, b % 100, is below 128 and takes one byte; the limits are float64 steps of 0.1.
    for (int b = 0; b < buckets; ++b) {
        limits += mp::f64(0.1 * b);
        counts += mp::uint(static_cast<std::uint64_t>(b % 100));
    }
    const std::string payload = mp::map(6) + mp::str("weights/layer1") + mp::nil + mp::str("bucket_limits") + limits +
                                mp::str("bucket_counts") + counts + mp::str("min") + mp::f64(0) + mp::str("max") +
                                mp::f64(1) + mp::str("num") + mp::uint(1000);
    return env_array(mp::str("histogram"), mp::str("r1"), mp::uint(3), mp::f64(1.5), mp::str(""), payload);
}

// The count a producer takes room for before decoding is exactly the decoder's own count, and the
// decoder's count that of the batch it built (batch_memory) unless a key repeats, whose
// replaced entry and value it counts too. It is also the most the decoder holds at any moment
// while it builds (no list is grown, so none is ever held twice). A batch the decoder refuses
// is refused by the count with the same error.
TEST(EnvelopeDecoder, CountingPassYieldsTheDecodersOwnCount) {
    std::string many = mp::arr(70000);  // a list of envelopes past 65,536
    for (int k = 0; k < 70000; ++k) many += good_array_env();
    std::string wide = mp::arr(5000);  // a histogram list past 4,096 elements
    for (int k = 0; k < 5000; ++k) wide += mp::uint(static_cast<std::uint64_t>(k % 128));
    const std::string texts = mp::map(4) + mp::str(std::string(15, 'a')) + mp::str(std::string(16, 'b')) +
                              mp::str(std::string(29, 'c')) + mp::str(std::string(30, 'd')) +
                              mp::str(std::string(200, 'e')) + mp::bin("") + mp::str("") + mp::nil;
    const std::string nested = mp::map(2) + mp::str("cfg") +
                               mp::map(2) + mp::str("layers") + mp::arr(3) + mp::map(1) + mp::str("units") +
                               mp::uint(64) + mp::arr(0) + mp::map(0) + mp::str("name") + mp::str(std::string(40, 'n')) +
                               mp::str("deep") + mp::arr(1) + mp::arr(1) + mp::arr(1) + mp::arr(2) + mp::f64(1) + mp::nil;
    // Texts of several lengths fill each envelope member, with run_id given as a bin, so the
    // counting pass must size each header form.
    const std::string long_names = env_array(mp::str(std::string(20, 'k')), mp::bin(std::string(33, 'r')), mp::uint(1),
                                             mp::f64(1), mp::str(std::string(16, 'c')),
                                             mp::map(1) + mp::str(std::string(70, 'm')) + mp::f64(2));
    struct Case {
        const char* name;
        std::string bytes;
        bool repeated_keys = false;
    };
    // The failing cases span truncation, a claimed length past the input, a wrong member type,
    // invalid UTF-8, an ext value, excess depth and a seventh member, so the count is shown to
    // fail in each of these ways too.
    const std::vector<Case> cases = {
        {"empty batch", mp::arr(0)},
        {"empty bin batch", mp::bin("")},
        {"one metric envelope", mp::arr(1) + good_array_env()},
        {"many envelopes", many},
        {"map-form envelope with unknown members",
         mp::arr(1) + mp::map(7) + mp::str("tags") + mp::arr(2) + mp::uint(1) + mp::str("x") + mp::uint(0) +
             mp::str("metric") + mp::uint(1) + mp::str("r1") + mp::uint(2) + mp::uint(5) + mp::uint(3) + mp::f64(2) +
             mp::uint(4) + mp::str("") + mp::uint(5) + metric_payload()},
        {"long texts, bin texts", mp::arr(1) + long_names},
        {"histograms", mp::arr(2) + histogram_env(64) + histogram_env(3000)},
        {"a wide list", mp::arr(1) + env_with_payload_value(wide, "bucket_counts")},
        {"a wide list, not kept", mp::arr(1) + env_with_payload_value(wide)},
        {"strings of every length class", mp::arr(1) + env_with_payload_value(texts)},
        {"nested payload", mp::arr(1) + env_with_payload_value(nested)},
        {"repeated payload key", mp::arr(1) + good_array_env(mp::map(3) + mp::str("a") + mp::f64(1) + mp::str("a") +
                                                             mp::str(std::string(50, 'x')) + mp::str("b") + mp::nil),
         true},
        {"repeated object key, not kept",
         mp::arr(1) + env_with_payload_value(mp::map(2) + mp::str(std::string(20, 'k')) + mp::arr(3) +
                                             mp::str(std::string(20, 'k')) + mp::nil)},
        {"extra bytes after the batch", mp::arr(1) + good_array_env() + "junk"},
        {"not an array", mp::map(0)},
        {"empty input", ""},
        {"truncated", (mp::arr(1) + histogram_env(64)).substr(0, 200)},
        {"claimed length past the input", mp::hex("dd 00 01 00 00") + good_array_env()},
        {"wrong member type", mp::arr(1) + env_array(mp::str("metric"), mp::uint(1), mp::uint(7), mp::f64(1),
                                                     mp::str(""), metric_payload())},
        {"invalid utf-8", mp::arr(1) + env_with_payload_value(mp::hex("a2 ff fe"))},
        {"ext value", mp::arr(1) + env_with_payload_value(mp::hex("d4 01 02"))},
        {"too deep", mp::arr(1) + env_with_payload_value(std::string(1100, '\x91') + mp::nil)},
        {"seven members", mp::arr(1) + mp::arr(7) + good_array_env().substr(1) + mp::nil},
    };
    for (const auto& c : cases) {
        std::size_t memory = 0;
        // The tally records heap allocations while it lives. Its peak plus the size of the
        // returned batch object, which the tally does not see, gives the most the decoder held.
        testing::AllocationTally tally;
        const auto decoded = decode_envelope_batch(c.bytes, memory);
        const auto built_peak = static_cast<std::size_t>(tally.peak()) + sizeof(EnvelopeBatch);
        const auto counted = count_envelope_batch(c.bytes);
        // Success or failure must match, and on failure the two errors must compare equal.
        ASSERT_EQ(counted.has_value(), decoded.has_value()) << c.name;
        if (!decoded) {
            EXPECT_EQ(counted.error(), decoded.error()) << c.name;
            continue;
        }
        EXPECT_EQ(*counted, memory) << c.name;
        if (c.repeated_keys) {
            EXPECT_GT(memory, batch_memory(*decoded)) << c.name;
            EXPECT_LE(built_peak, memory) << c.name;
        } else {
            EXPECT_EQ(memory, batch_memory(*decoded)) << c.name;
            EXPECT_EQ(built_peak, memory) << c.name;
        }
    }
}

}  // namespace
}  // namespace vondrik
