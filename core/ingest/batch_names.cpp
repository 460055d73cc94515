/*
 * Walks a batch's series names through visit_series_names for three purposes: refusing names the
 * storage cannot keep, counting distinct series against the storage's bound, and estimating how
 * many bytes each series grows by. A callback that returns false stops the visit of that envelope.
 * In refuse_unstorable_names and batch_series it also stops the loop over envelopes. Names are
 * held as string_views into the batch, so the batch must outlive the sets and the returned
 * SeriesGrowth views.
 */
#include "core/ingest/batch_names.hpp"

#include "core/ingest/convert.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vondrik {

std::optional<StorageError> refuse_unstorable_names(const Storage& storage, const EnvelopeBatch& batch) {
    std::optional<StorageError> refused;
    // Steps of one series repeat its name; each is checked once.
    std::unordered_set<std::string_view> checked;
    for (const Envelope& envelope : batch) {
        const bool storable = visit_series_names(envelope, [&](std::string_view name) {
            // A name seen before returns true, so the walk goes on without asking the storage
            // again.
            if (!checked.insert(name).second) return true;
            const auto [key, context] = split_key_context(name);
            // Only the latest answer is kept, and the walk stops at the first refusal, so that
            // refusal is the one returned.
            refused = storage.check_series_name(key, context);
            return !refused;
        });
        if (!storable) break;
    }
    return refused;
}

// A batch bound of 2,000 series gives a backlog bound of 20,000. A bound of 0 stays 0, which means
// no bound.
std::size_t max_backlog_series(const Storage& storage) { return storage.max_batch_series() * kBacklogBatches; }

namespace {

// A row as JSON: its members' names and numbers, beside the texts of its names.
constexpr std::uint64_t kMetricRowBytes = 112;
constexpr std::uint64_t kHistogramRowBytes = 256;
constexpr std::uint64_t kBucketBytes = 24;  // a bucket limit or count, and its comma

std::uint64_t bucket_entries(const Envelope& envelope) {
    std::uint64_t entries = 0;
    for (const auto& [name, value] : envelope.payload) {
        // Every array in the payload counts its elements. Arrays of 10 limits and 11 counts give
        // 21 entries, so a histogram row is estimated at 256 + 24 × 21 = 760 bytes.
        if (value.is_array()) entries += value.size();
    }
    return entries;
}

}  // namespace

std::vector<SeriesGrowth> batch_growth(const EnvelopeBatch& batch) {
    std::vector<SeriesGrowth> series;
    std::unordered_map<std::string, std::size_t> index;
    std::string id;
    for (const Envelope& envelope : batch) {
        const bool histogram = envelope.kind == "histogram";
        const std::uint64_t row = histogram ? kHistogramRowBytes + kBucketBytes * bucket_entries(envelope) : kMetricRowBytes;
        visit_series_names(envelope, [&](std::string_view name) {
            // The id joins the run, a null byte, the name and a kind letter. The same name in
            // another run, or as a metric rather than a histogram, is therefore a separate series.
            id.assign(envelope.run_id).push_back('\0');
            id.append(name).push_back(histogram ? 'h' : 'm');
            // try_emplace stores the index the new entry will get only when the id is new; a
            // repeat finds the existing index.
            auto [found, fresh] = index.try_emplace(id, series.size());
            if (fresh) {
                const auto [key, context] = split_key_context(name);
                series.push_back(SeriesGrowth{envelope.run_id, key, context, histogram, 0});
            }
            SeriesGrowth& one = series[found->second];
            // Every row also repeats the texts of its run, key and context, so each row adds their
            // lengths to the JSON estimate.
            one.bytes += row + envelope.run_id.size() + one.key.size() + one.context.size();
            return true;
        });
    }
    return series;
}

std::size_t batch_series(const Storage& storage, const EnvelopeBatch& batch) {
    const std::size_t bound = storage.max_batch_series();
    if (bound == 0) return 0;
    struct Series {
        std::string_view run_id;
        std::string_view name;
        bool histogram;
        bool operator==(const Series&) const = default;
    };
    struct SeriesHash {
        std::size_t operator()(const Series& s) const noexcept {
            // The histogram flag goes in the lowest bit, so a metric and a histogram of the same
            // name tend to hash apart. Equality still tells them apart either way.
            const std::size_t h = std::hash<std::string_view>{}(s.run_id) * 31 + std::hash<std::string_view>{}(s.name);
            return h * 2 + (s.histogram ? 1 : 0);
        }
    };
    std::unordered_set<Series, SeriesHash> seen;
    for (const Envelope& envelope : batch) {
        const bool histogram = envelope.kind == "histogram";
        const bool under = visit_series_names(envelope, [&](std::string_view name) {
            seen.insert(Series{envelope.run_id, name, histogram});
            // The walk stops once the set passes the bound, so the count returned is at most bound
            // + 1.
            return seen.size() <= bound;
        });
        if (!under) break;
    }
    return seen.size();
}

}  // namespace vondrik
