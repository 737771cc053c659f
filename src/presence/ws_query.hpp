#pragma once
// The query string of the room upgrade: the single-use join ticket and, for
// staff, the name and figure to show. Read with json::read_query; a repeated
// parameter is the only refusal (api::read_record_query gives the answer).

#include <string>
#include <string_view>
#include <tuple>

#include "json/query.hpp"

namespace velmora::presence {

struct WsQuery {
    std::string ticket;    // as sent, untrimmed
    std::string nickname;  // as sent, untrimmed
    std::string avatar_id = "a";
};

} // namespace velmora::presence

template <> struct velmora::json::Record<velmora::presence::WsQuery> {
    using R = velmora::presence::WsQuery;
    static constexpr std::string_view name = "WsQuery";
    static constexpr auto fields =
        std::make_tuple(json::field("ticket", &R::ticket, json::default_empty, json::never_written),
                        json::field("nickname", &R::nickname, json::default_empty, json::never_written),
                        json::field("avatar_id", &R::avatar_id, json::default_to("a"), json::never_written));
};
