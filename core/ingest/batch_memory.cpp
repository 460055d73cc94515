#include "core/ingest/batch_memory.hpp"

#include <string>

namespace vondrik {
namespace {

// What the allocator adds to every block: its header and the rounding to 16 bytes, on average.
constexpr std::size_t kBlockOverhead = 16;
// A node of a std::map: colour and three links, then the key and the value.
constexpr std::size_t kMapNodeLinks = 4 * sizeof(void*);
// Texts this short live inside their std::string.
const std::size_t kInlineText = std::string().capacity();

std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }

std::size_t text_memory(const std::string& text) {
    return text.capacity() > kInlineText ? block(text.capacity() + 1) : 0;
}

// Bytes a JSON value owns beyond its own record.
std::size_t json_memory(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::string: {
            const auto& text = value.get_ref<const JsonValue::string_t&>();
            return block(sizeof(JsonValue::string_t)) + text_memory(text);
        }
        case JsonValue::value_t::array: {
            const auto& items = value.get_ref<const JsonValue::array_t&>();
            std::size_t bytes = block(sizeof(JsonValue::array_t));
            if (items.capacity() > 0) bytes += block(items.capacity() * sizeof(JsonValue));
            for (const auto& item : items) bytes += json_memory(item);
            return bytes;
        }
        case JsonValue::value_t::object: {
            const auto& members = value.get_ref<const JsonValue::object_t&>();
            std::size_t bytes = block(sizeof(JsonValue::object_t));
            for (const auto& [key, member] : members)
                bytes += block(kMapNodeLinks + sizeof(JsonValue::object_t::value_type)) + text_memory(key) +
                         json_memory(member);
            return bytes;
        }
        case JsonValue::value_t::binary: {
            const auto& bytes = value.get_ref<const JsonValue::binary_t&>();
            return block(sizeof(JsonValue::binary_t)) + block(bytes.capacity());
        }
        default: return 0;
    }
}

}  // namespace

std::size_t envelope_memory(const Envelope& envelope) {
    std::size_t bytes = sizeof(Envelope) + text_memory(envelope.kind) + text_memory(envelope.run_id) +
                        text_memory(envelope.context);
    for (const auto& [name, value] : envelope.payload)
        bytes += block(kMapNodeLinks + sizeof(EnvelopePayload::value_type)) + text_memory(name) + json_memory(value);
    return bytes;
}

std::size_t batch_list_memory(const EnvelopeBatch& batch) {
    std::size_t bytes = sizeof(EnvelopeBatch);
    if (batch.capacity() > batch.size()) bytes += (batch.capacity() - batch.size()) * sizeof(Envelope);
    if (batch.capacity() > 0) bytes += kBlockOverhead;
    return bytes;
}

std::size_t batch_memory(const EnvelopeBatch& batch) {
    std::size_t bytes = batch_list_memory(batch);
    for (const Envelope& envelope : batch) bytes += envelope_memory(envelope);
    return bytes;
}

}  // namespace vondrik
