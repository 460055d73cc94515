#pragma once

// The bounded queue of whole envelope batches between producers (the ingest endpoint, a
// tracker's log_batch) and the single ingestion writer.

#include "core/ingest/envelope.hpp"
#include "core/util/counted_hold.hpp"
#include "core/util/fair_room.hpp"
#include "core/util/ranked_line.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik {

inline constexpr std::size_t kIngestQueueCapacity = 10'000;
// Decoded data the queue holds at most (see batch_memory). A batch takes five to ten times its
// wire size once decoded, so the batch count alone lets a few clients posting 2 MiB batches fill
// the machine. With this bound a server under that load stays under 1 GiB resident, its
// waiting requests, the writer's work and SQLite's mapped pages included.
inline constexpr std::size_t kIngestQueueMaxBytes = std::size_t{256} << 20;
// How long a wait for the writer (a release, a shutdown, a run's deletion) lasts without any batch
// being stored or finished before it gives up: a writer that still stores is waited for however
// long it takes, one stuck on a lock or a dead disk is not.
inline constexpr std::chrono::milliseconds kIngestStallLimit = std::chrono::seconds(30);
// How long the writer may be held by a storage that cannot take its batch (a lock, a full disk)
// before new batches are refused: most locks pass sooner, and clients keep what the server may
// not be able to store.
inline constexpr std::chrono::milliseconds kIngestHeldLimit = std::chrono::seconds(3);

class IngestQueue {
public:
    // Room held for a batch that is not decoded yet: one place and some bytes, counted as if
    // queued, so a producer that waits before it reads its input keeps everything it will hold
    // inside the queue's bounds. Released when dropped, or when its batch is sent; shrinking it
    // lets waiting producers in; it never grows. Must not outlive its queue.
    using Reservation = CountedHold<IngestQueue, ClientKey>;
    // Told once with the reservation, or with an empty one when the queue was closed first.
    using ReserveCallback = std::function<void(Reservation)>;

    // Full when it holds `capacity` batches or when a batch would take it beyond `max_bytes` of
    // decoded data; a batch larger than that alone is still taken once the queue is empty and
    // the consumer has finished every batch it took.
    // One client holds at most a share of both (kClientShare), its reservations and the batches
    // it sent through them until the consumer takes them, unless it holds nothing else.
    // `max_cost` bounds the work the consumer has yet to do for the batches accepted and not
    // finished, in the units a producer gives with each batch (offer); 0: no bound. One client
    // holds at most a share of it too, its batches counting until the consumer finished them, and
    // the clients holding some fill it up to a reserve (kCostReserve) kept for those holding none,
    // however many clients there are.
    explicit IngestQueue(std::size_t capacity = kIngestQueueCapacity, std::size_t max_bytes = kIngestQueueMaxBytes,
                         std::size_t max_cost = 0);
    // Waiting reservations are refused.
    ~IngestQueue();

    IngestQueue(const IngestQueue&) = delete;
    IngestQueue& operator=(const IngestQueue&) = delete;

    // Every send takes the batch's decoded size in bytes, as the decoder reported it.

    // Waits while the queue is full. False when it is closed or its consumer is gone.
    bool send(EnvelopeBatch batch, std::size_t bytes);
    // Queues the batch in the room `room` held, sized as `room` is now; never waits. False when
    // the queue was closed meanwhile (the batch is dropped, the room released).
    bool send(EnvelopeBatch batch, Reservation room);
    // The same for a batch that costs the consumer `cost` (see max_cost); never waits. Taken only
    // when its client's share of the cost and the bound have room for it and nobody waits for
    // cost ahead of it (async_wait_cost): a small batch (kSmallSlice) within the whole bound, a
    // larger one within the bound less that slice when its client holds no cost (nothing accepted
    // unfinished), less the reserve when it holds some. Only a batch into a backlog holding no
    // cost passes the bound. `batch` and `room` are moved from only when it is queued: a batch refused stays with the producer, which may wait for cost
    // (async_wait_cost) or tell its caller to come back.
    enum class Offer { Queued, Closed, OverShare, Full };
    Offer offer(EnvelopeBatch&& batch, Reservation&& room, std::size_t cost);

    // Cost held for a producer that waited for it, counted as accepted until the batch it is
    // offered with is finished; given back when dropped unused. Must not outlive its queue.
    class CostHold {
    public:
        CostHold() = default;
        CostHold(CostHold&& other) noexcept;
        CostHold& operator=(CostHold&& other) noexcept;
        ~CostHold() { release(); }
        // False: refused, the queue was closed.
        explicit operator bool() const { return queue_ != nullptr; }
        std::size_t cost() const { return cost_; }
        void release();

    private:
        friend IngestQueue;
        CostHold(IngestQueue* queue, ClientKey client, std::size_t cost) : queue_(queue), client_(client), cost_(cost) {}
        IngestQueue* queue_ = nullptr;
        ClientKey client_{};
        std::size_t cost_ = 0;
    };
    // Queues the batch with the cost `held` holds for it, whatever else holds cost; Closed (and
    // nothing moved from) when the queue was closed.
    Offer offer(EnvelopeBatch&& batch, Reservation&& room, CostHold&& held);
    // Holds `cost` for `client` as soon as it may be: `done` is called with the hold, or with an
    // empty one once the queue is closed, at once on the calling thread when it may be now,
    // otherwise on the thread that gives cost back, outside the queue's lock. Waits are let in by
    // rank, not all woken: small waits first, the client that would hold least first, so that a
    // light client waits behind no heavy one; then larger waits of clients holding no cost, the
    // smallest first; then those of clients holding some, the one that would hold least first;
    // among equals the oldest wait. One larger than a share goes last; one that would pass its
    // client's share lets the others by until its client gives some back; the first one that
    // does not fit keeps those after it waiting. Each step costs O(log n) in the clients waiting.
    // Returns the ticket that cancels the wait, 0 when `done` has run already.
    using CostCallback = std::function<void(CostHold)>;
    std::uint64_t async_wait_cost(ClientKey client, std::size_t cost, CostCallback done);
    // False when the wait is no longer there: its `done` has run or is about to.
    bool cancel_cost_wait(std::uint64_t ticket);
    std::size_t cost_waiters() const;

    // For producers that must not block their thread: holds a place and `bytes` for `client` as
    // soon as they fit, then calls `done`. `done` runs on the calling thread when there is room
    // at once, otherwise on the thread that frees room or closes the queue, outside the queue's
    // lock; it should only hand the result over (for example post to an executor). Waiting
    // reservations are admitted by turns between clients (FairRoom), ahead of blocking senders;
    // one whose client holds its share lets the others pass. The ticket cancels the wait.
    std::uint64_t async_reserve(std::size_t bytes, ClientKey client, ReserveCallback done);
    // The same room when async_reserve would admit it at once (nobody waits in line, it fits,
    // the client is within its share); never waits or enters the line. An empty reservation when
    // the queue is closed, nullopt when the caller must wait in line for it.
    std::optional<Reservation> try_reserve(std::size_t bytes, ClientKey client);
    // Takes a waiting reservation out of the line; its `done` is never called. False when it
    // is no longer waiting (admitted, or refused by close): its `done` has run or is about to.
    bool cancel_reserve(std::uint64_t ticket);

    // The consumer's side: waits for the next batch; nullopt once the queue is closed and
    // everything buffered has been taken, or after close_receiver(). A batch taken leaves its
    // place and its client's share, but its bytes and its cost stay in the bound until the
    // consumer reports it finished (batches_finished): it is in memory until then.
    // Clients share what the consumer does by cost, not by batches (blocking senders are one
    // client): fair queuing on tags counted in cost, or for a batch given none in the values it
    // holds (at least 1), each client's batches in the order they were queued. A client that comes with work is tagged as if it
    // had been served up to now, so its batch waits behind the one taken last at most, however
    // many clients have backlogs; a client with a backlog gets its share of the cost, whatever
    // its batches cost. `cost`, when given, is told the batch's cost.
    std::optional<EnvelopeBatch> receive(std::size_t* cost = nullptr);
    std::optional<EnvelopeBatch> try_receive(std::size_t* cost = nullptr);
    // receive(), waiting at most `wait`: nullopt then too, and once the queue has ended (ended()).
    std::optional<EnvelopeBatch> receive_for(std::chrono::milliseconds wait, std::size_t* cost = nullptr);
    // Closed and empty, or its receiver closed: nothing more will come.
    bool ended() const;
    // For the consumer pausing between two tries of a batch: waits up to `pause`, and answers
    // true (at once) once close_receiver() was called.
    bool wait_receiver_closed(std::chrono::milliseconds pause);

    // No producer will send any more: later sends fail, buffered batches stay for the consumer.
    void close();
    // The consumer is gone: buffered batches are dropped and every send fails from now on.
    // Returns the number of batches dropped, those of waiting reservations included.
    std::size_t close_receiver();
    // The batches the consumer had taken and not finished when close_receiver() was first
    // called: given up with it, whatever the consumer does with them afterwards.
    std::uint64_t in_hand_at_close() const;

    bool is_closed() const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Decoded bytes of the batches queued now, of those taken and not finished yet, and of the
    // reservations held.
    std::size_t bytes() const;
    std::size_t reservations() const;
    std::size_t max_bytes() const { return max_bytes_; }
    // The cost of the batches accepted and not finished (see max_cost).
    std::size_t cost() const;
    std::size_t max_cost() const { return max_cost_; }
    // Sends and reservations waiting for room now; whether the consumer waits for a batch now.
    std::size_t waiting_senders() const;
    bool receiver_waiting() const;

    // Progress. Every batch the queue took counts as accepted (a producer may acknowledge it
    // from then on); it is settled once the consumer has finished it (stored it and shown it to
    // the taps) or it was dropped by close_receiver(). Batches are taken by turns, not in the
    // order they were accepted: settled() counts the accepted batches up to the first one not
    // settled yet. The consumer reports finished batches,
    // and, while it works on a long group, each batch it stored or gave up (progress that settles
    // nothing yet). A wait for settled batches gives up once `stall_limit` passed, on the queue's
    // stall clock, without any progress since it began.
    enum class WaitResult { Settled, Stalled };
    // Told once how the wait ended.
    using SettleCallback = std::function<void(WaitResult)>;
    using StallClock = std::function<std::chrono::steady_clock::time_point()>;

    // The first `count` batches taken and not finished yet are finished: their bytes leave the
    // bound.
    void batches_finished(std::size_t count);
    // The consumer sets aside the batches at these places (ascending) among those it has taken
    // and not finished, to finish them later and out of turn (a batch storage has no space for):
    // they stay accepted and unsettled, in the bounds, and batches_finished() passes over them.
    void set_aside(std::span<const std::size_t> places);
    // The batch at this place among those set aside (in the order set aside) is finished.
    void aside_finished(std::size_t place);
    // One batch stored, or given up, before its group is finished.
    void batch_progressed();
    std::uint64_t accepted() const;
    std::uint64_t settled() const;
    // Waits until the first `count` accepted batches are settled, holding the calling thread.
    WaitResult wait_settled(std::uint64_t count, std::chrono::milliseconds stall_limit = kIngestStallLimit) const;
    // The same wait for callers that must not block their thread. `done` runs once, outside the
    // queue's lock: with Settled on the calling thread when they are settled already, otherwise
    // on the consumer's thread; with Stalled from the check_stall() call that finds the limit
    // passed, or from the queue's destructor. It should only hand the result over. Returns the
    // wait's id for check_stall(), 0 when `done` has run already. Waits, blocking or not, are
    // numbered from 1 in the order they begin.
    std::uint64_t async_wait_settled(std::uint64_t count, std::chrono::milliseconds stall_limit, SettleCallback done);
    // Nobody is woken when a limit passes: the caller of an asynchronous wait asks again once the
    // time answered here is over (a blocking wait asks itself). Ends the wait `id` with Stalled
    // when its limit has passed, a blocking one too; otherwise answers how long it may still go
    // without progress. Nothing once it has ended.
    std::optional<std::chrono::steady_clock::duration> check_stall(std::uint64_t id);
    // Waits for settled batches under way now, blocking or not.
    std::size_t settle_waiters() const;
    // The consumer tells when storage begins to refuse the batch in its hands for a reason that
    // is not the batch's (a lock, a full disk), and when a store passes again. `already`: how
    // long the refused try had waited by then (a lock's busy wait).
    void consumer_held(bool held, std::chrono::steady_clock::duration already = {});
    // Whether the consumer has been held for `limit` or longer, on the stall clock.
    bool consumer_held_for(std::chrono::milliseconds limit) const;

    // Replaces the steady clock stall limits are measured on (before any wait begins); tests
    // move one by hand, so that no margin between their steps and a limit is left to the machine.
    void set_stall_clock(StallClock clock);

    // One client's share of the bound and of the places: this fraction of each.
    static constexpr std::size_t kClientShare = 4;
    // Batches decoding to more than kSmallBatchBytes leave the last part of the bytes, this
    // fraction, to smaller ones: a few points logged are taken at once beside a flood of large
    // batches waiting for the writer.
    static constexpr std::size_t kSmallBatchBytes = 64 * 1024;
    static constexpr std::size_t kSmallBytesSlice = 64;
    // The part of the cost bound that large batches of clients holding cost leave to clients
    // holding none: this fraction of it; and the part that large batches leave to small ones,
    // those costing at most as much.
    static constexpr std::size_t kCostReserve = 4;
    static constexpr std::size_t kSmallSlice = 20;

private:
    // Blocking sends belong to no client: they have no share.
    static constexpr ClientKey kNoClient = FairRoom<int>::kNoClient;
    struct Item {
        EnvelopeBatch batch;
        std::size_t bytes = 0;
        ClientKey client = kNoClient;
        std::size_t cost = 0;
        std::uint64_t number = 0;  // in the order accepted, from 0
        std::size_t weight = 1;    // what it counts for in the turns
    };
    // A batch taken and not finished yet.
    struct Taken {
        std::size_t bytes = 0;
        ClientKey client = kNoClient;
        std::size_t cost = 0;
        std::uint64_t number = 0;
    };
    struct PendingReserve {
        ReserveCallback done;
    };
    // What a batch or a reservation of `bytes` holds: one place, and its bytes in the bound and
    // in its client's share.
    static RoomAsk ask(std::size_t bytes, std::size_t places = 1) {
        return RoomAsk{bytes, places, bytes, bytes <= kSmallBatchBytes};
    }

    bool open_locked() const { return !closed_ && !receiver_gone_; }
    bool has_room_locked(std::size_t bytes) const { return room_.waiting() == 0 && room_.fits(bytes, 1); }
    // `cost_held`: the item's cost is counted already (a CostHold handed over).
    void push_locked(Item item, bool cost_held = false);
    // Moves the pending reservations that now fit into the room there is; returns their
    // callbacks, to run once the lock is released.
    void admit_locked(std::vector<std::function<void()>>& admitted);
    EnvelopeBatch pop_locked(std::vector<std::function<void()>>& admitted, std::size_t* cost);
    // What offer() answers for a batch of `cost` from `client`, given the cost held, those that
    // wait for cost aside.
    Offer judge_cost_locked(ClientKey client, std::size_t cost) const;
    std::size_t cost_share() const { return std::max<std::size_t>(max_cost_ / kClientShare, 1); }
    bool small_cost(std::size_t cost) const { return cost <= max_cost_ / kSmallSlice; }
    std::size_t client_cost_locked(ClientKey client) const;
    void add_cost_locked(ClientKey client, std::size_t cost);
    void remove_cost_locked(ClientKey client, std::size_t cost);
    // Holds cost for the waits that may go on now, in their order; closed, tells them all with
    // nothing. Their callbacks go to `told`, to run once the lock is let go.
    void admit_cost_locked(std::vector<std::function<void()>>& told);
    static void run_told(std::vector<std::function<void()>>& told);
    void give_back_cost(ClientKey client, std::size_t cost);
    // Marks batch `number` settled, moving the settled prefix on past the batches settled.
    void settle_locked(std::uint64_t number);
    std::uint64_t settled_prefix_locked() const { return prefix_; }
    void run_admitted(std::vector<std::function<void()>>& admitted);
    friend Reservation;
    // A reservation shrunk, or given back with its place.
    void resized(std::size_t from, std::size_t to, ClientKey client);
    void give_back(std::size_t bytes, ClientKey client) { return_room(client, bytes, 1); }
    // Gives bytes and places of reservations back and lets in whatever now fits.
    void return_room(ClientKey client, std::size_t bytes, std::size_t places);
    std::optional<EnvelopeBatch> take(std::unique_lock<std::mutex>& lock, std::size_t* cost);
    void fail_pending(std::vector<PendingReserve> pending);
    // Finishes the batches `pick` takes out of `from`, and lets in what their room admits.
    template <class Pick>
    void finish_taken(std::deque<Taken>& from, Pick pick);

    const std::size_t capacity_;
    const std::size_t max_bytes_;
    const std::size_t max_cost_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    mutable std::condition_variable progressed_;
    // Each client's queued batches in order, and the finish tag of the last one taken: a client
    // that comes back before the tags reach it is not served ahead of its share. A lane without
    // batches stays until the tags pass it.
    struct Lane {
        std::deque<Item> items;
        double finish = 0;
    };
    std::unordered_map<ClientKey, Lane> lanes_;
    // The first batch of each client with batches queued, tagged in cost with when it may start
    // and when it would finish were the writer shared evenly between the clients with work. A
    // batch may go once the work shared out so far (virtual_) reaches its start; of those that
    // may, the one finishing first goes, then the one whose client was served less before it,
    // then the one tagged first. So a light client's batch goes after the batch being written at most, however
    // many clients have heavy ones queued, and no client gets ahead of its share for long.
    struct Turn {
        double start = 0;
        double finish = 0;
        double served = 0;  // where its client's earlier batches finished
        std::uint64_t order = 0;
        ClientKey client;
    };
    static bool starts_after(const Turn& a, const Turn& b) {
        if (a.start != b.start) return a.start > b.start;
        return a.order > b.order;
    }
    static bool finishes_after(const Turn& a, const Turn& b) {
        if (a.finish != b.finish) return a.finish > b.finish;
        if (a.served != b.served) return a.served > b.served;
        return a.order > b.order;
    }
    void tag_locked(ClientKey client, Lane& lane, bool fresh);
    // Heaps: turns not yet due, by start; turns due, by finish.
    std::vector<Turn> pending_turns_;
    std::vector<Turn> due_turns_;
    double virtual_ = 0;  // the work shared out so far, per client with work
    std::size_t lanes_kept_ = 0;  // lanes left by the last sweep
    std::uint64_t last_order_ = 0;
    std::size_t queued_ = 0;
    std::size_t reserved_ = 0;  // reservations held
    // The cost of the batches accepted and not finished, in all and by client.
    std::size_t cost_ = 0;
    std::unordered_map<ClientKey, std::size_t> client_cost_;
    struct CostWait {
        std::size_t cost = 0;
        CostCallback done;
    };
    // Where a client's first wait for cost stands: small waits (by what their clients would
    // hold), then larger ones of clients holding none (by their cost), then those of clients
    // holding some (by what they would hold), then those larger than a share.
    struct CostRank {
        int group = 0;
        std::size_t amount = 0;
        friend bool operator<(const CostRank& a, const CostRank& b) {
            return a.group != b.group ? a.group < b.group : a.amount < b.amount;
        }
    };
    std::optional<CostRank> rank_cost_wait_locked(ClientKey client, const CostWait& wait) const;
    RankedLine<CostWait, CostRank> cost_line_{
        [this](ClientKey client, const CostWait& wait) { return rank_cost_wait_locked(client, wait); }};
    // Whether each batch accepted from the first one not settled (prefix_) on is settled, in a
    // ring of a power of two slots starting at ring_head_.
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(64);
    std::size_t ring_head_ = 0;
    std::uint64_t prefix_ = 0;
    // Queued batches and reservations; those of clients count in their shares until the
    // consumer takes them.
    FairRoom<PendingReserve> room_;
    // Each batch taken and not yet finished, in order: its bytes are still in memory, so still in
    // the bound, though out of their client's share; its cost is still to be paid.
    std::deque<Taken> taken_;
    std::deque<Taken> aside_;  // taken, set aside by the consumer, not finished
    std::size_t waiting_senders_ = 0;
    bool receiver_waiting_ = false;
    bool closed_ = false;
    bool receiver_gone_ = false;
    struct SettleWait {
        std::uint64_t id = 0;
        std::uint64_t count = 0;
        std::chrono::steady_clock::time_point since;
        std::chrono::milliseconds stall_limit{};
        SettleCallback done;                          // an asynchronous wait's
        std::optional<WaitResult>* answer = nullptr;  // a blocking wait's, written under the lock
    };
    std::chrono::steady_clock::time_point now_locked() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    // When a wait gives up unless progress comes first.
    std::chrono::steady_clock::time_point stall_deadline_locked(const SettleWait& wait) const {
        return std::max(wait.since, last_progress_) + wait.stall_limit;
    }
    // Ends the waits `ends` picks with `result`: a blocking one is answered here, and woken by the
    // caller; an asynchronous one's callback goes to `callbacks`, to run once the lock is let go.
    template <class Ends>
    void end_waits_locked(Ends ends, WaitResult result, std::vector<SettleCallback>& callbacks) const {
        std::erase_if(settle_waits_, [&](SettleWait& wait) {
            if (!ends(wait)) return false;
            if (wait.answer) *wait.answer = result;
            else callbacks.push_back(std::move(wait.done));
            return true;
        });
    }
    // Stamps progress and ends the waits now settled.
    void progressed_locked(std::vector<SettleCallback>& settled);
    static void run_callbacks(std::vector<SettleCallback>& callbacks, WaitResult result);

    std::optional<std::chrono::steady_clock::time_point> held_since_;
    std::uint64_t in_hand_at_close_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t settled_ = 0;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::time_point::min();
    StallClock clock_;
    mutable std::vector<SettleWait> settle_waits_;  // blocking and asynchronous
    mutable std::uint64_t last_settle_wait_id_ = 0;
};

}  // namespace vondrik
