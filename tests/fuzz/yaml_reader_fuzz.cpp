// Any bytes through the YAML reader (content files): no crash, no runaway
// expansion, and the value it gives writes and reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/professions.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/yaml.hpp"

namespace json = velmora::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    json::YamlLimits limits;
    limits.max_nodes = 100'000;
    auto v = json::parse_yaml(text, limits);
    if (!v) return 0;
    auto again = json::parse_value(json::to_json(*v));
    if (!again || !(*again == *v)) std::abort();
    (void)json::read_value<velmora::records::Profession>(*v);
    return 0;
}
