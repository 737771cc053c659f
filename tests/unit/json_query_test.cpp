// Records read from a URL query: decoding, duplicates, defaults.

#include <gtest/gtest.h>

#include "json/query.hpp"

namespace json = velmora::json;

namespace {
struct Q {
    std::string ticket;
    std::string nickname;
    std::string avatar_id;
};
} // namespace

// No field is required here, so even the empty query yields a record.
template <> struct json::Record<Q> {
    static constexpr std::string_view name = "Q";
    static constexpr auto fields = std::make_tuple(json::field("ticket", &Q::ticket, json::default_empty),
                                                   json::field("nickname", &Q::nickname, json::default_empty),
                                                   json::field("avatar_id", &Q::avatar_id, json::default_to("a")));
};

namespace {

TEST(JsonQuery, DecodesAndDefaults) {
    struct C {
        std::string query, ticket, nickname, avatar;
    };
    // %ff decodes to a byte that is invalid UTF-8 and becomes U+FFFD (ef bf bd), while %zz is not
    // hex and stays as written. A key that is present but empty, as in avatar_id=, gives "" and
    // not the default "a". Only the first = splits, so ticket=a=b yields a=b. Keys match by exact
    // case.
    const std::vector<C> cases = {
        {"", "", "", "a"},
        {"ticket=t1&nickname=Max+M%C3%BCller", "t1", "Max Müller", "a"},
        {"avatar_id=&&ticket", "", "", ""},
        {"nickname=%ff%zz&other=1", "", "\xef\xbf\xbd%zz", "a"},
        {"ticket=a=b", "a=b", "", "a"},
        {"Ticket=x", "", "", "a"},
    };
    for (auto& c : cases) {
        auto r = json::read_query<Q>(c.query);
        ASSERT_TRUE(r.has_value()) << c.query;
        EXPECT_EQ(r->ticket, c.ticket) << c.query;
        EXPECT_EQ(r->nickname, c.nickname) << c.query;
        EXPECT_EQ(r->avatar_id, c.avatar) << c.query;
    }
}

} // namespace
