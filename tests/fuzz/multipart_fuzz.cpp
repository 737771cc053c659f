// Feeds arbitrary bodies to the multipart parser, cut into chunks at
// positions taken from the input, and checks that the cut makes no
// difference: the same parts, bytes and verdict as a single feed.
#include "http/multipart.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmora::http::Flow;
using velmora::http::MultipartCallbacks;
using velmora::http::MultipartLimits;
using velmora::http::MultipartParser;
using velmora::http::PartHeaders;

constexpr std::string_view kBoundary = "XyZ";

// Returns a transcript of what the parser reported: each part as its headers, bytes and end mark,
// then "!ok" or "!" with the error kind. Two runs agree exactly when these strings are equal. The
// cuts must ascend and stay within the body, since each chunk runs from the previous cut to the
// next.
std::string run(std::string_view body, const std::vector<std::size_t>& cuts, const MultipartLimits& limits) {
    std::string t;
    bool open = false;
    MultipartCallbacks cb{
        .on_part_begin =
            [&](const PartHeaders& h) {
                if (open) std::abort();
                open = true;
                t += "<" + h.name.value_or("-") + "|" + h.filename.value_or("-") + "|" + h.content_type.value_or("-") +
                     ">";
                return Flow::proceed;
            },
        .on_part_data =
            [&](std::string_view d) {
                if (!open || d.empty()) std::abort();
                // Appended without a mark between calls, because the parser may split a part's
                // bytes differently for each cut; only their sequence has to match.
                t.append(d);
                return Flow::proceed;
            },
        .on_part_end =
            [&]() {
                if (!open) std::abort();
                open = false;
                t += "</>";
                return Flow::proceed;
            },
    };
    MultipartParser parser(std::string(kBoundary), limits, std::move(cb));
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        // What was reported before the error stays in the transcript, so a failing body must also
        // deliver the same bytes before it fails, however it is cut.
        if (auto r = parser.feed(body.substr(from, to - from)); !r)
            return t + "!" + std::to_string(static_cast<int>(r.error().kind)) + (r.error().in_part ? "p" : "");
        from = to;
    }
    // The bytes after the last cut; with no cuts this is the whole body in one feed.
    if (auto r = parser.feed(body.substr(from)); !r)
        return t + "!" + std::to_string(static_cast<int>(r.error().kind)) + (r.error().in_part ? "p" : "");
    if (auto r = parser.finish(); !r)
        return t + "!" + std::to_string(static_cast<int>(r.error().kind)) + (r.error().in_part ? "p" : "");
    return t + "!ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t seed = data[0];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  // Small limits so that both limit paths are reachable from small inputs.
    MultipartLimits limits;
    // The low four bits give 64 to 1024 bytes, the high four a header block of 16 to 136: seed
    // 0x21 gives 128 and 32.
    limits.body_limit = 64 + (seed & 0x0f) * 64;
    limits.header_block_limit = 16 + (seed >> 4) * 8;

    const std::string whole = run(body, {}, limits);

    std::vector<std::size_t> cuts;
    const std::size_t step = 1 + seed % 7;
    // The i % 3 term varies the chunk lengths: seed 1 makes step 2 and cuts at 2, 6, 8, 12.
    for (std::size_t i = step; i < body.size(); i += step + (i % 3)) cuts.push_back(i);
    if (run(body, cuts, limits) != whole) std::abort();

    std::vector<std::size_t> bytewise;
    // One byte per chunk puts a cut inside every delimiter and line break.
    for (std::size_t i = 1; i < body.size(); ++i) bytewise.push_back(i);
    if (run(body, bytewise, limits) != whole) std::abort();

  // The header helpers see the same bytes as outside text.
    (void)velmora::http::parse_boundary(body);
    const std::string text = velmora::http::decode_text(body, body.substr(0, std::min<std::size_t>(body.size(), 40)));
    (void)text;
    return 0;
}
