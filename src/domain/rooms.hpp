#pragma once
// Who enters which classroom room. A pupil always enters the class whose
// code it redeemed; a staff account enters a class it may work on (an admin
// every class, any other account the classes it created, whatever its
// role), under the nickname it asks for or its user name. The upgrade route
// reads the request and the join ticket; the registry then admits the
// player.

#include <expected>
#include <string>
#include <string_view>

#include "auth/service.hpp"
#include "domain/rule_error.hpp"
#include "presence/presence.hpp"

namespace velmora::db {
class Db;
}

namespace velmora::domain::rooms {

inline constexpr std::string_view invalid_session_text = "invalid or expired session";

enum class RoomErrorKind { Unauthorized, Forbidden, BadRequest, NotFound, Db, Auth };

// Each refusal carries the text of its answer.
class RoomError : public TextDbOrAuthError<RoomErrorKind, RoomErrorKind::Db, RoomErrorKind::Auth> {
public:
    using TextDbOrAuthError::TextDbOrAuthError;

    static RoomError unauthorized(std::string t) { return RoomError(Kind::Unauthorized, std::move(t)); }
    static RoomError forbidden(std::string t) { return RoomError(Kind::Forbidden, std::move(t)); }
    static RoomError bad_request(std::string t) { return RoomError(Kind::BadRequest, std::move(t)); }
    static RoomError not_found(std::string t) { return RoomError(Kind::NotFound, std::move(t)); }
};

// Where a connection goes and as whom.
struct Admission {
    std::string room_key;
    std::string nickname;
    std::string avatar_id;
    // Who holds the connection, with the role it was admitted with, for
    // what may end it later.
    presence::Holder holder;
};

// The room the session of `token` may enter, checked in this order: the
// session (401), the blocked account, whose session ends (403), a pupil's
// class; for staff the room id (not blank, not "hub"), the class, its
// owner. `nickname` and `avatar_id` are what the staff client asked for.
[[nodiscard]] std::expected<Admission, RoomError> admit(const db::Db& db, auth::AuthService& auth,
                                                        std::string_view token, std::string_view room_id,
                                                        std::string_view nickname, std::string_view avatar_id);

} // namespace velmora::domain::rooms
