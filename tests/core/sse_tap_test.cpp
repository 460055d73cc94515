/*
 * Checks that SseTap turns each metric envelope of a converted batch into live events, one per
 * series, and sends them to whoever has subscribed. Each case uses a fresh channel, subscribes,
 * feeds the batch through on_batch and compares everything the receiver holds. Histograms, other
 * envelope kinds and envelopes without numbers send nothing.
 */
#include "core/taps/sse_tap.hpp"

#include "tests/support/envelopes.hpp"

#include <gtest/gtest.h>

namespace vondrik {

// gtest finds this PrintTo by argument-dependent lookup in SseEventData's namespace, so a failed
// comparison prints run, key, context and each (step, value) point.
void PrintTo(const SseEventData& e, std::ostream* os) {
    *os << e.run_id << " " << e.key << " [" << e.context << "]";
    for (const auto& [step, value] : e.points) *os << " (" << step << ", " << value << ")";
}

namespace {

using testing::metric;

// Takes events until try_recv reports anything but Value, so it also stops on an empty channel
// without blocking.
std::vector<SseEventData> drain(LiveEventReceiver& rx) {
    std::vector<SseEventData> out;
    for (auto got = rx.try_recv(); got.status == RecvStatus::Value; got = rx.try_recv()) out.push_back(*got.value);
    return out;
}

TEST(SseTap, EventsPerEnvelopeAndSeries) {
    struct Case {
        const char* name;
        EnvelopeBatch batch;
        std::vector<SseEventData> events;
    };
    // In the first case "train/loss" becomes key "loss" with context "train", the string "note"
    // makes no event, and step 4 turns into the point's 4.0. In the fourth, "x" and "/x" both land
    // in key "x", and the "/x" point comes first.
    const std::vector<Case> cases = {
        {"one event per series, one point each",
         {metric("r", 4, {{"train/loss", 0.5}, {"lr", 1}, {"note", "x"}})},
         {{"r", "lr", "", {{4.0, 1.0}}}, {"r", "loss", "train", {{4.0, 0.5}}}}},
        {"histograms and other kinds make no event",
         {Envelope{"histogram", "r", 1, 1.0, "", {{"w", nullptr}, {"num", 2}}},
          Envelope{"text", "r", 1, 1.0, "", {{"a", 1}}}},
         {}},
        {"never merged across envelopes",
         {metric("r", 1, {{"loss", 3.0}}), metric("q", 1, {{"loss", 8.0}}), metric("r", 2, {{"loss", 2.0}})},
         {{"r", "loss", "", {{1.0, 3.0}}}, {"q", "loss", "", {{1.0, 8.0}}}, {"r", "loss", "", {{2.0, 2.0}}}}},
        {"names of one series in one envelope share an event",
         {metric("r", 7, {{"x", 1.0}, {"/x", 2.0}})},
         {{"r", "x", "", {{7.0, 2.0}, {7.0, 1.0}}}}},
        {"an envelope without numbers makes no event", {metric("r", 1, {{"nan", nullptr}})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveEventSender tx = make_live_event_channel();
        // The receiver subscribes before the tap sends anything, otherwise the events would be
        // lost as in the test below.
        auto rx = tx.subscribe();
        SseTap tap(tx);
        EXPECT_TRUE(tap.on_batch(ConvertedBatch(c.batch)));
        EXPECT_EQ(drain(rx), c.events);
    }
}

TEST(SseTap, NobodyListeningSucceedsAndKeepsNothing) {
    LiveEventSender tx = make_live_event_channel();
    SseTap tap(tx);
    const EnvelopeBatch batch = {metric("r", 1, {{"loss", 1.0}})};
    EXPECT_TRUE(tap.on_batch(ConvertedBatch(batch)));
    // A receiver that subscribes after the send finds the channel empty, so nothing was buffered
    // for late listeners.
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
}

}  // namespace
}  // namespace vondrik
