#include "server/cache/lttb_cache.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vondrik {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    LttbCache::Clock fn() {
        return [this] { return now; };
    }
};

LttbCache::Answer series(int n) { return "[" + std::to_string(n) + "]"; }

TEST(LttbCache, EntriesLiveStrictlyLessThanTheirLifetime) {
    FakeClock clock;
    LttbCache cache(500, 10s, clock.fn());
    EXPECT_FALSE(cache.get("k"));
    cache.set("k", series(1));
    clock.now += 9900ms;
    ASSERT_TRUE(cache.get("k"));
    EXPECT_EQ(*cache.get("k"), series(1));
    clock.now += 100ms;  // exactly the lifetime
    EXPECT_FALSE(cache.get("k"));
    EXPECT_EQ(cache.size(), 1u);  // expired entries stay until evicted or replaced

    cache.set("k", series(2));  // replacing restarts the lifetime
    clock.now += 5s;
    EXPECT_EQ(cache.get("k"), series(2));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(LttbCache, AFullCacheEvictsTheOldestEvenWhenTheKeyIsPresent) {
    FakeClock clock;
    LttbCache cache(500, 10s, clock.fn());
    for (int i = 0; i < 500; ++i) {
        cache.set("k" + std::to_string(i), series(i));
        clock.now += 1ms;
    }
    EXPECT_EQ(cache.size(), 500u);

    cache.set("new", series(-1));
    EXPECT_EQ(cache.size(), 500u);
    EXPECT_FALSE(cache.get("k0"));
    EXPECT_TRUE(cache.get("k1"));

    // Storing a present key into a full cache still evicts the oldest other entry.
    clock.now += 1ms;
    cache.set("k250", series(7));
    EXPECT_EQ(cache.size(), 499u);
    EXPECT_FALSE(cache.get("k1"));
    EXPECT_EQ(cache.get("k250"), series(7));
}

// Besides its entries, the cache bounds its bytes: the oldest answers go to make room, an answer
// over an eighth of the budget is not kept, and expired answers go whenever one is stored.
TEST(LttbCache, KeepsItsAnswersWithinItsByteBudget) {
    FakeClock clock;
    constexpr std::size_t kBudget = 8000;
    LttbCache cache(500, 10s, clock.fn(), kBudget);
    const auto answer = [](char c) { return LttbCache::Answer(998, c); };  // 1,000 bytes with its key
    for (char c = 'a'; c < 'a' + 8; ++c) {
        cache.set(std::string("k") + c, answer(c));
        clock.now += 1ms;
    }
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.bytes(), kBudget);

    cache.set("ki", answer('i'));  // the oldest makes room
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_LE(cache.bytes(), kBudget);
    EXPECT_FALSE(cache.get("ka"));
    EXPECT_EQ(cache.get("ki"), answer('i'));
    EXPECT_TRUE(cache.get("kb"));

    // Just over an eighth is not kept, and takes the key's older answer with it.
    cache.set("kb", LttbCache::Answer(kBudget / 8 - 1, 'x'));
    EXPECT_FALSE(cache.get("kb"));
    EXPECT_EQ(cache.size(), 7u);
    EXPECT_EQ(cache.bytes(), 7000u);
    cache.set("kb", LttbCache::Answer(kBudget / 8 - 2, 'y'));  // an eighth exactly is kept
    EXPECT_TRUE(cache.get("kb"));

    // Once expired, every answer goes when the next is stored, however few there are.
    clock.now += 10s;
    cache.set("new", series(1));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), std::string("new").size() + series(1).size());

    cache.drop_run("x");
    cache.drop_all();
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(LttbCache, KeysTellEveryQueryApart) {
    using O = std::optional<std::string>;
    struct Q {
        const char* run;
        O key;
        O context;
        std::uint64_t max_points;
    };
    const Q queries[] = {
        {"r1", "loss", std::nullopt, 1000},
        {"r1", "loss", "", 1000},
        {"r1", std::nullopt, "loss", 1000},
        {"r1", "", "loss", 1000},
        {"r1", std::nullopt, std::nullopt, 1000},
        {"r1", "", "", 1000},
        {"r1|loss", std::nullopt, std::nullopt, 1000},
        {"r1", "loss|", "", 1000},
        {"r1", "loss", "|", 1000},
        {"r1", "loss", std::nullopt, 100},
        {"r1", "loss1", std::nullopt, 00},
        {"r1", "1:x", "2:", 10},
        {"r1", "1", "x2:", 10},
        {"", std::nullopt, std::nullopt, 1},
        {"-", std::nullopt, std::nullopt, 1},
    };
    std::set<std::string> keys;
    for (const auto& q : queries) keys.insert(LttbCache::make_key(q.run, q.key, q.context, q.max_points));
    EXPECT_EQ(keys.size(), std::size(queries));
    EXPECT_EQ(LttbCache::make_key("r1", "loss", std::nullopt, 1000),
              LttbCache::make_key("r1", std::string("loss"), std::nullopt, 1000));
}

// A deleted run's answers go, and only its own, however alike other run ids look.
TEST(LttbCache, DroppingARunForgetsItsAnswersOnly) {
    LttbCache cache(500, 10s);
    const std::string gone = LttbCache::make_key("r1", "loss", std::nullopt, 1000);
    const std::string gone_too = LttbCache::make_key("r1", std::nullopt, "eval", 10);
    const std::string kept[] = {LttbCache::make_key("r10", "loss", std::nullopt, 1000),
                                LttbCache::make_key("r", "1", std::nullopt, 1000),
                                LttbCache::make_key("2:r1", "loss", std::nullopt, 1000),
                                LttbCache::make_key("", "r1", std::nullopt, 1000)};
    cache.set(gone, series(1));
    cache.set(gone_too, series(2));
    for (const auto& key : kept) cache.set(key, series(3));
    cache.drop_run("r1");
    EXPECT_FALSE(cache.get(gone));
    EXPECT_FALSE(cache.get(gone_too));
    for (const auto& key : kept) EXPECT_TRUE(cache.get(key)) << key;
    EXPECT_EQ(cache.size(), std::size(kept));
    cache.drop_all();
    EXPECT_EQ(cache.size(), 0u);
}

// An answer read from storage before a deletion is not kept once the deletion dropped the run.
TEST(LttbCache, AnswersReadBeforeADropAreNotStored) {
    LttbCache cache(500, 10s);
    const std::string key = LttbCache::make_key("r1", "loss", std::nullopt, 1000);
    const std::uint64_t before = cache.drops();
    cache.drop_run("other");
    cache.set_unless_dropped(before, key, series(1));
    EXPECT_FALSE(cache.get(key));
    cache.set_unless_dropped(cache.drops(), key, series(2));
    EXPECT_EQ(cache.get(key), series(2));
}

}  // namespace
}  // namespace vondrik
