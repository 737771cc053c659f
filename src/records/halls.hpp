#pragma once
// An exhibition hall of the 3D hub, read from the hall content files and
// written by the public hall list. The rules over halls are in
// domain/halls.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::records {

struct Hall {
    std::string slug;
    std::string title;
    std::int32_t floor = 0;
    std::int32_t max_booths = 0; // compared with the booths assigned by the content loader
    std::string description;
    friend bool operator==(const Hall&, const Hall&) = default;
};

} // namespace velmora::records

template <> struct velmora::json::Record<velmora::records::Hall> {
    using R = velmora::records::Hall;
    static constexpr std::string_view name = "Hall";
    static constexpr auto fields = std::make_tuple(
        json::field("slug", &R::slug), json::field("title", &R::title), json::field("floor", &R::floor),
        json::field("max_booths", &R::max_booths), json::field("description", &R::description, json::default_empty));
};
