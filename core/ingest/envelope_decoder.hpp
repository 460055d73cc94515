#pragma once

// Decoding of MessagePack envelope batches, as clients send them to the ingest endpoint and to
// the Python tracker's log_batch.

#include "core/ingest/envelope.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vondrik {

enum class DecodeErrorKind {
    MarkerRead,      // input ended where a value should start
    DataRead,        // input ended inside a value
    TypeMismatch,    // the reserved marker byte
    LengthMismatch,  // an array-form envelope with more than six elements
    Syntax,          // a value of the wrong type or range, a missing or repeated member
    Utf8,            // a str that is not valid UTF-8 where text is needed
    DepthLimit,      // too deeply nested
    MemoryLimit,     // the batch would take more memory than the caller allowed
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Syntax;
    // The inner value: the I/O error's text, the marker's name, the expected length, the
    // composed message or the UTF-8 error's text; empty for DepthLimit and MemoryLimit.
    std::string detail;

    // What clients are told (the Python ValueError text).
    std::string message() const;
    // The kind and the inner value, for the server's log.
    std::string diagnostic() const;

    bool operator==(const DecodeError&) const = default;
};

// Most arrays, maps and extension values one batch may nest, the batch array included.
inline constexpr int kMaxDecodeDepth = 1023;

inline constexpr std::size_t kNoMemoryLimit = static_cast<std::size_t>(-1);

// Reads one MessagePack array of envelopes from the start of `bytes`; bytes after it are
// ignored. Stops at the first problem and then returns no envelope at all. `memory` is set to
// the decoded batch's size in memory (batch_memory), counted as each piece is decoded;
// producers hand it to the ingest queue with the batch. Decoding stops with MemoryLimit as
// soon as what it has built, or a list it is about to reserve, would take more than
// `memory_limit` bytes. Without a limit it counts the batch first (count_envelope_batch) and
// takes that as its limit; given the count as its limit it holds no more than that at any
// moment while it builds.
//
// Payload values are kept as the writer reads them: numbers as they are, "bucket_limits" and
// "bucket_counts" as lists of their numbers; anything else (texts, maps, other lists,
// booleans), and anything in those lists that is not a number, is checked as JSON and then kept
// as null, costing nothing.
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::span<const std::uint8_t> bytes,
                                                                std::size_t& memory,
                                                                std::size_t memory_limit = kNoMemoryLimit);
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::string_view bytes, std::size_t& memory,
                                                                std::size_t memory_limit = kNoMemoryLimit);

// What decode_envelope_batch would set `memory` to for `bytes`, or the error it would stop
// with, found by the same walk without building anything (it allocates nothing of the batch):
// a producer takes room for exactly this before it decodes.
std::expected<std::size_t, DecodeError> count_envelope_batch(std::string_view bytes);

}  // namespace vondrik
