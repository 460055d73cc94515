#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult get_version(const AppState&, http::Request&) {
    co_return http::Response::json(200, R"({"name":"vondrik-server","version":"0.1.10"})");
}

}  // namespace vondrik::routes
