#pragma once

// The names of a batch checked against the storage before the batch is accepted: a batch whose
// rows the storage would refuse for their names is refused whole, while its producer can still
// tell the client, instead of being acknowledged and then dropped by the writer.

#include "core/ingest/envelope.hpp"
#include "core/storage/storage.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace vondrik {

// The storage's refusal of the first series name of the batch it could not keep, in batch and
// row order; nothing when every name can be stored.
std::optional<StorageError> refuse_unstorable_names(const Storage& storage, const EnvelopeBatch& batch);

// The number of distinct series the batch writes (a run's series name, metrics and histograms
// apart), on a storage that bounds them (Storage::max_batch_series); counting stops just past the
// bound. 0 on a storage without the bound: there a batch's
// cost to the writer does not grow with its series.
std::size_t batch_series(const Storage& storage, const EnvelopeBatch& batch);

// The series the batch grows, each once (metrics and histograms apart), with about the bytes its
// new rows take stored as JSON: for the check of the disk's space (Storage::check_space) before
// the batch is acknowledged. Views into the batch.
std::vector<SeriesGrowth> batch_growth(const EnvelopeBatch& batch);

// On a storage that bounds a batch's series, the acknowledged batches not yet stored may write
// this many times as many in all (each batch counted by batch_series), so that what a shutdown
// must still store takes the writer seconds, not minutes: on the file store 20,000 series, about
// 20 s on a disk that syncs a thousand files a second.
inline constexpr std::size_t kBacklogBatches = 10;
// That bound; 0 (none) on a storage without the bound on a batch.
std::size_t max_backlog_series(const Storage& storage);

}  // namespace vondrik
