// Any bytes as what a connection has received, taken through the server's
// head checks in the server's order: where the head ends, the Content-Length
// check on the raw head, Beast's request parser, the target split and the
// framing rules. No crash; the end of the head is the first blank line and
// stays where it is when more bytes arrive; a refusal is a 400 or 501 with a
// text; and a head the checks let through frames its body one way only:
// chunked alone in HTTP/1.1, or one plain number Beast reads the same, or no
// body at all, with one Host in HTTP/1.1 and at most one Sec-WebSocket-Key.
// The bytes after a chunked head go on as its body, read as the server reads
// it (the bytes a wait is for through chunk_wait_fault, every chunk line's
// extensions through chunk_extensions_fault): all at once or in small
// pieces, it completes either both ways, with the same bytes, or neither, so
// the answer to a body does not depend on how its bytes arrive.

#include <algorithm>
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

enum class BodyEnd { complete, refused, waiting };

// The bytes a chunked body's parser would wait on past this are refused.
constexpr std::size_t wait_limit = 8 * 1024;

struct BodyRead {
    BodyEnd end = BodyEnd::waiting;
    std::string body;
};

// The head, then the body `step` bytes at a time, through a parser of its own
// into a small buffer, as next_body_bytes takes them.
BodyRead read_chunked(std::string_view head, std::string_view body, std::size_t step) {
    auto chunk_lines = [](std::uint64_t, boost::beast::string_view extensions, boost::beast::error_code& ec) {
        if (http::chunk_extensions_fault(extensions) != http::ChunkFault::none) ec = bhttp::error::bad_chunk_extension;
    };
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.on_chunk_header(chunk_lines);
    parser.header_limit(8 * 1024);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::string pending(head);
    pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
    if (ec || !parser.is_header_done() || !parser.chunked() || !pending.empty()) std::abort();
    parser.eager(true);
    BodyRead out;
    char room[16];
    std::size_t fed = 0;
    for (;;) {
        if (parser.is_done()) {
            out.end = BodyEnd::complete;
            return out;
        }
        if (!pending.empty()) {
            parser.get().body().data = room;
            parser.get().body().size = sizeof room;
            ec = {};
            const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            out.body.append(room, sizeof room - parser.get().body().size);
            if (ec == bhttp::error::need_buffer) continue;
            if (ec == bhttp::error::need_more && http::chunk_wait_fault(pending, wait_limit) != http::ChunkFault::none)
                ec = bhttp::error::bad_line_ending;
            if (ec && ec != bhttp::error::need_more) {
                out.end = BodyEnd::refused;
                return out;
            }
            if (!ec && (used > 0 || parser.is_done())) continue;
        }
        if (fed == body.size()) return out;
        const std::size_t n = std::min(step, body.size() - fed);
        pending.append(body.substr(fed, n));
        fed += n;
    }
}

void check_chunked_body(std::string_view head, std::string_view body, std::size_t step) {
    if (head.size() + body.size() > wait_limit) return; // a long line may be refused in pieces only
    const BodyRead whole = read_chunked(head, body, body.size());
    const BodyRead pieces = read_chunked(head, body, step);
    if ((whole.end == BodyEnd::complete) != (pieces.end == BodyEnd::complete)) std::abort();
    if (whole.end == BodyEnd::complete && whole.body != pieces.body) std::abort();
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
    const std::size_t head_size = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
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
        check_chunked_body(bytes.substr(0, head_size), bytes.substr(head_size),
                           1 + static_cast<unsigned char>(bytes.back()) % 7);
    } else if (req.headers.contains("content-length")) {
        if (parser.chunked() || !parser.content_length()) std::abort();
        for (std::string_view value : req.headers.get_all("content-length"))
            if (ascii::parse_decimal(value) != *parser.content_length()) std::abort();
    } else if (parser.chunked() || parser.content_length()) {
        std::abort();
    }
    return 0;
}
