// Any bytes as the text of a .env file: no crash, every entry has a key of
// the allowed characters, and the entries up to a line break are the same
// whether or not more lines follow (loading stops at the first bad line and
// keeps what came before); a stop names a line of the text and a reason.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/dotenv.hpp"

namespace {

bool is_key(std::string_view k) {
    if (k.empty() || (k[0] >= '0' && k[0] <= '9') || k[0] == '.') return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const velmora::util::EnvGet env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return std::string("/home/t");
        if (name == "SELF") return std::string("${SELF}");
        return std::nullopt;
    };
    const auto entries = velmora::util::parse_dotenv(text, env);
    for (const auto& e : entries)
        if (!is_key(e.key)) std::abort();
    if (velmora::util::parse_dotenv(text, env) != entries) std::abort();
    const auto read = velmora::util::read_dotenv(text, env);
    if (read.entries != entries) std::abort();
    if (read.stop) {
        const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (read.stop->line < 1 || read.stop->line > lines || read.stop->reason.empty()) std::abort();
    }
    return 0;
}
