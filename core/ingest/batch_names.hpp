#pragma once

// The names of a batch checked against the storage before the batch is accepted: a batch whose
// rows the storage would refuse for their names is refused whole, while its producer can still
// tell the client, instead of being acknowledged and then dropped by the writer.

#include "core/ingest/envelope.hpp"
#include "core/storage/storage.hpp"

#include <optional>

namespace vondrik {

// The storage's refusal of the first series name of the batch it could not keep, in batch and
// row order; nothing when every name can be stored.
std::optional<StorageError> refuse_unstorable_names(const Storage& storage, const EnvelopeBatch& batch);

// The number of distinct series the batch writes (a run's series name, metrics and histograms
// apart), when it is over the storage's bound (Storage::max_batch_series); nothing otherwise.
// Counting stops just past the bound.
std::optional<std::size_t> series_over_bound(const Storage& storage, const EnvelopeBatch& batch);

}  // namespace vondrik
