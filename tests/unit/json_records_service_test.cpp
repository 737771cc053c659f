// Service, account, class and presence records: the request bodies' edge
// cases, the views' exact shapes, the room query and the tagged socket
// messages.

#include <gtest/gtest.h>

#include <string>

#include "api/auth_records.hpp"
#include "api/error_body.hpp"
#include "api/user_records.hpp"
#include "domain/group_records.hpp"
#include "json/reader.hpp"
#include "presence/messages.hpp"
#include "presence/ws_query.hpp"
#include "records/users.hpp"

namespace json = velmora::json;
using namespace velmora::api::auth;
using namespace velmora::api::users;
using namespace velmora::domain::groups;
using namespace velmora::presence;

namespace {

// Folds acceptance and refusal into one string, so a table row can expect either "<ok>" or the
// exact refusal, position included.
template <class T> std::string body_error(std::string_view text) {
    auto r = json::read_body<T>(text);
    return r ? "<ok>" : r.error().text();
}

TEST(ServiceRecords, ErrorBodyEscapes) {
    // The input holds a real line feed; the raw string expects the two characters backslash and n
    // in its place.
    EXPECT_EQ(velmora::api::error_body_json("a \"b\"\nc"), R"({"error":"a \"b\"\nc"})");
}

TEST(AccountRecords, Bodies) {
    // The columns tell when the reader gives up. A missing field is noticed at the closing brace
    // (column 16 of 16), while a duplicate is noticed at the end of the second key, column 26,
    // before its value is read. Arrays are read by position, so the fourth element at column 16
    // counts as trailing. Empty strings pass: the reader checks presence and type, not content.
    const std::vector<std::pair<std::string, std::string>> login = {
        {R"({"username":"a"})", "missing field `password` at line 1 column 16"},
        {R"({"username":5})", "username: invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"({"username":"a","username":"b"})", "duplicate field `username` at line 1 column 26"},
        {R"(["a"])", "invalid length 1, expected struct LoginBody with 3 elements at line 1 column 5"},
        {R"(["a","b",false,1])", "trailing characters at line 1 column 16"},
        {R"({"username":"","password":""})", "<ok>"},
    };
    for (auto& [b, text] : login) EXPECT_EQ(body_error<LoginBody>(b), text) << b;
    // The default "a" stands in for an absent key; an empty string that was sent stays empty, as
    // the next check shows.
    EXPECT_EQ(json::read_body<RedeemBody>(R"({"code":"c","nickname":"n"})")->avatar_id, "a");
    EXPECT_EQ(json::read_body<RedeemBody>(R"({"code":"c","nickname":"n","avatar_id":""})")->avatar_id, "");
    EXPECT_EQ(body_error<SetRoleBody>("[]"),
              "invalid length 0, expected struct SetRoleBody with 1 element at line 1 column 2");
    // The text "true" is not converted to a boolean. The error carries the field's name in front
    // and points at the closing quote, column 17.
    EXPECT_EQ(body_error<SetBlockedBody>(R"({"blocked":"true"})"),
              "blocked: invalid type: string \"true\", expected a boolean at line 1 column 17");
    EXPECT_EQ(body_error<CreateUserBody>(R"({"username":"u","role":"r"})"),
              "missing field `password` at line 1 column 27");
    // Filled by position, so the order of the members matters here: "t1" has to come out as
    // created_at and "t2" as last_login_at.
    velmora::records::UserView u{"id", "max", "admin", false, "t1", "t2"};
    EXPECT_EQ(
        json::to_json(std::vector{u}),
        R"([{"user_id":"id","username":"max","role":"admin","blocked":false,"created_at":"t1","last_login_at":"t2"}])");
}

TEST(ClassRecords, BodiesAndViews) {
    EXPECT_TRUE(json::read_body<CreateInviteBody>("{}").has_value());
    // In array form the first two elements must be there even if they are null, and the last two
    // may be left off: one null is refused, two are accepted. The object form needs no key at all.
    EXPECT_EQ(body_error<CreateInviteBody>(R"([null])"),
              "invalid length 1, expected struct CreateInviteBody with 4 elements at line 1 column 6");
    EXPECT_EQ(body_error<CreateInviteBody>(R"([null,null])"), "<ok>");
    // A fraction is refused for an integer field instead of being cut to 1.
    EXPECT_EQ(body_error<CreateInviteBody>(R"({"max_uses":1.5})"),
              "max_uses: invalid type: floating point `1.5`, expected i64 at line 1 column 15");
    // The path in the message counts array elements from zero, so the second label is labels[1].
    // Null is no string inside the list, although the whole list may be null, which reads as no
    // labels.
    EXPECT_EQ(body_error<BatchInviteBody>(R"({"count":3,"labels":["a",null]})"),
              "labels[1]: invalid type: null, expected a string at line 1 column 29");
    EXPECT_FALSE(json::read_body<BatchInviteBody>(R"({"count":3,"labels":null})")->labels);
    // Unlike the optional invite fields, label has to be present and has to be a string: absence
    // and null give two different errors.
    EXPECT_EQ(body_error<PatchInviteBody>("{}"), "missing field `label` at line 1 column 2");
    EXPECT_EQ(body_error<PatchInviteBody>(R"({"label":null})"),
              "label: invalid type: null, expected a string at line 1 column 13");

    // A missing expiry is written as null and empty strings are written as they are, so the object
    // has the same keys whatever is unset. The negative max_uses passes through without being
    // clamped.
    InviteView v{"C", "g", "u", "t", std::nullopt, -3, 0, false, "shared", "", "", "", false};
    EXPECT_EQ(
        json::to_json(v),
        R"({"code":"C","group_id":"g","created_by":"u","created_at":"t","expires_at":null,"max_uses":-3,)"
        R"("use_count":0,"revoked":false,"kind":"shared","label":"","bound_nickname":"","bound_avatar_id":"","online":false})");
    EXPECT_EQ(json::to_json(std::vector<GroupView>{}), "[]");
    EXPECT_EQ(json::to_json(GroupView{"1", "5a", "u", "t", "ABC"}),
              R"({"id":"1","name":"5a","created_by":"u","created_at":"t","class_code":"ABC"})");
}

TEST(RoomQuery, EdgeCases) {
    struct C {
        std::string q, ticket, nickname, avatar;
    };
    // Expected values are in decoded form. A plus becomes a space and %21 an exclamation mark, but
    // the broken escape %zz stays as typed. A key without an equals sign counts as present and
    // empty, so avatar_id does not get its default "a". Keys are case-sensitive, which makes
    // Ticket an unknown key, and unknown keys may repeat. Decoded blanks are not trimmed.
    const std::vector<C> cases = {
        {"", "", "", "a"},
        {"nickname=Max+Muster%21", "", "Max Muster!", "a"},
        {"nickname=%zz", "", "%zz", "a"},
        {"avatar_id", "", "", ""},
        {"avatar_id=b&", "", "", "b"},
        {"Ticket=x&other=1&other=2", "", "", "a"},
        {"ticket=%20t%20", " t ", "", "a"},
    };
    for (auto& c : cases) {
        // The value is taken without a check because every row is expected to be accepted, odd
        // escapes and unknown keys included.
        auto r = json::read_query<WsQuery>(c.q).value();
        EXPECT_EQ(r.ticket, c.ticket) << c.q;
        EXPECT_EQ(r.nickname, c.nickname) << c.q;
        EXPECT_EQ(r.avatar_id, c.avatar) << c.q;
    }
}

TEST(SocketMessages, ServerFrames) {
    const std::string id = "0b7a2f7e-5a1c-4c8e-9b1e-1f2d3c4b5a69";
    // The type tag comes first, then the members in a fixed order. Zero coordinates keep a decimal
    // part as 0.0, and a false posed or an empty hall_id is still written, not left out.
    EXPECT_EQ(
        server_message_to_json(server::Join{id, "Max", "b", 0, 0, 0, 0, false, ""}),
        R"({"type":"Join","player_id":")" + id +
            R"(","nickname":"Max","avatar_id":"b","x":0.0,"y":0.0,"z":0.0,"rot_y":0.0,"posed":false,"hall_id":""})");
    EXPECT_EQ(server_message_to_json(server::Leave{id}), R"({"type":"Leave","player_id":")" + id + R"("})");
    // Coordinates are written with the shortest digits that identify the 32-bit float: 0.1f gives
    // 0.1, not the longer digits of its 64-bit value.
    EXPECT_EQ(server_message_to_json(server::PositionUpdate{id, 1.5f, 512.0f, 0.1f, 1e20f, "h"}),
              R"({"type":"PositionUpdate","player_id":")" + id +
                  R"(","x":1.5,"y":512.0,"z":0.1,"rot_y":1e+20,"hall_id":"h"})");
    EXPECT_EQ(server_message_to_json(server::ChatBubble{id, "hallo"}),
              R"({"type":"ChatBubble","player_id":")" + id + R"(","phrase_id":"hallo"})");
    // The ticket response is a plain object without the type tag of the socket messages.
    EXPECT_EQ(ticket_response_to_json({"t", 60}), R"({"ticket":"t","expires_in":60})");
}

TEST(SocketMessages, ClientFrames) {
    // One frame covers several allowances: the tag may come last, an unknown key is skipped,
    // integers are accepted for floats, and blanks and a line feed may follow. 1e39 is beyond the
    // largest 32-bit float, about 3.4e38, and becomes infinity instead of an error. The absent
    // hall_id reads as empty.
    auto pos = read_client_message(R"({"x":5,"y":1.5,"z":0,"rot_y":1e39,"type":"PositionUpdate","player_id":"p"} )"
                                   "\n");
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    auto& p = std::get<client::PositionUpdate>(*pos);
    EXPECT_EQ(p.x, 5.0f);
    EXPECT_TRUE(std::isinf(p.rot_y));
    EXPECT_EQ(p.hall_id, "");
    auto chat = read_client_message(R"({"type":"ChatBubble","phrase_id":"hi","x":1})");
    EXPECT_EQ(std::get<client::ChatBubble>(chat.value()).phrase_id, "hi");
    // In array form the tag is element zero and the fields follow in order, so z is the third
    // number. The fifth field, hall_id, may be left off.
    auto arr = read_client_message(R"(["PositionUpdate",1,2,3,4])");
    EXPECT_EQ(std::get<client::PositionUpdate>(arr.value()).z, 3.0f);

    // Errors about the tag or the JSON text carry a position; errors about a variant's own fields
    // do not. Array lengths leave out the tag: ["PositionUpdate",1,2] has length 2. A null hall_id
    // is refused although an absent one is accepted, and with both x and rot_y missing the first,
    // x, is named.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"type":"positionupdate"})",
         "unknown variant `positionupdate`, expected `PositionUpdate` or `ChatBubble` at line 1 column 24"},
        {R"({"phrase_id":"x"})", "missing field `type` at line 1 column 17"},
        {R"({"type":"ChatBubble","type":"ChatBubble"})", "duplicate field `type` at line 1 column 27"},
        {R"("hi")", "invalid type: string \"hi\", expected internally tagged enum ClientMessage at line 1 column 4"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":"ChatBubble","phrase_id":"a"}{})", "trailing characters at line 1 column 38"},
        {R"({"type":"PositionUpdate","x":"5","y":1,"z":1,"rot_y":1})", "invalid type: string \"5\", expected f32"},
        {R"({"type":"PositionUpdate","y":1,"z":1})", "missing field `x`"},
        {R"({"type":"PositionUpdate","x":1,"y":1,"z":1,"rot_y":1,"hall_id":null})",
         "invalid type: null, expected a string"},
        {R"({"type":"ChatBubble","phrase_id":"a","phrase_id":"b"})", "duplicate field `phrase_id`"},
        {R"({"type":"ChatBubble"})", "missing field `phrase_id`"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"(["ChatBubble","a","b"])", "invalid length 2, expected fewer elements in array"},
        {R"(["PositionUpdate",1,2])",
         "invalid length 2, expected struct variant ClientMessage::PositionUpdate with 5 elements"},
    };
    for (auto& [text, err] : refusals) {
        auto r = read_client_message(text);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), err) << text;
    }
    // The object and 127 arrays make 128 levels. The nesting sits under x, a key ChatBubble does
    // not have, so skipped values count towards the depth limit too.
    std::string deep =
        R"({"type":"ChatBubble","phrase_id":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(read_client_message(deep).error().message, "recursion limit exceeded");
}

} // namespace
