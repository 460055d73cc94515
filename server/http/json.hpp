#pragma once

// JSON request bodies and answers through the system's own reader and writer:
//
//   auto body = read_json_body<LoginRequest>(req);   // 415, 413, 400 or 422 with its text
//   if (!body) co_return body.error();
//   co_return json_response(200, info);              // a bound record, a list of them, or a JsonValue

#include "core/json/json_binder.hpp"
#include "core/json/json_writer.hpp"
#include "server/http/extract.hpp"

#include <expected>
#include <string>
#include <vector>

namespace vondrik::http {

template <class T>
std::expected<T, Response> read_json_body(const Request& req) {
    return json_body<T>(req, [](std::string_view text) -> std::expected<T, JsonBodyError> {
        // Extra values in the array form are JSON that does not fit (422), not malformed JSON.
        auto value = read_json<T>(text, JsonReader::ExtraElements::Unfit);
        if (value) return std::move(*value);
        const auto kind = value.error().kind == JsonErrorKind::Syntax ? JsonBodyError::Kind::Malformed
                                                                      : JsonBodyError::Kind::Unfit;
        return std::unexpected(JsonBodyError{kind, std::move(value.error().message)});
    });
}

template <class R>
Response json_response(unsigned status, const R& record) {
    return Response::json(status, vondrik::json_body(record));
}

template <class R>
Response json_response(unsigned status, const std::vector<R>& records) {
    return Response::json(status, vondrik::json_body(records));
}

inline Response json_response(unsigned status, const JsonValue& value) {
    return Response::json(status, json_value_text(value));
}

}  // namespace vondrik::http
