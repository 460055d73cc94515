/*
 * Checks that the memory count `decode_envelope_batch` reports agrees with `batch_memory` and
 * stays close to what the allocator really handed out. The batches are large MessagePack inputs of
 * three shapes. The test also checks the count for an empty batch, and that a failed decode leaves
 * the caller's counter untouched. Small helpers emit only the MessagePack forms these inputs need,
 * always in their widest fixed-size encodings.
 */
#include "core/ingest/batch_memory.hpp"
#include "core/ingest/envelope_decoder.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's statistics; its headers do not come with every compiler package.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vondrik {
namespace {

// Just enough MessagePack for the batches below.
namespace mp {
// Writes the low `width` bytes of `v`, most significant first, as MessagePack's fixed-width fields
// require.
void be(std::string& out, std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
// Uses str8 (0xD9), whose one-byte length keeps only the low byte of the size, so strings must be
// shorter than 256 bytes.
void str(std::string& out, std::string_view s) {
    out.push_back(static_cast<char>(0xD9));
    be(out, s.size(), 1);
    out.append(s);
}
// Array and map headers use the 32-bit count forms, even for small counts.
void arr(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>(0xDD));
    be(out, n, 4);
}
void map(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>(0xDF));
    be(out, n, 4);
}
void f64(std::string& out, double v) {
    out.push_back(static_cast<char>(0xCB));
    be(out, std::bit_cast<std::uint64_t>(v), 8);
}
// A positive fixint: only the low seven bits are kept, so the value always fits in one byte.
void uint(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v & 0x7F)); }
}  // namespace mp

constexpr std::string_view kRunId = "0b6a2c34-7d1e-4f7a-9a55-1e0e2f3b9c11";

// Bytes the allocator has handed out and not taken back. The sanitizer's allocator counts only
// what was asked for, without the block headers that the estimate includes.
#if defined(__SANITIZE_ADDRESS__)
std::size_t allocated_now() { return __sanitizer_get_current_allocated_bytes(); }
constexpr std::size_t kMostOverPercent = 150;
#else
// mallinfo2's uordblks is the total the heap has handed out and not yet freed, block overhead
// included.
std::size_t allocated_now() { return mallinfo2().uordblks; }
constexpr std::size_t kMostOverPercent = 125;
#endif

// Writes five of the envelope array's six elements. The caller appends the sixth, a payload map.
void envelope_head(std::string& out, std::string_view kind, int step) {
    mp::arr(out, 6);
    mp::str(out, kind);
    mp::str(out, kRunId);
    mp::uint(out, static_cast<std::uint8_t>(step));
    mp::f64(out, 1.7e9);
    mp::str(out, "");
}

std::string metrics(int envelopes) {
    std::string out;
    mp::arr(out, static_cast<std::size_t>(envelopes));
    for (int e = 0; e < envelopes; ++e) {
        envelope_head(out, "metric", e);
        mp::map(out, 10);
        for (int m = 0; m < 10; ++m) {
            mp::str(out, "train/m" + std::to_string(m));
            mp::f64(out, 0.5 + m);
        }
    }
    return out;
}

std::string histograms(int envelopes) {
    std::string out;
    mp::arr(out, static_cast<std::size_t>(envelopes));
    for (int e = 0; e < envelopes; ++e) {
        envelope_head(out, "histogram", e);
        mp::map(out, 3);
        mp::str(out, "weights/layer_with_a_long_name");
        mp::f64(out, 1.0);
        mp::str(out, "bucket_limits");
        mp::arr(out, 64);
        for (int b = 0; b < 64; ++b) mp::f64(out, b * 0.5);
        mp::str(out, "bucket_counts");
        mp::arr(out, 64);
        for (int b = 0; b < 64; ++b) mp::uint(out, static_cast<std::uint8_t>(b));
    }
    return out;
}

std::string texts_and_objects(int envelopes) {
    std::string out;
    mp::arr(out, static_cast<std::size_t>(envelopes));
    for (int e = 0; e < envelopes; ++e) {
        envelope_head(out, "note", e);
        mp::map(out, 2);
        mp::str(out, "comment");
        mp::str(out, std::string(40, 'x'));
        mp::str(out, "nested");
        mp::map(out, 3);
        for (const char* key : {"alpha_key_longer_than_inline", "b", "c"}) {
            mp::str(out, key);
            mp::str(out, "a value long enough for the heap");
        }
    }
    return out;
}

// The decoder's count is the estimate of the decoded batch, and the estimate is what the
// allocator really hands out, within a quarter, whatever the batch holds.
TEST(BatchMemory, DecodedSizeIsWhatTheAllocatorHandsOut) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"metrics", metrics(2000)},
        {"histograms", histograms(300)},
        {"texts and objects", texts_and_objects(1000)},
    };
    for (const auto& c : cases) {
        // Measured around the decode alone, while `batch` is still alive, so only allocations the
        // batch keeps are counted.
        const std::size_t before = allocated_now();
        std::size_t memory = 0;
        auto batch = decode_envelope_batch(std::string_view(c.bytes), memory);
        const std::size_t allocated = allocated_now() - before;
        ASSERT_TRUE(batch) << c.name;
        EXPECT_EQ(memory, batch_memory(*batch)) << c.name;
        // The estimate must exceed three quarters of what was allocated and stay below
        // kMostOverPercent percent of it.
        EXPECT_GT(memory, allocated * 3 / 4) << c.name << ": allocated " << allocated;
        EXPECT_LT(memory, allocated * kMostOverPercent / 100) << c.name << ": allocated " << allocated;
    }
}

TEST(BatchMemory, EmptyAndFailedBatches) {
    std::size_t memory = 12345;
    // A single 0x90 byte is an empty MessagePack array. Its decoded batch counts just the batch
    // object itself.
    auto empty = decode_envelope_batch(std::string_view("\x90", 1), memory);
    ASSERT_TRUE(empty);
    EXPECT_EQ(memory, sizeof(EnvelopeBatch));

    memory = 12345;
    // A one-element array holding nil is not a valid envelope, so the decode fails and the counter
    // keeps its prior value.
    EXPECT_FALSE(decode_envelope_batch(std::string_view("\x91\xc0", 2), memory));
    EXPECT_EQ(memory, 12345u);  // untouched
}

}  // namespace
}  // namespace vondrik
