#include "server/routes/deleted_runs.hpp"

#include "core/taps/summary_tap.hpp"

namespace vondrik::routes {

boost::asio::awaitable<void> forget_deleted_run(const AppState& state, const std::string& run_id) {
    if (state.summary_tap) state.summary_tap->forget_run(run_id);
    auto cache = co_await state.lttb_cache->lock();
    cache->drop_run(run_id);
}

boost::asio::awaitable<void> forget_all_deleted_runs(const AppState& state) {
    if (state.summary_tap) state.summary_tap->forget_all_runs();
    auto cache = co_await state.lttb_cache->lock();
    cache->drop_all();
}

}  // namespace vondrik::routes
