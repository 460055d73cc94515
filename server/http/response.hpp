#pragma once

#include "server/http/headers.hpp"
#include "server/http/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace vondrik::http {

// Produces the body of a streamed response; returns when the stream should end.
using StreamBody = std::function<boost::asio::awaitable<void>(EventStream&)>;

// One HTTP response as handlers build it. A response with `stream` set is sent chunked: the head,
// then whatever the stream function sends, then the final chunk; `body` is ignored then.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    StreamBody stream;

    // A bare status with an empty body.
    static Response empty(unsigned status);
    // A plain-text body ("text/plain; charset=utf-8").
    static Response text(unsigned status, std::string text);
    // A JSON text the caller has already written ("application/json").
    static Response json(unsigned status, std::string json_text);
    // 503 with Retry-After: what a client meets while answers hold their bound (WriteBudget).
    static Response retry_later();
};

// "OK", "Not Found", ...; "" for an unknown code.
const char* reason_phrase(unsigned status);

}  // namespace vondrik::http
