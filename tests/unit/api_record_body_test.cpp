// The request readers of the handlers: a refused body or query becomes the
// HTTP front's plain-text answer, 422 for JSON of the wrong shape and 400 for
// malformed JSON or a repeated query parameter, with the reader's place and
// position.

#include <gtest/gtest.h>

#include <string>

#include "api/auth_records.hpp"
#include "api/record_body.hpp"
#include "http/request.hpp"
#include "presence/ws_query.hpp"

namespace {
struct Q {
    std::string ticket;
    std::string nickname;
    std::string avatar_id;
};
} // namespace

template <> struct velmora::json::Record<Q> {
    static constexpr std::string_view name = "Q";
    static constexpr auto fields = std::make_tuple(json::field("ticket", &Q::ticket, json::default_empty),
                                                   json::field("nickname", &Q::nickname, json::default_empty),
                                                   json::field("avatar_id", &Q::avatar_id, json::default_to("a")));
};

namespace velmora {
namespace {

std::expected<api::auth::LoginBody, http::Response> read_login(std::string body) {
    http::Headers h;
    h.set("content-type", "application/json");
    http::Request req = http::make_request("POST", "/api/auth/login", std::move(h), std::move(body));
    return api::read_record_body<api::auth::LoginBody>(req);
}

TEST(JsonBodyReader, RefusalAnswers) {
    auto d = read_login(R"({"username":"a"})");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().status, 422u);
    EXPECT_EQ(d.error().body,
              "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 16");
    auto s = read_login("");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().status, 400u);
    EXPECT_EQ(s.error().body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
}

TEST(JsonQuery, DuplicateRefused) {
    auto ans = api::read_record_query<Q>("ticket=a&ticket=b");
    ASSERT_FALSE(ans.has_value());
    EXPECT_EQ(ans.error().status, 400u);
    EXPECT_EQ(ans.error().body, "Failed to deserialize query string: duplicate field `ticket`");
    auto dup = api::read_record_query<presence::WsQuery>("ticket=a&ticket=a");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `ticket`");
}

} // namespace
} // namespace velmora
