#include "server/routes/metrics_room.hpp"

#include <algorithm>
#include <limits>

namespace vondrik::routes {

namespace {

constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();

std::size_t add(std::size_t a, std::size_t b) { return b > kMost - a ? kMost : a + b; }
std::size_t times(std::uint64_t n, std::size_t each) {
    return n > kMost / each ? kMost : static_cast<std::size_t>(n) * each;
}

// The rows storage returns of a series of `points` thinned to `limit`: the kept ranks and
// always the last point.
std::uint64_t rows_read(std::uint64_t points, std::uint64_t limit) { return points <= limit ? points : limit + 1; }

// A series object's text around its points, a text escaped at worst to six bytes a byte.
std::size_t frame_bytes(std::size_t texts) { return add(64, times(texts, 6)); }

// A record's members and names in its answer, and the record itself held (twice over for the
// list it is read into as that grows).
constexpr std::size_t kAnswerPerRecord = 128;
constexpr std::size_t kReadPerRecord = 256;
// A byte of stored text read, and answered: escaped at worst to six bytes. A record the store
// cannot count is at least its members' names in its file, which this covers.
constexpr std::size_t kReadPerByte = 6;
constexpr std::size_t kAnswerPerByte = 6;
// A table's data is read into a tree of values, many times its text.
constexpr std::size_t kTreePerByte = 24;
// A run's config and environment too. Measured (allocator's count over the text's bytes): a
// config of 100,000 float members 3.9, of short integer members 8.8, an array of zeros 8.4, of
// empty strings 25, of empty arrays 20, of {"":0} 27, of empty objects 31 (the most a byte of
// text makes).
constexpr std::size_t kConfigTreePerByte = 32;

}  // namespace

std::size_t AnswerRoom::total() const { return add(answer, reading); }

std::size_t AnswerRoom::reserve() const { return std::min<std::size_t>(answer, std::size_t{64} << 20); }

AnswerRoom single_query_room(std::span<const MetricSeriesCount> series, std::uint64_t limit,
                             std::uint64_t max_points) {
    AnswerRoom room{.answer = 2};
    for (const auto& s : series) {
        const std::uint64_t rows = rows_read(s.points, limit);
        const std::uint64_t answered = std::min(rows, std::max<std::uint64_t>(max_points, 1));
        room.answer = add(room.answer, add(frame_bytes(s.key.size() + s.context.size()),
                                           times(answered, kAnswerBytesPerPoint)));
        room.reading = std::max(room.reading, times(rows, kReadBytesPerRow));
    }
    return room;
}

std::uint64_t add_batch_item_room(AnswerRoom& room, std::span<const MetricSeriesCount> series,
                                  const MetricsQueryParams& item, std::uint64_t limit, std::uint64_t max_points) {
    std::uint64_t rows = 0;
    for (const auto& s : series) rows += rows_read(s.points, limit);
    const std::size_t texts = item.run_id.size() + (item.key ? item.key->size() : 0) +
                              (item.context ? item.context->size() : 0);
    room.answer = add(room.answer, add(frame_bytes(texts), times(std::min(rows, max_points), kAnswerBytesPerPoint)));
    room.reading = std::max(room.reading, times(rows, kReadBytesPerRow));
    return rows;
}

AnswerRoom histogram_room(const HistogramCount& count) {
    // A record's members and names, its numbers at their longest: about 300 bytes of text.
    constexpr std::size_t kAnswerPerRecord = 320;
    // The record itself, twice over for the list it is read into as that grows, and its texts'
    // blocks.
    constexpr std::size_t kReadPerRecord = 2 * sizeof(HistogramRow) + 64;
    AnswerRoom room{.answer = 2};
    room.answer = add(room.answer, add(times(count.records, kAnswerPerRecord), times(count.text_bytes, 6)));
    room.answer = add(room.answer, times(count.buckets, kHistogramAnswerBytesPerBucket));
    room.reading = add(times(count.records, kReadPerRecord), times(count.text_bytes, 1));
    room.reading = add(room.reading, times(count.buckets, kHistogramReadBytesPerBucket));
    return room;
}

AnswerRoom records_room(RunRecords what, const RecordsSize& size) {
    AnswerRoom room{.answer = 2};
    room.answer = add(room.answer, add(times(size.records, kAnswerPerRecord), times(size.bytes, kAnswerPerByte)));
    const std::size_t per_byte = what == RunRecords::Tables ? kTreePerByte : kReadPerByte;
    room.reading = add(times(size.records, kReadPerRecord), times(size.bytes, per_byte));
    return room;
}

AnswerRoom sized_records_room(const RecordsSize& size) { return records_room(RunRecords::Texts, size); }

namespace {

// A run's record and its other members held, and its members' names and times in its answer.
constexpr std::size_t kListedRunHeld = 1024;
constexpr std::size_t kListedRunAnswer = 512;
// A summary row answered: its name's quotes and '/', its five members' names and their numbers at
// their longest (about 170 bytes); its key and context escaped at worst to six bytes a byte.
constexpr std::size_t kSummaryRowAnswer = 192;
// A summary row held while its run is written: the row (twice over for the list it is read into as
// that grows), the blocks of its texts, its node in the names it is written by and, for an
// expression, in the values judged. Per byte of key and context: in the row, in its name, and in
// those values; and the row's copy of its run's id.
constexpr std::size_t kSummaryRowHeld = 2 * sizeof(SummaryRow) + 320;
constexpr std::size_t kSummaryHeldPerByte = 3;
// The run read last: its stored texts as read (SQLite's copy of the row, or the file's bytes) and
// as held while written.
constexpr std::size_t kRowHeldPerByte = 2;
// A run's members answered besides config and env, up to which kListedRunAnswer covers them escaped.
constexpr std::size_t kMembersCovered = 64;

}  // namespace

AnswerRoom runs_room(std::span<const RunSize> runs, bool trees) {
    AnswerRoom room{.answer = 2};
    std::size_t largest = 0;
    std::size_t largest_summary = 0;  // held: one run's summaries at a time
    for (const RunSize& run : runs) {
        room.answer = add(room.answer, add(kListedRunAnswer, static_cast<std::size_t>(run.bytes)));
        room.answer = add(room.answer, add(times(run.summary_rows, kSummaryRowAnswer),
                                           times(run.summary_bytes, kAnswerPerByte)));
        largest = std::max(largest, static_cast<std::size_t>(run.bytes));
        const std::size_t summary =
            add(times(run.summary_rows, add(kSummaryRowHeld, run.run_id.size())),
                times(run.summary_bytes, kSummaryHeldPerByte));
        largest_summary = std::max(largest_summary, summary);
    }
    room.reading = add(times(runs.size(), kListedRunHeld), times(largest, kRowHeldPerByte));
    if (trees) room.reading = add(room.reading, times(largest, kConfigTreePerByte));
    room.reading = add(room.reading, largest_summary);
    return room;
}

AnswerRoom listed_run_room(const ListedRun& listed) {
    const RunMeta& run = listed.run;
    const std::size_t members = run.run_id.size() + run.project.size() + run.name.value_or("").size() +
                                run.state.size() + run.sweep_id.value_or("").size();
    AnswerRoom room;
    if (members > kMembersCovered) room.answer = times(members - kMembersCovered, kAnswerPerByte - 1);
    for (const auto& [text, as_is] : {std::pair{&listed.config, listed.config_as_is},
                                      std::pair{&listed.env, listed.env_as_is}}) {
        if (as_is) continue;
        room.answer = add(room.answer, times(text->size(), kAnswerPerByte - 1));
        room.reading = std::max(room.reading, times(text->size(), kConfigTreePerByte));
    }
    return room;
}

AnswerRoom sweep_keys_room(const RecordsSize& size) {
    // A run's id and sweep id, and its place in its group, held and answered.
    constexpr std::size_t kRunHeld = 256;
    constexpr std::size_t kRunAnswer = 64;
    // Per byte of stored text: the names of the groups and the one run's names while it is read.
    // A name costs at least six bytes of text ("a":0,) and is held as a string in the run's list
    // (32) and in its group's (32), the set's node and bucket (64); a longer name's own block is
    // under its text. Names shared by every run of a group are held once. Measured (the server's
    // heap over the configs' text, answer and all): 8 runs of distinct four-byte names
    // {"abcd":0,...} about 20.
    constexpr std::size_t kNamesPerByte = 24;
    // One run's texts (the row and its copy), or on the file store a record whose texts are not
    // as our writer writes them read into a tree to check it, held while its names are read: at
    // most its config and environment, each under the request bound, as a tree.
    constexpr std::size_t kLargestRun = std::size_t{4} << 20;
    AnswerRoom room{.answer = 2};
    room.answer = add(room.answer, add(times(size.records, kRunAnswer), times(size.bytes, kAnswerPerByte)));
    room.reading = add(times(size.records, kRunHeld), times(size.bytes, kNamesPerByte));
    room.reading = add(room.reading, times(std::min<std::uint64_t>(size.bytes, kLargestRun), kConfigTreePerByte));
    return room;
}

AnswerRoom run_projects_room(const RecordsSize& size) {
    // A name held (twice over for the list it is read into as that grows) and its item's members.
    constexpr std::size_t kProjectHeld = 96;
    constexpr std::size_t kProjectAnswer = 32;
    AnswerRoom room{.answer = 2};
    room.answer = add(room.answer, add(times(size.records, kProjectAnswer), times(size.bytes, kAnswerPerByte)));
    room.reading = add(times(size.records, kProjectHeld), times(size.bytes, 2));
    return room;
}

AnswerRoom listed_records_room(ListedRecords what, std::uint64_t records) {
    // A share is a few short texts, answered as they are.
    constexpr std::size_t kShareHeld = 512;
    constexpr std::size_t kShareAnswer = 512;
    (void)what;
    AnswerRoom room{.answer = 2};
    room.answer = add(room.answer, times(records, kShareAnswer));
    room.reading = times(records, kShareHeld);
    return room;
}

std::size_t unlisted_rows_room(std::uint64_t counted, std::uint64_t read) {
    return read <= counted ? 0 : times(read - counted, kReadBytesPerRow + kAnswerBytesPerPoint);
}

void fit_answer(std::string& answer) {
    // A point takes about half what is reserved for it.
    if (answer.capacity() - answer.size() > std::max<std::size_t>(answer.size() / 4, 4096)) answer.shrink_to_fit();
}

}  // namespace vondrik::routes
