// Any bytes as the Range and If-Modified-Since headers of a static-file
// request: no crash, a satisfiable range lies wholly inside the file, and a
// date that reads writes back to text that reads as the same instant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "http/static_files.hpp"

using velmora::http::RangeSpec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the file size: small, edge or (from the next
    // eight bytes) any.
    constexpr std::uint64_t sizes[] = {
        0, 1, 2, 100, 4096, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63};
    constexpr std::size_t n_sizes = sizeof sizes / sizeof sizes[0];
    std::uint64_t file_size = 0;
    std::size_t skip = 1;
    if (data[0] % (n_sizes + 1) < n_sizes) {
        file_size = sizes[data[0] % (n_sizes + 1)];
    } else if (size >= 9) {
        std::memcpy(&file_size, data + 1, sizeof file_size);
        skip = 9;
    }
    const std::string_view header(reinterpret_cast<const char*>(data) + skip, size - skip);

    const RangeSpec r = velmora::http::parse_range(header, file_size);
    if (r.kind == RangeSpec::Kind::Satisfiable) {
        if (r.range.length == 0 || r.range.start >= file_size) std::abort();
        if (r.range.length > file_size - r.range.start) std::abort();
    }

    if (auto t = velmora::http::parse_http_date(header)) {
        auto again = velmora::http::parse_http_date(velmora::http::format_http_date(*t));
        if (!again || *again != *t) std::abort();
    }
    return 0;
}
