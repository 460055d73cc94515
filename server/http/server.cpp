#include "server/http/server.hpp"

#include "core/log/logger.hpp"
#include "server/http/arriving_body.hpp"
#include "server/http/body_room.hpp"
#include "server/http/connection_cap.hpp"
#include "server/http/head_budget.hpp"
#include "server/http/write_budget.hpp"
#include "server/log_targets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vondrik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A head's buffer grows by a quarter of what it holds, at least this much.
constexpr std::size_t kHeadStep = 1024;
// A finished head's buffer larger than this is given back before its request is served.
constexpr std::size_t kKeptHeadBuffer = 16 * 1024;
// Room a body takes ahead of what has arrived: at least what one read brings in.
constexpr std::size_t kBodyStep = 64 * 1024;
// What one read of a body nothing reads brings in at most.
constexpr std::size_t kDropStep = 4 * 1024;
// What an open connection holds besides its buffer (its socket, timer and coroutine), counted
// with its head, or with a body nothing reads.
constexpr std::size_t kConnectionBytes = 4 * 1024;

using Strand = asio::strand<asio::io_context::executor_type>;

// What the server keeps of each open connection, touched only on the connection's strand
// (but `idle`, read by begin_shutdown through a post to that strand).
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    bool idle = true;
    bool expired = false;  // the last deadline armed has passed
    std::uint64_t heads_begun = 0;
    std::uint64_t head_reading = 0;  // the number of the head being read, else 0
    ConnectionCap::Slot* slot = nullptr;  // its place under the cap, while it is served
    std::uint64_t answers_begun = 0;
    std::uint64_t answer_writing = 0;  // the number of the answer (or piece) being written, else 0

    // A read or write that outlasts `limit` is cancelled, which ends the connection. Nothing is
    // timed while a request is handled: the connection is not waiting on its client then.
    void arm(std::chrono::milliseconds limit) {
        const std::uint64_t armed = ++deadline_generation;
        expired = false;
        deadline.expires_after(limit);
        deadline.async_wait([weak = weak_from_this(), armed](boost::system::error_code ec) {
            auto self = weak.lock();
            // A handler queued just before the read completed finds a newer generation.
            if (ec || !self || self->deadline_generation != armed) return;
            self->expired = true;
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
        });
    }
    void disarm() {
        ++deadline_generation;
        deadline.cancel();
    }

private:
    asio::steady_timer deadline;
    std::uint64_t deadline_generation = 0;
};

// Ends the write of the answer numbered `number` on `conn` when the bound on unsent answers takes
// its room: the write is cancelled, which ends the connection. Does nothing once it is written.
std::function<void()> answer_ender(const std::shared_ptr<Connection>& conn, std::uint64_t number) {
    return [weak = std::weak_ptr<Connection>(conn), number] {
        auto c = weak.lock();
        if (!c) return;
        asio::post(c->socket.get_executor(), [c, number] {
            if (c->answer_writing != number) return;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        });
    };
}

// How reading a body ended.
struct BodyRead {
    enum class End { Done, TooLarge, Refused, TimedOut, Failed } end = End::Done;
    std::optional<Response> answer;  // for Refused: the room could not be had
    bool stalled = false;            // for TimedOut: too slow for the room it held while others waited
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io_, const Service& service_, std::shared_ptr<ShutdownSignal> shutdown_,
         ConnectionLimits limits_)
        : io(io_), service(service_), shutdown(std::move(shutdown_)), limits(limits_),
          unsent(limits_.unsent_answers, limits_.write, limits_.write_stall), heads(limits_.unfinished_heads + limits_.connections * kConnectionBytes),
          cap(limits_.connections, limits_.connections_per_address), acceptor(asio::make_strand(io_)) {}

    asio::io_context& io;
    const Service& service;
    std::shared_ptr<ShutdownSignal> shutdown;
    const ConnectionLimits limits;
    WriteBudget unsent;
    std::atomic<bool> refusing{false};  // answers are being refused for the bound on unsent bytes
    HeadBudget heads;
    ConnectionCap cap;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable closed_cv;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::uint64_t id, ConnectionCap::Slot slot);
    // Refuses a connection past the cap with a short 503 and closes it, without waiting.
    void refuse(tcp::socket& socket);
    std::atomic<std::uint64_t> refused_connections{0};
    std::atomic<std::int64_t> refusal_said{0};  // steady clock, seconds

    // One request read from a connection, ready for its handler.
    struct Incoming {
        Request req;
        std::optional<Response> refusal;  // the route's gate refused it from its head
        unsigned version = 11;
        bool keep_alive = false;
        bool body_unread = false;  // refused or too large: the connection ends after the answer
    };
    // Reads the next request on `conn`, first waiting for it when `idle`; nullopt when the
    // connection is to end (its client left or broke the protocol, which is answered here). Its
    // client is `peer` until a check verifies who asks.
    asio::awaitable<std::optional<Incoming>> read_request(const std::shared_ptr<Connection>& conn,
                                                          beast::flat_buffer& buffer, ClientKey peer, bool idle);
    // Hands the request to the service and writes its answer; false when the connection is to end.
    asio::awaitable<bool> answer(const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer, Incoming& in);
    // Reads a request head from `peer` into `buffer`, first waiting for its first byte when
    // `idle`; counted among the unfinished heads from that byte on (the first head of a
    // connection from its start): a connection waiting for its next request is the cap's alone.
    asio::awaitable<boost::system::error_code> read_head(const std::shared_ptr<Connection>& conn,
                                                         beast::flat_buffer& buffer,
                                                         bhttp::request_parser<ArrivingBody>& parser,
                                                         ClientKey peer, bool idle);
    // Counts what `conn` holds among the unfinished heads until the result is dropped; closed for
    // the bound, the connection's read is cancelled.
    HeadBudget::Head count_head(const std::shared_ptr<Connection>& conn, ClientKey peer);
    // Counts `bytes` for the head being read on `conn`, `received` of it arrived so far, under the
    // head bound and the cap; false once the connection was closed for either.
    static bool hold_head(Connection& conn, HeadBudget::Head& head, std::size_t bytes, std::size_t received);
    // Reads the rest of a body nothing reads, of `length` bytes (else chunked), and throws it away
    // as it arrives; meanwhile the connection holds what a head holds, under the same bound.
    asio::awaitable<BodyRead::End> drop_body(const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer,
                                             bhttp::request_parser<ArrivingBody>& parser, ClientKey peer,
                                             std::optional<std::size_t> length, std::size_t limit,
                                             bool expect_continue);
    void forget(std::uint64_t id);
    // Counts an answer's body among the unsent bytes of its client until written, ended by `end`
    // should the bound take its room; refused (and said once) when no room can be had.
    WriteBudget::Hold hold_answer(std::size_t bytes, ClientKey client, std::function<void()> end);
};

namespace {

Request head_of(const bhttp::request<ArrivingBody>& in) {
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    r.version = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : in) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    return r;
}

// Writes `buffers` whole. Every piece that makes progress restarts the write deadline, so a slow
// reader is served and one that stops reading is cut off.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(Connection& conn, const Buffers& buffers,
                                                     std::chrono::milliseconds limit,
                                                     std::function<void()> progressed = {}) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        conn.arm(limit);
        auto [ec, n] = co_await conn.socket.async_write_some(rest, use_tuple);
        conn.disarm();
        if (ec) co_return ec;
        rest.consume(n);
        if (progressed) progressed();
    }
    co_return boost::system::error_code{};
}

// The same for a message through its serializer; with `head_only`, its head alone.
template <class Serializer>
asio::awaitable<boost::system::error_code> write_serialized(Connection& conn, Serializer& sr,
                                                            std::chrono::milliseconds limit, bool head_only = false) {
    if (head_only) sr.split(true);
    while (!(head_only ? sr.is_header_done() : sr.is_done())) {
        conn.arm(limit);
        auto [ec, n] = co_await bhttp::async_write_some(conn.socket, sr, use_tuple);
        (void)n;
        conn.disarm();
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

template <class Message>
asio::awaitable<boost::system::error_code> write_message(Connection& conn, Message& msg,
                                                         std::chrono::milliseconds limit) {
    bhttp::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> sr{msg};
    co_return co_await write_serialized(conn, sr, limit);
}

// An answer: its head, then its body, each piece of which that leaves tells `unsent` that its
// reader keeps up. A body of kAlwaysWritten or less goes with its head in one write.
asio::awaitable<boost::system::error_code> write_answer(Connection& conn, bhttp::response<bhttp::string_body>& msg,
                                                        WriteBudget& unsent, const WriteBudget::Hold& counted,
                                                        std::chrono::milliseconds limit) {
    if (msg.body().size() <= kAlwaysWritten) co_return co_await write_message(conn, msg, limit);
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    if (auto ec = co_await write_serialized(conn, sr, limit, true)) co_return ec;
    co_return co_await write_all(conn, asio::buffer(msg.body()), limit,
                                 [&unsent, claim = counted.client()] { unsent.progressed(claim); });
}

// A status that ends the connection: bare, or with `error` (plain JSON text, nothing to escape)
// as its reason.
asio::awaitable<void> write_closing_status(Connection& conn, bhttp::status status, unsigned version,
                                           std::chrono::milliseconds limit, std::string_view error = {}) {
    bhttp::response<bhttp::string_body> out{status, version};
    out.keep_alive(false);
    if (!error.empty()) {
        out.set(bhttp::field::content_type, "application/json");
        out.body() = "{\"error\":\"" + std::string(error) + "\"}";
    }
    out.prepare_payload();
    co_await write_message(conn, out, limit);
}

// True when the client has closed its side and sent nothing more (or the socket failed); never
// blocks.
bool client_closed(tcp::socket& socket) {
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Where a body nothing reads is read into: one buffer of each thread's, used only between two
// waits, so a body that trickles in holds nothing but its connection while it waits for more.
// Not inlined: a coroutine may resume on another thread.
[[gnu::noinline]] char* drop_scratch() {
    thread_local std::array<char, kDropStep> scratch;
    return scratch.data();
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Room for the next read of a head: a quarter of what the buffer holds, at least kHeadStep, and
// no more, so its memory follows the bytes received (a flat_buffer left to itself doubles).
void make_head_room(beast::flat_buffer& buffer) {
    const std::size_t size = buffer.size();
    if (buffer.capacity() - size >= kHeadStep) return;
    const std::size_t room = std::max(kHeadStep, size / 4);
    const std::size_t max = buffer.max_size();
    buffer.max_size(size + room);
    buffer.prepare(room);
    buffer.max_size(max);
}

template <class Msg>
void copy_head(Msg& out, const Response& in) {
    for (const auto& [name, value] : in.headers.fields()) out.insert(name, value);
}

// The chunked body of a streamed response.
class SocketStream final : public EventStream {
public:
    struct Core {
        Core(std::shared_ptr<Connection> c, asio::any_io_executor ex)
            : conn(std::move(c)), socket(conn->socket), timer(ex), executor(ex) {}
        std::shared_ptr<Connection> conn;
        tcp::socket& socket;
        asio::steady_timer timer;
        asio::any_io_executor executor;
        bool notified = false;
        bool gone = false;      // the client left or a write failed
        bool stopping = false;  // the server is draining
        bool aborted = false;   // the producer gave up: no final chunk
        bool watching = false;

        bool peer_closed() const { return client_closed(socket); }

        void client_gone() {
            gone = true;
            timer.cancel();
        }
        void stop() {
            stopping = true;
            timer.cancel();
        }
    };

    SocketStream(std::shared_ptr<Connection> conn, asio::any_io_executor ex, std::shared_ptr<ShutdownSignal> shutdown,
                 WriteBudget& unsent, ClientKey client, std::chrono::milliseconds write_limit)
        : core_(std::make_shared<Core>(std::move(conn), ex)), shutdown_(std::move(shutdown)), unsent_(unsent),
          client_(client), write_limit_(write_limit) {
        std::weak_ptr<Core> weak = core_;
        shutdown_id_ = shutdown_->subscribe([weak] {
            if (auto c = weak.lock()) asio::post(c->executor, [c] { c->stop(); });
        });
        watch_client();
    }

    ~SocketStream() override {
        shutdown_->unsubscribe(shutdown_id_);
        core_->timer.cancel();
        if (core_->watching) {
            boost::system::error_code ec;
            core_->socket.cancel(ec);
        }
    }

    asio::awaitable<bool> send(std::string_view data) override {
        if (core_->gone || core_->aborted) co_return false;
        // Over the bound on unsent bytes the stream ends, cut off, as if its client had left.
        Connection& conn = *core_->conn;
        const std::uint64_t number = ++conn.answers_begun;
        const auto hold = unsent_.take(data.size(), client_, answer_ender(core_->conn, number));
        if (!hold) {
            core_->client_gone();
            co_return false;
        }
        const auto chunk = bhttp::make_chunk(asio::buffer(data));
        conn.answer_writing = number;
        const auto ec = co_await write_all(conn, chunk, write_limit_);
        conn.answer_writing = 0;
        if (ec) core_->client_gone();
        co_return !core_->gone;
    }

    asio::awaitable<Wake> wait(std::chrono::milliseconds timeout) override {
        if (!open()) co_return Wake::Closed;
        if (!core_->notified) {
            core_->timer.expires_after(timeout);
            auto [ec] = co_await core_->timer.async_wait(use_tuple);
            (void)ec;
        }
        if (!open()) co_return Wake::Closed;
        if (core_->notified) {
            core_->notified = false;
            co_return Wake::Notified;
        }
        // The watch below may miss a close that raced with it; look again on every time-out.
        if (core_->peer_closed()) {
            core_->client_gone();
            co_return Wake::Closed;
        }
        co_return Wake::TimedOut;
    }

    std::function<void()> notifier() override {
        std::weak_ptr<Core> weak = core_;
        return [weak] {
            if (auto c = weak.lock()) {
                asio::post(c->executor, [c] {
                    c->notified = true;
                    c->timer.cancel();
                });
            }
        };
    }

    bool open() const override { return !core_->gone && !core_->stopping && !core_->aborted; }

    void abort() override { core_->aborted = true; }

    // Whether the response may be ended with its final chunk.
    bool completable() const { return !core_->gone && !core_->aborted; }

private:
    // A client that goes away makes the socket readable with nothing to read.
    void watch_client() {
        core_->watching = true;
        std::weak_ptr<Core> weak = core_;
        core_->socket.async_wait(tcp::socket::wait_read, asio::bind_executor(core_->executor,
            [weak](boost::system::error_code ec) {
                auto c = weak.lock();
                if (!c) return;
                c->watching = false;
                if (ec == asio::error::operation_aborted) return;
                if (ec || c->peer_closed()) c->client_gone();
            }));
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<ShutdownSignal> shutdown_;
    WriteBudget& unsent_;
    const ClientKey client_;
    const std::chrono::milliseconds write_limit_;
    std::uint64_t shutdown_id_ = 0;
};

// After refusing a body we did not read, stop sending, then drain what the client still sends
// for a moment, so it reads our answer instead of a reset.
asio::awaitable<void> lingering_close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(std::chrono::seconds(2));
    timer.async_wait([&socket](boost::system::error_code e) {
        if (!e) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    std::array<char, 16384> buf;
    std::size_t drained = 0;
    while (drained < 64 * 1024 * 1024) {
        auto [e, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (e) break;
        drained += n;
    }
    timer.cancel();
    socket.close(ec);
}

// Cancels the read of a body that holds room and fills it too slowly while others wait for room,
// as its room judges by the bytes `filled` into its current step; looked at every eighth of
// `limit` while the body is read. Touched on the connection's strand only; once stopped it
// touches nothing but itself, however late its timer fires.
struct BodyStall : std::enable_shared_from_this<BodyStall> {
    BodyStall(tcp::socket& s, BodyRoom& r, std::chrono::milliseconds l)
        : socket(s), room(r), limit(l), timer(s.get_executor()) {}

    // A read begins, `filled` bytes into the body's current step.
    void reading(std::size_t now_filled) {
        filled = now_filled;
        active = true;
        if (!armed) arm();
    }
    // Waiting for room: not the client's doing.
    void waiting() { active = false; }
    void stop() {
        stopped = true;
        timer.cancel();
    }

    void arm() {
        armed = true;
        timer.expires_after(limit / 8);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            self->armed = false;
            if (!ec && !self->stopped) self->check();
        });
    }
    void check() {
        if (!active || !room.stalled(filled, limit)) return arm();
        stalled = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }

    tcp::socket& socket;
    BodyRoom& room;
    const std::chrono::milliseconds limit;
    asio::steady_timer timer;
    std::size_t filled = 0;
    bool active = false;
    bool armed = false;
    bool stopped = false;
    bool stalled = false;
};

// Reads the rest of a body of at most `length` bytes. With `room`, the body takes room there in
// steps, the next once the last is filled, and reads no more than the room it holds; nothing is
// taken before its first byte has come (but when the client waits for "100 Continue": that is
// sent once the first step is held).
asio::awaitable<BodyRead> read_body(Connection& conn, beast::flat_buffer& buffer,
                                    bhttp::request_parser<ArrivingBody>& parser, BodyRoom* room,
                                    std::size_t length, bool expect_continue, const ConnectionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole body, growing with its declared length, so that a body that
    // trickles in keeps no connection for ever; it runs on while the body waits for room.
    Clock::duration left = limits.body + limits.body_per_64kib * static_cast<long>((length + 65535) / 65536);
    Clock::time_point armed_at;
    bool armed = false;
    const auto run_clock = [&] {
        if (armed) return;
        conn.arm(std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero())));
        armed_at = Clock::now();
        armed = true;
    };
    const auto stop_clock = [&] {
        if (!armed) return;
        conn.disarm();
        left -= Clock::now() - armed_at;
        armed = false;
    };
    std::shared_ptr<BodyStall> stall;
    // Reads stop at the room held: the buffer may not grow past it.
    const std::size_t buffer_max = buffer.max_size();
    const auto end = [&](BodyRead::End how, std::optional<Response> answer = std::nullopt) {
        stop_clock();
        if (stall) stall->stop();
        buffer.max_size(buffer_max);
        return BodyRead{how, std::move(answer)};
    };

    boost::system::error_code ec;
    bool continued = !expect_continue;
    if (room && continued && buffer.size() == 0) {
        run_clock();
        auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, use_tuple);
        ec = wec;
    }
    std::size_t held = 0;
    std::size_t step_begun = 0;  // the room held before the step taken last
    while (!ec && !parser.is_done()) {
        if (room) {
            const std::size_t arrived = parser.get().body().size() + buffer.size();
            if (arrived >= held && held < length) {
                // The step is filled: the next, for what a read may bring.
                const std::size_t wanted = std::min(length, arrived + kBodyStep);
                if (!room->try_take(wanted - held)) {
                    const auto asked = Clock::now();
                    stop_clock();
                    if (stall) stall->waiting();
                    if (auto refusal = co_await room->take(wanted - held))
                        co_return end(BodyRead::End::Refused, std::move(refusal));
                    // A body's clock never stops: the wait counts against its time.
                    left -= Clock::now() - asked;
                    if (left <= Clock::duration::zero()) co_return end(BodyRead::End::TimedOut);
                }
                step_begun = held;
                held = wanted;
            }
            buffer.max_size(buffer.size() + std::max<std::size_t>(held > arrived ? held - arrived : 0, 1));
            if (!stall) stall = std::make_shared<BodyStall>(conn.socket, *room, limits.body_stall);
            stall->reading(arrived - std::min(arrived, step_begun));
        }
        if (!continued) {
            continued = true;
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
            if (co_await write_message(conn, cont, limits.write)) co_return end(BodyRead::End::Failed);
        }
        run_clock();
        auto [rec, n] = co_await bhttp::async_read_some(conn.socket, buffer, parser, use_tuple);
        (void)n;
        ec = rec;
    }
    const bool stalled = stall && stall->stalled;
    const bool timed_out = (armed && conn.expired) || stalled;
    if (!ec) {
        if (room) room->complete();
        co_return end(BodyRead::End::Done);
    }
    if (ec == bhttp::error::body_limit) co_return end(BodyRead::End::TooLarge);
    if (!timed_out) co_return end(BodyRead::End::Failed);
    auto read = end(BodyRead::End::TimedOut);
    read.stalled = stalled;
    co_return read;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    bool failing = false;
    while (!stopping.load()) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
        if (ec) {
            if (stopping.load() || ec == asio::error::operation_aborted) break;
            // Out of descriptors and the like: the connection stays queued in the kernel, so wait
            // a little instead of spinning, and say so once until accepting works again.
            if (!failing) log::warn(kHttpLog, "accept failed", {{"error", ec.message()}});
            failing = true;
            asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await t.async_wait(use_tuple);
            continue;
        }
        failing = false;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        boost::system::error_code peer_ec;
        const auto peer_endpoint = socket.remote_endpoint(peer_ec);
        const ClientKey peer = ClientKey::peer(peer_ec ? std::string() : peer_endpoint.address().to_string());
        auto conn = std::make_shared<Connection>(std::move(socket));
        // Past the cap, an idle or unfinished connection is closed for this one (ConnectionCap
        // says whose), or it is refused.
        auto slot = cap.open(peer, [weak = std::weak_ptr<Connection>(conn)] {
            auto c = weak.lock();
            if (!c) return;
            asio::post(c->socket.get_executor(), [c] {
                boost::system::error_code ec;
                c->socket.close(ec);
            });
        });
        if (!slot) {
            refuse(conn->socket);
            continue;
        }
        std::uint64_t id;
        {
            std::lock_guard guard(mutex);
            id = next_id++;
            connections.emplace(id, conn);
        }
        auto ex = conn->socket.get_executor();
        asio::co_spawn(ex, serve(conn, id, std::move(*slot)), asio::detached);
    }
}

void HttpServer::Impl::refuse(tcp::socket& socket) {
    static constexpr std::string_view kRefused =
        "HTTP/1.1 503 Service Unavailable\r\nretry-after: 5\r\naccess-control-allow-origin: *\r\n"
        "content-length: 0\r\nconnection: close\r\n\r\n";
    (void)::send(socket.native_handle(), kRefused.data(), kRefused.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    // Said at most once a minute, with the number refused since.
    const std::uint64_t refused = ++refused_connections;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
    auto said = refusal_said.load();
    if ((said == 0 || now - said >= 60) && refusal_said.compare_exchange_strong(said, now)) {
        refused_connections -= refused;
        log::warn(kHttpLog, "connection refused: no idle or unfinished connection to close for it past the cap on "
                            "connections",
                  {{"refused", refused},
                   {"open", static_cast<std::uint64_t>(cap.open_count())},
                   {"limit", static_cast<std::uint64_t>(cap.total())},
                   {"per_address", static_cast<std::uint64_t>(cap.per_address())}});
    }
}

void HttpServer::Impl::forget(std::uint64_t id) {
    std::lock_guard guard(mutex);
    connections.erase(id);
    closed_cv.notify_all();
}

WriteBudget::Hold HttpServer::Impl::hold_answer(std::size_t bytes, ClientKey client, std::function<void()> end) {
    auto hold = unsent.take(bytes, client, std::move(end));
    if (!hold) {
        if (!refusing.exchange(true))
            log::warn(kHttpLog, "answers refused to a client over its share of the bound on unsent answers",
                      {{"unsent", static_cast<std::uint64_t>(unsent.unsent())},
                       {"limit", static_cast<std::uint64_t>(unsent.limit())}});
    } else if (bytes > kAlwaysWritten) {
        refusing = false;
    }
    return hold;
}

HeadBudget::Head HttpServer::Impl::count_head(const std::shared_ptr<Connection>& conn, ClientKey peer) {
    // Closed for the bound, the read is cancelled as a deadline would, unless it is done.
    const std::uint64_t number = ++conn->heads_begun;
    auto head = heads.start(peer, [weak = std::weak_ptr<Connection>(conn), number] {
        auto c = weak.lock();
        if (!c) return;
        asio::post(c->socket.get_executor(), [c, number] {
            if (c->head_reading != number) return;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        });
    });
    conn->head_reading = number;
    return head;
}

bool HttpServer::Impl::hold_head(Connection& conn, HeadBudget::Head& head, std::size_t bytes, std::size_t received) {
    return head.hold(bytes, received) && (!conn.slot || conn.slot->reading(conn.head_reading, bytes, received));
}

asio::awaitable<BodyRead::End> HttpServer::Impl::drop_body(const std::shared_ptr<Connection>& conn,
                                                           beast::flat_buffer& buffer,
                                                           bhttp::request_parser<ArrivingBody>& parser,
                                                           ClientKey peer, std::optional<std::size_t> length,
                                                           std::size_t limit, bool expect_continue) {
    tcp::socket& socket = conn->socket;
    if (expect_continue) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        if (co_await write_message(*conn, cont, limits.write)) co_return BodyRead::End::Failed;
    }
    // A chunked body goes through the parser, which hands its bytes to nothing.
    std::size_t chunked = 0;
    bool past_limit = false;
    parser.body_limit(limit);
    auto on_chunk = [&](std::uint64_t, std::string_view data, boost::system::error_code& ec) -> std::size_t {
        chunked += data.size();
        if (chunked > limit) {
            past_limit = true;
            ec = bhttp::error::body_limit;
            return 0;
        }
        return data.size();
    };
    if (!length) parser.on_chunk_body(on_chunk);
    std::size_t left = length.value_or(0);

    auto head = count_head(conn, peer);
    const auto declared = length.value_or(limit);
    conn->arm(limits.body + limits.body_per_64kib * static_cast<long>((declared + 65535) / 65536));
    std::size_t received = 0;
    BodyRead::End end = BodyRead::End::Done;
    while (true) {
        // What is here already.
        if (length) {
            const std::size_t here = std::min(left, buffer.size());
            buffer.consume(here);
            left -= here;
            if (left == 0) break;
        } else if (buffer.size() > 0) {
            boost::system::error_code ec;
            while (buffer.size() > 0 && !parser.is_done() && !ec) {
                const std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                if (used == 0 && !ec) ec = bhttp::error::need_more;
            }
            if (parser.is_done()) break;
            if (ec && ec != bhttp::error::need_more) {
                end = past_limit || ec == bhttp::error::body_limit ? BodyRead::End::TooLarge : BodyRead::End::Failed;
                break;
            }
            // A chunk's size line longer than a read is no body worth reading on.
            if (buffer.size() >= kDropStep) {
                end = BodyRead::End::TooLarge;
                break;
            }
        }
        if (buffer.size() == 0) buffer.shrink_to_fit();
        if (!hold_head(*conn, head, buffer.capacity() + kConnectionBytes, received)) {
            end = BodyRead::End::Failed;
            break;
        }
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec) {
            end = conn->expired ? BodyRead::End::TimedOut : BodyRead::End::Failed;
            break;
        }
        const std::size_t room = length ? std::min(left, kDropStep) : kDropStep - buffer.size();
        char* into = length ? drop_scratch() : static_cast<char*>(buffer.prepare(room).data());
        const auto n = ::recv(socket.native_handle(), into, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            end = BodyRead::End::Failed;
            break;
        }
        received += static_cast<std::size_t>(n);
        if (length) {
            left -= static_cast<std::size_t>(n);
            if (left == 0) break;
        } else {
            buffer.commit(static_cast<std::size_t>(n));
        }
    }
    conn->disarm();
    conn->head_reading = 0;
    co_return end;
}

asio::awaitable<boost::system::error_code> HttpServer::Impl::read_head(
    const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer,
    bhttp::request_parser<ArrivingBody>& parser, ClientKey peer, bool idle) {
    boost::system::error_code ec;
    if (idle) {
        // A connection between requests holds no buffer, and only the cap counts it; the head
        // begins with its first byte.
        conn->arm(limits.idle);
        auto [wec] = co_await conn->socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec) {
            // Idle too long, shutting down, closed for the cap, or the socket failed: the
            // connection ends without a word.
            co_return asio::error::operation_aborted;
        }
    }
    auto head = count_head(conn, peer);
    conn->arm(limits.head);
    std::size_t received = buffer.size();
    while (true) {
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != bhttp::error::need_more) break;  // the head is in, or is malformed
            ec = {};
        }
        make_head_room(buffer);
        if (!hold_head(*conn, head, buffer.capacity() + kConnectionBytes, received)) {
            ec = asio::error::operation_aborted;
            break;
        }
        auto [rec, n] = co_await conn->socket.async_read_some(buffer.prepare(buffer.capacity() - buffer.size()),
                                                              use_tuple);
        buffer.commit(n);
        received += n;
        if (rec == asio::error::eof) {
            if (parser.got_some()) {
                parser.put_eof(ec);
            } else {
                ec = bhttp::error::end_of_stream;
            }
            break;
        }
        if (rec) {
            ec = rec;
            break;
        }
    }
    conn->head_reading = 0;
    if (!ec && buffer.capacity() > kKeptHeadBuffer) buffer.shrink_to_fit();
    co_return ec;
}

asio::awaitable<std::optional<HttpServer::Impl::Incoming>> HttpServer::Impl::read_request(
    const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer, ClientKey peer, bool idle) {
    tcp::socket& socket = conn->socket;
    bhttp::request_parser<ArrivingBody> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied once the head is in: an announced length over it is answered,
    // not treated as a broken request.
    parser.body_limit(boost::none);
    const auto hec = co_await read_head(conn, buffer, parser, peer, idle);
    conn->disarm();
    conn->idle = false;
    if (hec) {
        if (hec == bhttp::error::end_of_stream || hec == asio::error::operation_aborted ||
            hec == asio::error::connection_reset || hec == asio::error::eof || !socket.is_open())
            co_return std::nullopt;
        co_await write_closing_status(*conn, bhttp::status::bad_request, 11, limits.write);
        co_return std::nullopt;
    }
    Incoming in;
    in.version = parser.get().version() == 10 ? 10 : 11;
    Request& req = in.req;
    req = head_of(parser.get());
    req.client = peer;
    const auto declared = parser.content_length();
    bool too_large = declared && *declared > kBodyLimit;

    if (!too_large) {
        // Waits here, with the body still unread, while its route has no room for it; a
        // route may refuse the request from its head alone.
        req.room_wait = limits.room_wait;
        req.body_in_hand = declared && *declared > 0 && buffer.size() >= *declared;
        // A request with neither a length nor chunks has no body: its length is 0.
        std::optional<std::size_t> length;
        if (declared) {
            length = static_cast<std::size_t>(*declared);
        } else if (!parser.chunked()) {
            length = 0;
        }
        in.refusal = co_await service.admit(req, length);
    }
    bool refused = in.refusal.has_value();
    if (!too_large && !refused && req.drop_body && !parser.is_done()) {
        // Nothing reads this body: it is thrown away as it arrives. One longer than any such
        // body may be is not read at all; its answer goes and the connection closes.
        const bool expect = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
        const std::optional<std::size_t> length =
            declared ? std::optional<std::size_t>(static_cast<std::size_t>(*declared)) : std::nullopt;
        BodyRead::End end = BodyRead::End::TooLarge;
        if (!length || *length <= req.body_limit)
            end = co_await drop_body(conn, buffer, parser, peer, length, req.body_limit, expect);
        if (end == BodyRead::End::TimedOut && socket.is_open()) {
            co_await write_closing_status(*conn, bhttp::status::request_timeout, in.version, limits.write,
                                          "the body did not arrive within its time");
            co_await lingering_close(socket);
        }
        if (end == BodyRead::End::TimedOut || end == BodyRead::End::Failed) co_return std::nullopt;
        in.keep_alive = parser.get().keep_alive() && end == BodyRead::End::Done;
        in.body_unread = end != BodyRead::End::Done;
        co_return in;
    }
    if (!too_large && !refused && !parser.is_done()) {
        // The route's gate may have lowered the limit, for a chunked body.
        const std::size_t limit = std::min(req.body_limit, kBodyLimit);
        parser.body_limit(limit);
        const bool expect = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
        const std::size_t length = declared ? static_cast<std::size_t>(*declared) : limit;
        BodyRead read = co_await read_body(*conn, buffer, parser, req.body_room.get(), length, expect, limits);
        if (read.end == BodyRead::End::TooLarge) {
            too_large = true;
        } else if (read.end != BodyRead::End::Done) {
            // What the body held is given back before anything else.
            req.admission.reset();
            req.body_room.reset();
            if (read.end != BodyRead::End::Refused) {
                if (read.end == BodyRead::End::TimedOut && socket.is_open()) {
                    co_await write_closing_status(
                        *conn, bhttp::status::request_timeout, in.version, limits.write,
                        read.stalled ? "the body came too slowly while others waited for room: send it again"
                                     : "the body did not arrive within its time");
                    co_await lingering_close(socket);
                }
                co_return std::nullopt;
            }
            in.refusal = std::move(read.answer);
            refused = true;
        }
    }
    if (too_large) {
        req.body_too_large = true;
    } else if (!refused) {
        req.body = std::move(parser.get().body());
    }
    in.keep_alive = parser.get().keep_alive() && !too_large && !refused;
    in.body_unread = too_large || refused;
    co_return in;
}

asio::awaitable<bool> HttpServer::Impl::answer(const std::shared_ptr<Connection>& conn, beast::flat_buffer& buffer,
                                               Incoming& in) {
    tcp::socket& socket = conn->socket;
    Request& req = in.req;
    const unsigned version = in.version;
    const bool head = req.method == "HEAD";
    bool keep_alive = in.keep_alive;

    req.answers = &unsent;
    // Bytes already buffered are the client's next request: it is still there.
    req.client_gone = [&socket, &buffer] { return buffer.size() == 0 && client_closed(socket); };
    Response res = co_await service.handle(req, std::move(in.refusal));
    // What the gate held is the handler's to keep, not the connection's.
    req.admission.reset();
    req.body_room.reset();
    if (stopping.load()) keep_alive = false;

    if (res.stream && !head) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
        copy_head(out, res);
        out.chunked(true);
        out.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr{out};
        if (co_await write_serialized(*conn, sr, limits.write, true)) co_return false;
        bool completable = true;
        {
            SocketStream stream(conn, socket.get_executor(), shutdown, unsent, req.client, limits.write);
            try {
                co_await res.stream(stream);
            } catch (const std::exception& e) {
                log::error(kHttpLog, "event stream failed", {{"error", std::string_view(e.what())}});
            }
            completable = stream.completable();
        }
        if (!completable) co_return false;
        if (co_await write_all(*conn, bhttp::make_chunk_last(), limits.write)) co_return false;
        co_return !stopping.load() && keep_alive;
    }

    if (head) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
        copy_head(out, res);
        if (!bodiless_status(res.status) && !res.stream) out.content_length(res.body.size());
        out.keep_alive(keep_alive);
        if (co_await write_message(*conn, out, limits.write)) co_return false;
    } else {
        // Counted from here until written; the hold outlives the message holding the body.
        const std::uint64_t number = ++conn->answers_begun;
        const std::size_t bytes = bodiless_status(res.status) ? 0 : res.body.size();
        auto hold = hold_answer(bytes, req.client, bytes > 0 ? answer_ender(conn, number) : nullptr);
        if (!hold) {
            res = Response::retry_later();
            hold = unsent.take(0, req.client);
        }
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
        copy_head(out, res);
        if (!bodiless_status(res.status)) {
            out.body() = std::move(res.body);
            out.content_length(out.body().size());
        }
        out.keep_alive(keep_alive);
        conn->answer_writing = number;
        const auto ec = co_await write_answer(*conn, out, unsent, hold, limits.write);
        conn->answer_writing = 0;
        if (ec) co_return false;
    }
    if (in.body_unread) {
        co_await lingering_close(socket);
        co_return false;
    }
    co_return keep_alive;
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> conn, std::uint64_t id,
                                              ConnectionCap::Slot slot) {
    auto self = shared_from_this();
    struct Forget {
        Impl* impl;
        std::uint64_t id;
        ~Forget() { impl->forget(id); }
    } forget_on_exit{this, id};

    tcp::socket& socket = conn->socket;
    conn->slot = &slot;
    beast::flat_buffer buffer;
    bool first_request = true;
    // Who asks until a check verifies a caller: the address, so that credentials nobody checked
    // never make a client of their own.
    boost::system::error_code peer_ec;
    const auto peer_endpoint = socket.remote_endpoint(peer_ec);
    const ClientKey peer = ClientKey::peer(peer_ec ? std::string() : peer_endpoint.address().to_string());
    try {
        while (true) {
            if (stopping.load()) break;
            conn->idle = true;
            // The first head begins with its connection; a later one is waited for first.
            const bool idle = !first_request && buffer.size() == 0;
            first_request = false;
            // Waiting for or reading a request, the connection may be closed for the cap (its head
            // says how it stands as it is read); not while it is handled and answered.
            if (idle && !slot.waiting()) break;
            auto in = co_await read_request(conn, buffer, peer, idle);
            if (!in || !slot.busy()) break;
            if (!co_await answer(conn, buffer, *in)) break;
            // Between requests a connection keeps no more than the next request's bytes already in.
            buffer.shrink_to_fit();
        }
    } catch (const std::exception& e) {
        log::error(kHttpLog, "connection failed", {{"error", std::string_view(e.what())}});
    }
    conn->slot = nullptr;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

HttpServer::HttpServer(asio::io_context& io, const Service& service, std::shared_ptr<ShutdownSignal> shutdown,
                       ConnectionLimits limits)
    : impl_(std::make_shared<Impl>(io, service, std::move(shutdown), limits)) {}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::bind(std::string_view address) {
    std::vector<tcp::endpoint> endpoints;
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    boost::system::error_code ec;
    // A literal address first: "1.2.3.4:80" or "[::1]:80".
    std::string literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    const auto ip = asio::ip::make_address(literal, ec);
    unsigned long port_number = 0;
    try {
        std::size_t used = 0;
        port_number = std::stoul(port, &used);
        if (used != port.size() || port_number > 65535) throw std::out_of_range("port");
    } catch (...) {
        return std::unexpected(std::string("invalid port value"));
    }
    if (!ec && (host.front() == '[' || !ip.is_v6())) {
        endpoints.emplace_back(ip, static_cast<unsigned short>(port_number));
    } else {
        tcp::resolver resolver(impl_->io);
        auto results = resolver.resolve(host, port, ec);
        if (!ec) {
            for (const auto& r : results) endpoints.push_back(r.endpoint());
        }
        if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));
    }
    std::string last_error = "could not resolve to any address";
    for (const auto& ep : endpoints) {
        tcp::acceptor& a = impl_->acceptor;
        boost::system::error_code e;
        if (a.is_open()) a.close(e);
        a.open(ep.protocol(), e);
        if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) a.bind(ep, e);
        if (!e) a.listen(1024, e);
        if (!e) return {};
        last_error = e.message() + " (os error " + std::to_string(e.value()) + ")";
        a.close(e);
    }
    return std::unexpected(last_error);
}

unsigned short HttpServer::local_port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::start() { asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached); }

void HttpServer::begin_shutdown() {
    auto impl = impl_;
    if (impl->stopping.exchange(true)) return;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl->shutdown->trigger();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard guard(impl->mutex);
        for (auto& [id, weak] : impl->connections) {
            if (auto c = weak.lock()) open.push_back(std::move(c));
        }
    }
    for (auto& c : open) {
        asio::post(c->socket.get_executor(), [c] {
            // A connection waiting for its next request closes now; one busy with a request
            // finishes it and then sees `stopping`.
            if (c->idle) {
                boost::system::error_code ec;
                c->socket.cancel(ec);
            }
        });
    }
}

std::size_t HttpServer::unfinished_heads() const { return impl_->heads.held(); }

std::size_t HttpServer::open_connections() const { return impl_->cap.open_count(); }

std::size_t HttpServer::wait_closed(std::chrono::milliseconds timeout, std::size_t remaining) {
    std::unique_lock guard(impl_->mutex);
    impl_->closed_cv.wait_for(guard, timeout, [&] { return impl_->connections.size() <= remaining; });
    return impl_->connections.size();
}

}  // namespace vondrik::http
