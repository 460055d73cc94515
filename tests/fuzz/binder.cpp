// Records bound to JSON: the first byte picks a record (or a list of them), the rest is the body.
// A record that reads writes back to a text that reads as a record writing the same text.
// (Skipped members are only scanned: their strings are not checked for UTF-8, so what reads
// here need not be JSON to a stricter reader.)

#include "core/domain/record_json.hpp"
#include "server/routes/auth_records.hpp"
#include "server/routes/metrics_params.hpp"
#include "server/routes/runs_requests.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

void check_error(const JsonError& e) {
    FUZZ_CHECK(e.message.ends_with(" at line " + std::to_string(e.line) + " column " + std::to_string(e.column)));
}

template <class R>
void round_trip(std::string_view text, bool as_list) {
    if (as_list) {
        const auto list = read_json_list<R>(text);
        if (!list) return check_error(list.error());
        std::string written;
        write_json_list(written, *list);
        const auto again = read_json_list<R>(written);
        FUZZ_CHECK(again.has_value());
        std::string rewritten;
        write_json_list(rewritten, *again);
        FUZZ_CHECK(rewritten == written);
        return;
    }
    const auto record = read_json<R>(text);
    if (!record) return check_error(record.error());
    const std::string written = json_body(*record);
    const auto again = read_json<R>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json_body(*again) == written);
}

// Between them every member type the binder knows: texts, signed and unsigned integers,
// floats, booleans, JSON values, nested records, lists, optionals and defaulted members.
template <class... R>
struct Records {
    static constexpr std::size_t count = sizeof...(R);
    static void run(std::size_t pick, std::string_view text, bool as_list) {
        std::size_t i = 0;
        ((i++ == pick ? round_trip<R>(text, as_list) : void()), ...);
    }
};

using Bound = Records<RunMeta, MetricRow, HistogramRow, SummaryRow, TableRow, MediaRow, UserRow, ExploreRow,
                      routes::CreateRunRequest, routes::BatchQueryRequest, routes::LoginRequest, UserInfo>;

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    const std::size_t pick = input[0] % Bound::count;
    const bool as_list = (input[0] / Bound::count) % 2 == 1;
    Bound::run(pick, std::string_view(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1), as_list);
}

}  // namespace vondrik::fuzz
