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
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Syntax;
    // The inner value: the I/O error's text, the marker's name, the expected length, the
    // composed message or the UTF-8 error's text; empty for DepthLimit.
    std::string detail;

    // What clients are told (the Python ValueError text).
    std::string message() const;
    // The kind and the inner value, for the server's log.
    std::string diagnostic() const;

    bool operator==(const DecodeError&) const = default;
};

// Most arrays, maps and extension values one batch may nest, the batch array included.
inline constexpr int kMaxDecodeDepth = 1023;

// Reads one MessagePack array of envelopes from the start of `bytes`; bytes after it are
// ignored. Stops at the first problem and then returns no envelope at all.
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::span<const std::uint8_t> bytes);
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::string_view bytes);

// The same, also telling the decoded batch's size in memory (batch_memory), counted as each
// envelope is decoded; producers hand it to the ingest queue with the batch.
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::span<const std::uint8_t> bytes,
                                                                std::size_t& memory);
std::expected<EnvelopeBatch, DecodeError> decode_envelope_batch(std::string_view bytes, std::size_t& memory);

}  // namespace vondrik
