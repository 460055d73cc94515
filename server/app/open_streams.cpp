/*
 * Keeps each entered stream in a registry keyed by run id, and lets each deletion hold, then end
 * or release, the streams it may touch. A Deleting adds itself to the list under way and a hold to
 * every stream it touches. enter() gives a new stream a hold for each touching deletion under way.
 * opened() and the Deleting destructor call refresh_locked, which turns a finished, decided hold
 * into ended() or drops it. One mutex, in the state the registry and every stream share, guards
 * all of this, and wake callbacks run only after it is released.
 */
#include "server/app/open_streams.hpp"

#include <algorithm>
#include <utility>

namespace vondrik {

namespace detail {

// Written under the registry's lock.
struct StreamDeletion {
    enum class Kind { Run, Project };
    Kind kind = Kind::Run;
    std::string name;
    // Set when the Deleting ends; removed then says whether storage removed anything, which is
    // true unless keep() was called.
    bool over = false;
    bool removed = false;
};

struct OpenStreamsState {
    std::mutex mutex;
    // Raw pointers: each OpenStream erases its own entry through position_ in its destructor.
    std::multimap<std::string, OpenStream*> streams;  // by run id
    // Deletions whose Deleting is alive; enter() gives a new stream a hold for each one that
    // touches it.
    std::vector<std::shared_ptr<StreamDeletion>> under_way;

    // Calls `fn` with each stream the deletion may touch; a project deletion looks at them all,
    // since the run ids of a project are not known here.
    template <typename Fn>
    void for_each_touched_locked(const StreamDeletion& deletion, Fn&& fn) {
        if (deletion.kind == StreamDeletion::Kind::Run) {
            const auto [first, last] = streams.equal_range(deletion.name);
            for (auto it = first; it != last; ++it) fn(*it->second);
        } else {
            for (auto& [run_id, stream] : streams) fn(*stream);
        }
    }
};

}  // namespace detail

namespace {

using detail::StreamDeletion;

// May the deletion take the stream's run? A stream whose project is not known yet may be in
// any project.
bool touches(const StreamDeletion& deletion, const std::string& run_id, const std::optional<std::string>& project) {
    if (deletion.kind == StreamDeletion::Kind::Run) return run_id == deletion.name;
    return !project || *project == deletion.name;
}

void call_all(const std::vector<std::function<void()>>& wakes) {
    for (const auto& wake : wakes) wake();
}

}  // namespace

OpenStream::OpenStream(std::shared_ptr<detail::OpenStreamsState> registry, std::string run_id)
    : registry_(std::move(registry)), run_id_(std::move(run_id)) {}

// Multimap iterators stay valid across other inserts and erases, so position_ still names this
// stream's entry.
OpenStream::~OpenStream() {
    const std::lock_guard lock(registry_->mutex);
    registry_->streams.erase(position_);
}

void OpenStream::refresh_locked() {
    // A hold on a stream whose project was unknown is decided once the project is known.
    std::erase_if(holds_, [&](const auto& deletion) {
        // The project became known and is not the deleted one: the hold is dropped and the stream
        // goes on.
        if (!touches(*deletion, run_id_, project_)) return true;
        const bool decided = deletion->kind == StreamDeletion::Kind::Run || project_.has_value();
        // Example: a project deletion ends while the stream's project is unknown. The hold stays
        // and held() stays true; opened() later ends the stream if the project matches, or
        // releases it if not.
        if (!deletion->over || !decided) return false;
        // A deletion kept by keep() only lets go of the hold, so the stream goes on.
        if (deletion->removed) ended_.store(true);
        return true;
    });
    held_.store(!holds_.empty());
}

void OpenStream::opened(const std::string& project) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(registry_->mutex);
        project_ = project;
        const bool was_held = held_.load();
        refresh_locked();
        // The wake is copied under the lock because on_change may replace it, and it is called
        // after unlocking.
        if (was_held != held_.load() || ended_.load()) wake = wake_;
    }
    if (wake) wake();
}

void OpenStream::end() {
    std::function<void()> wake;
    {
        const std::lock_guard lock(registry_->mutex);
        ended_.store(true);
        wake = wake_;
    }
    if (wake) wake();
}

void OpenStream::on_change(std::function<void()> wake) {
    const std::lock_guard lock(registry_->mutex);
    wake_ = std::move(wake);
}

OpenStreams::OpenStreams() : state_(std::make_shared<detail::OpenStreamsState>()) {}

std::shared_ptr<OpenStream> OpenStreams::enter(std::string run_id) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<OpenStream> stream(new OpenStream(state_, run_id));
    const std::lock_guard lock(state_->mutex);
    stream->position_ = state_->streams.emplace(std::move(run_id), stream.get());
    // project_ is still unset here, so every project deletion under way holds the new stream.
    for (const auto& deletion : state_->under_way) {
        if (touches(*deletion, stream->run_id_, stream->project_)) stream->holds_.push_back(deletion);
    }
    stream->refresh_locked();
    return stream;
}

std::size_t OpenStreams::size() const {
    const std::lock_guard lock(state_->mutex);
    return state_->streams.size();
}

OpenStreams::Deleting OpenStreams::deleting_run(std::string run_id) {
    return Deleting(state_, std::make_shared<StreamDeletion>(StreamDeletion{StreamDeletion::Kind::Run, std::move(run_id)}));
}

OpenStreams::Deleting OpenStreams::deleting_project(std::string project) {
    return Deleting(state_,
                    std::make_shared<StreamDeletion>(StreamDeletion{StreamDeletion::Kind::Project, std::move(project)}));
}

OpenStreams::Deleting::Deleting(std::shared_ptr<detail::OpenStreamsState> registry,
                                std::shared_ptr<StreamDeletion> deletion)
    : registry_(std::move(registry)), deletion_(std::move(deletion)) {
    // Holding needs no wake-up: a stream looks at held() after every take from the channel.
    const std::lock_guard lock(registry_->mutex);
    // Registered under the same lock as the walk, so a stream entered concurrently is either found
    // by the walk or finds this deletion in under_way.
    registry_->under_way.push_back(deletion_);
    registry_->for_each_touched_locked(*deletion_, [&](OpenStream& stream) {
        // A project walk visits every stream; this skips those whose known project is a different
        // one.
        if (!touches(*deletion_, stream.run_id_, stream.project_)) return;
        stream.holds_.push_back(deletion_);
        stream.refresh_locked();
    });
}

// Leaves other.deletion_ empty, so the moved-from destructor returns at once.
OpenStreams::Deleting::Deleting(Deleting&& other) noexcept
    : registry_(std::move(other.registry_)), deletion_(std::move(other.deletion_)), removed_(other.removed_) {}

void OpenStreams::Deleting::keep() { removed_ = false; }

OpenStreams::Deleting::~Deleting() {
    if (!deletion_) return;
    std::vector<std::function<void()>> wakes;
    {
        const std::lock_guard lock(registry_->mutex);
        deletion_->over = true;
        deletion_->removed = removed_;
        std::erase(registry_->under_way, deletion_);
        registry_->for_each_touched_locked(*deletion_, [&](OpenStream& stream) {
            const auto held_by_this = [&](const auto& hold) { return hold.get() == deletion_.get(); };
            // Only streams still holding this deletion are refreshed and woken; those whose hold
            // was dropped earlier are skipped.
            if (std::ranges::none_of(stream.holds_, held_by_this)) return;
            stream.refresh_locked();
            if (stream.wake_) wakes.push_back(stream.wake_);
        });
    }
    // Called after the lock is released, as on_change promises.
    call_all(wakes);
}

}  // namespace vondrik
