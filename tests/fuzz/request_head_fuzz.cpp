// Any bytes as what a connection has received, taken through the server's
// head checks in the server's order: where the head ends, the Content-Length
// check on the raw head, Beast's request parser, the target split and the
// framing rules. No crash; the end of the head is the first blank line and
// stays where it is when more bytes arrive; a refusal is a 400 or 501 with a
// text; and a head the checks let through frames its body one way only:
// chunked alone in HTTP/1.1, or one plain number Beast reads the same, or no
// body at all, with one Host in HTTP/1.1 and at most one Sec-WebSocket-Key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/request_head.hpp"
#include "util/ascii.hpp"

namespace http = velmora::http;
namespace bhttp = boost::beast::http;
namespace ascii = velmora::util::ascii;

namespace {

void check_refusal(const std::optional<http::Refusal>& r) {
    if (!r) return;
    if (r->status != 400 && r->status != 501) std::abort();
    if (r->text.empty() || !ascii::is_plain_header_text(r->text)) std::abort();
}

void check_end_of_head(std::string_view bytes, std::size_t end) {
    if (end == std::string_view::npos) {
        if (bytes.find("\n\n") != std::string_view::npos || bytes.find("\r\n\r\n") != std::string_view::npos)
            std::abort();
        return;
    }
    if (end > bytes.size()) std::abort();
    const std::string_view head = bytes.substr(0, end);
    if (!head.ends_with("\n\n") && !head.ends_with("\r\n\r\n")) std::abort();
    // The first blank line: no shorter prefix holds one, and more bytes
    // after it change nothing.
    if (http::end_of_head(head.substr(0, end - 1)) != std::string_view::npos) std::abort();
    if (http::end_of_head(std::string(bytes) + "\r\n\r\n") != end) std::abort();
}

std::size_t count(const http::Request& req, std::string_view name) {
    std::size_t n = 0;
    for (const auto& [field, value] : req.headers) n += ascii::iequals(field, name) ? 1 : 0;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t end = http::end_of_head(bytes);
    check_end_of_head(bytes, end);
    if (end == std::string_view::npos) return 0;

    const auto length_refusal = http::content_length_refusal(bytes.substr(0, end));
    check_refusal(length_refusal);
    if (length_refusal) {
        if (ascii::lower(bytes.substr(0, end)).find("\ncontent-length:") == std::string::npos) std::abort();
        return 0;
    }

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) return 0;

    http::Request req;
    const auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& f : head) req.headers.add(f.name_string(), f.value());
    if (!http::split_target(req)) return 0;
    if (req.path != "*" && !req.path.starts_with('/')) std::abort();
    const auto refusal = http::framing_refusal(req);
    check_refusal(refusal);
    if (refusal) return 0;

    const std::size_t hosts = count(req, "host");
    if (hosts > 1 || (req.version >= 11 && hosts != 1)) std::abort();
    if (count(req, "sec-websocket-key") > 1) std::abort();
    if (req.headers.contains("transfer-encoding")) {
        if (req.version < 11 || req.headers.contains("content-length") || !parser.chunked()) std::abort();
    } else if (req.headers.contains("content-length")) {
        if (parser.chunked() || !parser.content_length()) std::abort();
        for (std::string_view value : req.headers.get_all("content-length"))
            if (ascii::parse_decimal(value) != *parser.content_length()) std::abort();
    } else if (parser.chunked() || parser.content_length()) {
        std::abort();
    }
    return 0;
}
