#pragma once
// The JSON body of every refusal the system's own code makes: one key,
// `error`, holding the text a client shows.

#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::api {

struct ErrorBody {
    std::string error;
};

} // namespace velmora::api

template <> struct velmora::json::Record<velmora::api::ErrorBody> {
    static constexpr std::string_view name = "ErrorBody";
    static constexpr auto fields = std::make_tuple(json::field("error", &api::ErrorBody::error));
};

namespace velmora::api {

// {"error":"..."} with the JSON string escapes.
inline std::string error_body_json(std::string_view message) { return json::to_json(ErrorBody{std::string(message)}); }

} // namespace velmora::api
