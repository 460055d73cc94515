/*
 * Estimates the heap bytes of decoded envelopes by summing blocks, each one a payload size plus
 * kBlockOverhead. json_memory recurses: it adds each value's own blocks from json_own_memory to
 * those of its elements and members. envelope_memory adds the envelope's strings and payload map
 * nodes, and batch_memory adds the list's unused slots. The size-only overloads let a decoder add
 * up the same pieces before a batch exists.
 */
#include "core/ingest/batch_memory.hpp"

namespace vondrik {
namespace {

// What the allocator adds to every block: its header and the rounding to 16 bytes, on average.
constexpr std::size_t kBlockOverhead = 16;
// A node of a std::map: colour and three links, then the key and the value.
constexpr std::size_t kMapNodeLinks = 4 * sizeof(void*);
// Texts this short live inside their std::string.
const std::size_t kInlineText = std::string().capacity();

// A 40-byte request counts as 56 bytes.
constexpr std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }

std::size_t json_memory(const JsonValue& value) {
    std::size_t bytes = json_own_memory(value);
    if (value.is_array()) {
        for (const auto& item : value.get_ref<const JsonValue::array_t&>()) bytes += json_memory(item);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>()) bytes += json_memory(member);
    }
    return bytes;
}

}  // namespace

std::size_t text_memory(const std::string& text) { return text_memory(text.capacity()); }

// A heap text also stores its terminating null, hence the +1. With an inline limit of 15, a
// capacity of 30 counts 47 bytes. A shorter text counts 0, because its bytes sit inside the string
// object that its holder already counts.
std::size_t text_memory(std::size_t capacity) { return capacity > kInlineText ? block(capacity + 1) : 0; }

std::size_t json_array_memory(std::size_t capacity) {
    std::size_t bytes = block(sizeof(JsonValue::array_t));
    // An empty array owns only its container block and no element block.
    if (capacity > 0) bytes += block(capacity * sizeof(JsonValue));
    return bytes;
}

std::size_t json_object_memory() { return block(sizeof(JsonValue::object_t)); }

std::size_t payload_entry_memory() { return block(kMapNodeLinks + sizeof(EnvelopePayload::value_type)); }

std::size_t json_member_memory() { return block(kMapNodeLinks + sizeof(JsonValue::object_t::value_type)); }

std::size_t json_own_memory(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::string:
            return block(sizeof(JsonValue::string_t)) + text_memory(value.get_ref<const JsonValue::string_t&>());
        case JsonValue::value_t::array:
            return json_array_memory(value.get_ref<const JsonValue::array_t&>().capacity());
        case JsonValue::value_t::object: {
            std::size_t bytes = json_object_memory();
            for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>())
                bytes += json_member_memory() + text_memory(key);
            return bytes;
        }
        case JsonValue::value_t::binary: {
            const auto& bytes = value.get_ref<const JsonValue::binary_t&>();
            return block(sizeof(JsonValue::binary_t)) + block(bytes.capacity());
        }
        // Numbers, booleans and null own no blocks of their own.
        default: return 0;
    }
}

std::size_t envelope_memory(const Envelope& envelope) {
    // sizeof(Envelope) stands for the envelope's slot in the batch's list; the heap blocks of its
    // strings are added on top.
    std::size_t bytes = sizeof(Envelope) + text_memory(envelope.kind) + text_memory(envelope.run_id) +
                        text_memory(envelope.context);
    for (const auto& [name, value] : envelope.payload)
        bytes += payload_entry_memory() + text_memory(name) + json_memory(value);
    return bytes;
}

std::size_t batch_list_memory(const EnvelopeBatch& batch) { return batch_list_memory(batch.capacity(), batch.size()); }

std::size_t batch_list_memory(std::size_t capacity, std::size_t size) {
    std::size_t bytes = sizeof(EnvelopeBatch);
    // Only the spare slots are counted here, because the used slots are the sizeof(Envelope) in
    // each envelope_memory. A capacity of 8 with 5 envelopes adds 3 slots.
    if (capacity > size) bytes += (capacity - size) * sizeof(Envelope);
    // The element array is one block, so its overhead is added once, and only if it was allocated.
    if (capacity > 0) bytes += kBlockOverhead;
    return bytes;
}

std::size_t batch_memory(const EnvelopeBatch& batch) {
    std::size_t bytes = batch_list_memory(batch);
    for (const Envelope& envelope : batch) bytes += envelope_memory(envelope);
    return bytes;
}

}  // namespace vondrik
