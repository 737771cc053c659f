// Any bytes as a JSON Schema and an instance to check against it: the first
// byte picks the options, the rest is the schema text, a NUL byte, and the
// instance text. No crash, no runaway time or memory in the compiler, the
// pattern engine or the validator, and the first violation exists exactly
// when the list of all violations is not empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "schema/schema.hpp"

namespace schema = velmora::schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nul = rest.find('\0');
    const std::string_view schema_text = rest.substr(0, nul);
    const std::string_view instance_text =
        nul == std::string_view::npos ? std::string_view("null") : rest.substr(nul + 1);

    auto schema_value = velmora::json::parse_value(schema_text);
    if (!schema_value) return 0;
    schema::Options options;
    constexpr schema::Draft drafts[] = {schema::Draft::Draft4, schema::Draft::Draft6, schema::Draft::Draft7,
                                        schema::Draft::Draft2019_09, schema::Draft::Draft2020_12};
    options.default_draft = drafts[(flags & 0x07) % 5];
    if (flags & 0x08) options.assert_formats = (flags & 0x10) != 0;
    options.assert_content = (flags & 0x20) != 0;

    auto compiled = schema::compile(*schema_value, {}, options);
    if (!compiled) {
        (void)compiled.error().message();
        return 0;
    }
    auto instance = velmora::json::parse_value(instance_text);
    if (!instance) return 0;
    const auto first = compiled->validate(*instance);
    const auto all = compiled->validate_all(*instance);
    if (first.has_value() != all.empty()) std::abort();
    if (!first) (void)first.error().message();
    for (const auto& v : all) (void)v.message();
    return 0;
}
