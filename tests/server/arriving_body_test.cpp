// A request body's buffer grows with what has arrived, not with the length its head declares.

#include "server/http/arriving_body.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vondrik::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kDeclared = 2 * 1024 * 1024;

// Feeds `bytes` more of the body to the parser.
void arrive(bhttp::request_parser<ArrivingBody>& parser, std::size_t bytes) {
    const std::string part(bytes, 'x');
    boost::beast::error_code ec;
    EXPECT_EQ(parser.put(boost::asio::buffer(part), ec), bytes);
    if (ec != bhttp::error::need_more) {
        EXPECT_FALSE(ec) << ec.message();
    }
}

// A body that stops after a byte, or after a step, holds a buffer of about what arrived (at most
// twice it); one that arrives whole holds exactly its length, never more.
TEST(ArrivingBody, ABodysBufferFollowsWhatArrived) {
    bhttp::request_parser<ArrivingBody> parser;
    parser.body_limit(kDeclared);
    const std::string head =
        "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    boost::beast::error_code ec;
    ASSERT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
    ASSERT_TRUE(parser.is_header_done());
    const std::string& body = parser.get().body();
    EXPECT_LT(body.capacity(), 64u);

    std::size_t arrived = 0;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{1}, std::size_t{64 * 1024 - 2}, std::size_t{4000}}) {
        arrive(parser, bytes);
        arrived += bytes;
        EXPECT_EQ(body.size(), arrived);
        EXPECT_LE(body.capacity(), std::max<std::size_t>(2 * arrived, 32)) << arrived;
    }
    arrive(parser, kDeclared - arrived);
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(body.size(), kDeclared);
    EXPECT_EQ(body.capacity(), kDeclared);
}

}  // namespace
}  // namespace vondrik::http
