// Feeds arbitrary bytes to the outgoing client's answer parser, whole and cut
// into pieces at positions taken from the input, and checks that the cut
// makes no difference: the same verdict, status, body and reuse decision.
#include "http/client_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using velmora::http::ResponseLimits;
using velmora::http::ResponseParser;

std::string run(std::string_view bytes, std::size_t step, const ResponseLimits& limits) {
    ResponseParser p(limits);
    std::size_t pos = 0;
    while (pos < bytes.size() && !p.done()) {
        std::string_view piece = bytes.substr(pos, step);
        auto used = p.feed(piece);
        if (!used) return "error:" + used.error();
        if (*used > piece.size()) std::abort();
        if (*used < piece.size() && !p.done()) std::abort();
        pos += *used;
    }
    if (!p.done()) {
        if (auto f = p.finish(); !f) return "error:" + f.error();
    }
    if (!p.done()) std::abort();
    const bool reusable = p.reusable();
    auto r = p.take();
    if (r.status < 200 || r.status > 999) std::abort();
    const std::size_t cap = r.status <= 299 ? limits.success_body : limits.error_body;
    if (r.body.size() > cap) std::abort();
    return std::to_string(r.status) + (reusable ? "+" : "-") + (r.body_truncated ? "t" : "") + std::to_string(pos) +
           ":" + r.body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 17;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    ResponseLimits limits;
    limits.head = 512;
    limits.fields = 8;
    limits.success_body = 256;
    limits.error_body = 64;
    if (run(bytes, bytes.size() + 1, limits) != run(bytes, step, limits)) std::abort();
    return 0;
}
