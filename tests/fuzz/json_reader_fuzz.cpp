// Any bytes through the JSON readers: no crash, no leak, and whatever reads
// as a value writes back to text that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/assessment.hpp"
#include "domain/professions.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "presence/messages.hpp"

namespace json = velmora::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = json::parse_value(text)) {
        std::string out = json::to_json(*v);
        auto again = json::parse_value(out);
        if (!again || !(*again == *v)) std::abort();
        (void)json::read_value<velmora::records::Profession>(*v);
    }
    if (auto p = json::read_body<velmora::records::Profession>(text)) {
        auto back = json::read_text<velmora::records::Profession>(json::to_json(*p));
        if (!back) std::abort();
    } else {
        (void)p.error().text();
    }
    (void)json::read_body<velmora::records::ScoreRequest>(text);
    (void)json::read_text<velmora::records::AssessmentQuestionnaire>(text);
    if (auto m = velmora::presence::read_client_message(text)) (void)m->index();
    return 0;
}
