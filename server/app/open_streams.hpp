#pragma once

// The live streams that are open, by run. Run ids are chosen by clients and a stream's access is
// checked once, when it opens, so a stream that outlived its run would carry the points of
// whoever creates the id next. Deleting runs therefore ends their streams: from the moment a
// deletion begins, the streams it may touch hold back what they take from the channel; once
// storage was asked to delete, they end (or, when storage refused and removed nothing, go on
// with what they held).
//
// A stream is entered before its access check, so that a deletion beginning after the check
// finds it. The project of its run is known only once the check passed; until then every project
// deletion under way holds it, and decides about it when the project becomes known.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vondrik {

class OpenStreams;

namespace detail {
struct StreamDeletion;
struct OpenStreamsState;
}  // namespace detail

// One stream's entry; it leaves the registry when its last owner lets go of it.
class OpenStream {
public:
    ~OpenStream();
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

    const std::string& run_id() const { return run_id_; }

    // The access check passed for a run of `project`.
    void opened(const std::string& project);

    // `wake` is called, from any thread and outside the registry's lock, whenever ended() or
    // held() may have changed; it replaces an earlier one.
    void on_change(std::function<void()> wake);

    // A deletion of its run, or end(), ended the stream: send nothing more.
    bool ended() const { return ended_.load(); }

    // Ends the stream for another's sake (the bound on open streams); from any thread.
    void end();

    // A deletion that may touch its run is under way: whatever the stream took from the channel
    // since it began may already be another run's, so it waits for ended() to be decided.
    bool held() const { return held_.load(); }

private:
    friend class OpenStreams;
    friend struct detail::OpenStreamsState;

    OpenStream(std::shared_ptr<detail::OpenStreamsState> registry, std::string run_id);

    // Under the registry's lock.
    void refresh_locked();

    std::shared_ptr<detail::OpenStreamsState> registry_;
    std::string run_id_;
    std::multimap<std::string, OpenStream*>::iterator position_;
    std::optional<std::string> project_;
    std::vector<std::shared_ptr<const detail::StreamDeletion>> holds_;
    std::function<void()> wake_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> held_{false};
};

class OpenStreams {
public:
    OpenStreams();

    // Enters a stream of `run_id`, before its access check. A deletion of the run already under
    // way holds it from the start.
    std::shared_ptr<OpenStream> enter(std::string run_id);

    // One deletion, from just before storage is asked to delete until just after. While it lives
    // it holds the streams it may touch, those entered meanwhile too; when it ends, it ends them,
    // unless keep() said that storage removed nothing.
    class Deleting {
    public:
        Deleting(Deleting&& other) noexcept;
        Deleting& operator=(Deleting&&) = delete;
        ~Deleting();

        // Storage refused the deletion before removing anything: the held streams go on.
        void keep();

    private:
        friend class OpenStreams;
        Deleting(std::shared_ptr<detail::OpenStreamsState> registry, std::shared_ptr<detail::StreamDeletion> deletion);

        std::shared_ptr<detail::OpenStreamsState> registry_;
        std::shared_ptr<detail::StreamDeletion> deletion_;
        bool removed_ = true;
    };

    // Call after the caller's right to delete was checked, before storage deletes.
    [[nodiscard]] Deleting deleting_run(std::string run_id);
    [[nodiscard]] Deleting deleting_project(std::string project);

    // How many streams are entered; for tests.
    std::size_t size() const;

private:
    std::shared_ptr<detail::OpenStreamsState> state_;
};

}  // namespace vondrik
