// Any bytes as the answer of the AI provider, read by the outgoing HTTP
// client (Beast's parser behind the client's limits and caps): the first
// byte picks the limits and where the bytes are cut, the rest is the answer.
// No crash; fed in pieces the reader gives the same verdict, status and body
// as fed at once; a body never exceeds its cap and an interim answer is never
// the result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "http/client_response.hpp"

namespace http = velmora::http;

namespace {

std::expected<http::ClientResponse, std::string> in_pieces(std::string_view bytes, std::size_t step,
                                                           const http::ResponseLimits& limits) {
    http::ResponseReader parser(limits);
    std::size_t at = 0;
    while (at < bytes.size() && !parser.done()) {
        const std::string_view piece = bytes.substr(at, step + at % 3);
        auto used = parser.feed(piece);
        if (!used) return std::unexpected(used.error());
        if (*used > piece.size()) std::abort();
        if (*used < piece.size() && !parser.done()) std::abort();
        at += *used;
        if (*used < piece.size()) break;
    }
    if (!parser.done())
        if (auto end = parser.finish(); !end) return std::unexpected(end.error());
    if (!parser.done()) std::abort();
    return parser.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t seed = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Small limits so that every limit is reachable from small inputs.
    http::ResponseLimits limits;
    limits.head = 64 + (seed & 0x03) * 128;
    limits.fields = 2 + ((seed >> 2) & 0x03) * 4;
    limits.success_body = 16 + ((seed >> 4) & 0x03) * 64;
    limits.error_body = 8 + (seed >> 6) * 16;

    const auto whole = http::parse_response(bytes, limits);
    if (whole) {
        if (whole->status < 200 || whole->status > 999) std::abort();
        const bool success = whole->status < 300;
        if (whole->body.size() > (success ? limits.success_body : limits.error_body)) std::abort();
        if (whole->body_truncated && success) std::abort();
    }

    const auto cut = in_pieces(bytes, 1 + seed % 7, limits);
    if (cut.has_value() != whole.has_value()) std::abort();
    if (whole &&
        (cut->status != whole->status || cut->body != whole->body || cut->body_truncated != whole->body_truncated))
        std::abort();
    return 0;
}
