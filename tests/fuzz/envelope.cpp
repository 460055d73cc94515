// MessagePack envelope batches: a decoded batch encodes to bytes that decode to the same batch.

#include "core/ingest/envelope_decoder.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <bit>
#include <string>

namespace vondrik::fuzz {
namespace {

// Writes the low `width` bytes of v, most significant first, and drops any higher bits. For
// example, 0x0102 with width 4 gives 00 00 01 02.
void put_be(std::string& out, std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// One fixed-width form per type, so equal batches give equal bytes.
void put_str(std::string& out, std::string_view s) {
    // 0xDB is the MessagePack str 32 form, followed by a 4-byte big-endian length.
    out.push_back(static_cast<char>(0xDB));
    put_be(out, s.size(), 4);
    out.append(s);
}

// Writes each JSON type in one fixed MessagePack form: nil, true or false, uint 64, int 64, float
// 64, str 32, array 32 and map 32. Arrays and objects recurse into their items.
void put_value(std::string& out, const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::null: out.push_back(static_cast<char>(0xC0)); break;
        case JsonValue::value_t::boolean: out.push_back(static_cast<char>(v.get<bool>() ? 0xC3 : 0xC2)); break;
        case JsonValue::value_t::number_unsigned:
            out.push_back(static_cast<char>(0xCF));
            put_be(out, v.get<std::uint64_t>(), 8);
            break;
        case JsonValue::value_t::number_integer:
            out.push_back(static_cast<char>(0xD3));
            // Negative integers are written as their two's-complement bits, so -1 becomes eight
            // 0xFF bytes.
            put_be(out, static_cast<std::uint64_t>(v.get<std::int64_t>()), 8);
            break;
        case JsonValue::value_t::number_float:
            out.push_back(static_cast<char>(0xCB));
            // bit_cast copies the exact bits of the double, so NaN payloads and -0.0 stay as they
            // are.
            put_be(out, std::bit_cast<std::uint64_t>(v.get<double>()), 8);
            break;
        case JsonValue::value_t::string: put_str(out, v.get_ref<const std::string&>()); break;
        case JsonValue::value_t::array:
            out.push_back(static_cast<char>(0xDD));
            put_be(out, v.size(), 4);
            for (const auto& item : v) put_value(out, item);
            break;
        case JsonValue::value_t::object:
            out.push_back(static_cast<char>(0xDF));
            put_be(out, v.size(), 4);
            // Keys are written in the order that items() gives them, so the same object always
            // gives the same bytes.
            for (const auto& [key, item] : v.items()) {
                put_str(out, key);
                put_value(out, item);
            }
            break;
        default: FUZZ_CHECK(!"the decoder gave a value it cannot give");
    }
}

// The batch becomes an array 32 of envelopes. Each envelope is a fixarray of six: kind, run id,
// step as int 64, wall time as float 64, context, and a map 32 payload of named values.
std::string encode(const EnvelopeBatch& batch) {
    std::string out;
    out.push_back(static_cast<char>(0xDD));
    put_be(out, batch.size(), 4);
    for (const Envelope& env : batch) {
        // 0x96 is a fixarray header that holds exactly six elements.
        out.push_back(static_cast<char>(0x96));
        put_str(out, env.kind);
        put_str(out, env.run_id);
        out.push_back(static_cast<char>(0xD3));
        put_be(out, static_cast<std::uint64_t>(env.step), 8);
        out.push_back(static_cast<char>(0xCB));
        put_be(out, std::bit_cast<std::uint64_t>(env.wall_time), 8);
        put_str(out, env.context);
        out.push_back(static_cast<char>(0xDF));
        put_be(out, env.payload.size(), 4);
        for (const auto& [name, value] : env.payload) {
            put_str(out, name);
            put_value(out, value);
        }
    }
    return out;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    // The same counter is passed to both decodes.
    std::size_t memory = 0;
    const auto batch = decode_envelope_batch(input, memory);
    // A rejected batch must still come with a non-empty message and a non-empty diagnostic.
    if (!batch) {
        FUZZ_CHECK(!batch.error().message().empty());
        FUZZ_CHECK(!batch.error().diagnostic().empty());
        return;
    }
    // Byte equality rather than ==: a NaN wall time is kept but never equals itself.
    const std::string bytes = encode(*batch);
    // The canonical bytes must decode again, and encoding that result must give the same bytes.
    const auto again = decode_envelope_batch(bytes, memory);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(encode(*again) == bytes);
}

}  // namespace vondrik::fuzz
