#include "core/version.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik {

namespace {

// Built for the answer, so its keys come in ascending order.
struct VersionInfo {
    std::string name;
    std::string version;
};

}  // namespace

template <>
struct JsonRecord<VersionInfo> {
    static constexpr std::string_view name = "VersionInfo";
    static constexpr auto fields = std::to_array({
        json_field<&VersionInfo::name>("name"),
        json_field<&VersionInfo::version>("version"),
    });
};

namespace routes {

HandlerResult get_version(const AppState&, http::Request&) {
    static const std::string body = json_body(VersionInfo{"vondrik-server", std::string(kVersion)});
    co_return http::Response::json(200, body);
}

}  // namespace routes
}  // namespace vondrik
