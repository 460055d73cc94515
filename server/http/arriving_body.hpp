#pragma once

// A request body read into a string that grows as its bytes arrive: nothing is reserved for the
// length a body declares, so a body that declares much and sends little holds little memory.
// Growth is geometric (amortised copying), so a body holds at most twice what has arrived, and
// never more than its declared length.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vondrik::http {

struct ArrivingBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            if (length && *length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            if (length) length_ = static_cast<std::size_t>(*length);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const std::size_t extra = boost::beast::buffer_bytes(buffers);
            const std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            if (size + extra > body_.capacity()) {
                // Twice what it holds, but never past the declared length: the last growth of a
                // body that arrives whole lands on its length. Reserved in a fresh string, which
                // takes exactly that (a string's own growth may double past it).
                std::string grown;
                grown.reserve(std::max(size + extra, std::min(2 * body_.capacity(), std::max(length_, size + extra))));
                grown.append(body_);
                body_.swap(grown);
            }
            body_.resize(size + extra);
            char* dest = body_.data() + size;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                std::char_traits<char>::copy(dest, static_cast<const char*>(b.data()), b.size());
                dest += b.size();
            }
            ec = {};
            return extra;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::size_t length_ = static_cast<std::size_t>(-1);  // unknown: chunked
    };
};

}  // namespace vondrik::http
