#pragma once

// The room a read of stored data takes from the bound on answers. A metric query's comes, from the series it is about to read
// (as storage lists them, with their numbers of points): its answer's text, and the most one
// read holds at once. A query is counted by what it reads and answers, not by what it asks: a
// query asking 50,000 points of a 5,000-point series takes room for 5,000.

#include "core/storage/storage.hpp"
#include "server/routes/metrics_params.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vondrik::routes {

// A row read and what building the answer makes of it (its point, the downsampling's pairs, the
// wall-time index), with room to spare.
inline constexpr std::size_t kReadBytesPerRow = 320;
// The longest text a point object can have ({"idx":..,"step":..,"value":..,"wall_time":..}):
// what the room counts for a point, and what the builders reserve for one.
inline constexpr std::size_t kAnswerBytesPerPoint = 128;

struct AnswerRoom {
    std::size_t answer = 0;   // at most the answer's text: the builder reserves it at once
    std::size_t reading = 0;  // the most one read holds while its series is turned into text
    std::size_t total() const;
    // What the builder reserves for its text: the answer's bound, up to a size past which
    // growing as it goes costs little.
    std::size_t reserve() const;
};

// GET /metrics: the listed series read one at a time, each thinned by storage to `limit` rows.
AnswerRoom single_query_room(std::span<const MetricSeriesCount> series, std::uint64_t limit,
                             std::uint64_t max_points);

// One item of the batch query: every listed series read at once, as one series, each thinned by
// storage to `limit` rows. Added to `room` (the items before it); returns the rows counted.
std::uint64_t add_batch_item_room(AnswerRoom& room, std::span<const MetricSeriesCount> series,
                                  const MetricsQueryParams& item, std::uint64_t limit, std::uint64_t max_points);

// GET /runs/{id}/histograms: every record of the selection read at once and written as one list.
// Its answer is the records' text (at most kHistogramAnswerBytesPerBucket a bucket, besides
// their other members and names), its reading the records held, their buckets at their widest.
inline constexpr std::size_t kHistogramAnswerBytesPerBucket = 25;
inline constexpr std::size_t kHistogramReadBytesPerBucket = 16;
AnswerRoom histogram_room(const HistogramCount& count);

// A listing of a run's texts, figures, tables or media, from the size storage gives before
// reading: the records held and their answer, sized by their stored bytes, a text counted as
// escaped at worst to six bytes a byte and a table's data as the tree it is read into.
AnswerRoom records_room(RunRecords what, const RecordsSize& size);

// A run's dashboards, a user's tokens, a page of reports or explores, from the size storage gives
// before reading: sized as texts are, their texts answered as strings.
AnswerRoom sized_records_room(const RecordsSize& size);

// The run listing's page, from each run's size storage gives before reading (size_each_run): the
// runs read one at a time, a run's stored texts and summary rows held while it is written (with
// `trees`, an expression's filter, its config as a tree as well), configs and environments
// answered as they are stored, every summary row answered with its name escaped at worst.
AnswerRoom runs_room(std::span<const RunSize> runs, bool trees);

// What a run read for the listing needs past what runs_room counted for it: texts not as is
// answered escaped at worst (kept in `answer`) and held as the tree they are read into while they
// are written (`reading`), and long names escaped at worst.
AnswerRoom listed_run_room(const ListedRun& run);

// The sweep listing, from the size of the runs it reads (size_runs): one run's stored texts (and
// on the file store its tree) held at a time, every config member name of the groups held and
// answered, each run's id held and answered.
AnswerRoom sweep_keys_room(const RecordsSize& size);

// A user's projects, from the size of their names (size_run_projects): each name held and
// answered escaped at worst.
AnswerRoom run_projects_room(const RecordsSize& size);

// A listing read whole before it is paged (the shares judged one by one), from the number of
// records storage counts: each held and answered at what a share takes.
enum class ListedRecords { Shares };
AnswerRoom listed_records_room(ListedRecords what, std::uint64_t records);

// Room for the rows a read returned past those its listing counted (points stored in between):
// each counted as read and answered. 0 when it returned no more.
std::size_t unlisted_rows_room(std::uint64_t counted, std::uint64_t read);

// Once built, an answer is counted by its size: a text whose reservation is far over its size
// gives the rest back.
void fit_answer(std::string& answer);

}  // namespace vondrik::routes
