/*
 * Builds the common kinds of responses, each starting from a default Response with no headers, no
 * body and no stream, then sets only its status, content-type and body. retry_later adds
 * Retry-After and open cross-origin headers on top of a bare 503. reason_phrase maps the status
 * codes it knows to their standard phrases for the status line.
 */
#include "server/http/response.hpp"

namespace vondrik::http {

// The body stays empty and no content-type is set, so the serializer decides the framing.
Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string text) {
    Response r;
    r.status = status;
    // Set rather than add, so the response carries exactly one content-type.
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Response Response::json(unsigned status, std::string json_text) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(json_text);
    return r;
}

Response Response::retry_later() {
    // Built on empty, so the 503 carries no body and no content-type.
    Response r = empty(503);
    // Retry-After is a number of seconds by the HTTP standard.
    r.headers.set("retry-after", "5");
    // Also when it replaces an answer after the cross-origin layer has run.
    r.headers.set("access-control-allow-origin", "*");
    // "*" exposes every response header, including retry-after, to cross-origin scripts.
    r.headers.set("access-control-expose-headers", "*");
    return r;
}

// The case order does not matter in a switch, so 507 before 505 changes nothing.
const char* reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 507: return "Insufficient Storage";
        case 505: return "HTTP Version Not Supported";
        // Unlisted codes, such as 418, get an empty phrase, and the status line then ends after
        // the number.
        default: return "";
    }
}

}  // namespace vondrik::http
