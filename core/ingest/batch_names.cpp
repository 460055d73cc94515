#include "core/ingest/batch_names.hpp"

#include "core/ingest/convert.hpp"

#include <string_view>
#include <unordered_set>

namespace vondrik {

std::optional<StorageError> refuse_unstorable_names(const Storage& storage, const EnvelopeBatch& batch) {
    std::optional<StorageError> refused;
    // Steps of one series repeat its name; each is checked once.
    std::unordered_set<std::string_view> checked;
    for (const Envelope& envelope : batch) {
        const bool storable = visit_series_names(envelope, [&](std::string_view name) {
            if (!checked.insert(name).second) return true;
            const auto [key, context] = split_key_context(name);
            refused = storage.check_series_name(key, context);
            return !refused;
        });
        if (!storable) break;
    }
    return refused;
}

}  // namespace vondrik
