#pragma once
// Who enters which classroom room. A pupil always enters the class whose
// code it redeemed; a staff account enters a class it may work on (an admin
// every class, any other account the classes it created, whatever its
// role), under the nickname it asks for or its user name. The upgrade route
// reads the request and the join ticket; the registry then takes the player
// in, and the admission is judged once more by what holds once its
// connection is registered.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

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

// What an upgrade asks for: its session's token and what its path and
// query name.
struct Request {
    std::string_view token;
    std::string_view room_id;
    std::string_view nickname;  // as the staff client asked
    std::string_view avatar_id; // as the staff client asked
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

// The room the session of the request's token may enter, checked in this
// order: the session (401), the blocked account, whose session ends (403),
// a pupil's class; for staff the room id (not blank, not "hub"), the class,
// its owner.
[[nodiscard]] std::expected<Admission, RoomError> admit(const db::Db& db, auth::AuthService& auth,
                                                        const Request& request);

// A connection taken into the registry.
struct Entered {
    std::string room_key;
    presence::Joined joined;
    presence::KickReceiver kick;
};

// Why an admitted connection was not taken in: the registry refused its
// join, or the admission, judged again, refuses it now.
using EntryRefusal = std::variant<presence::PresenceError, RoomError>;

// Takes an admitted connection into the registry: the session's older
// connection goes first (even when the join is then refused), the player
// joins and the connection is registered under its holder. Then the
// admission is judged again, by what the session and the rows say now.
// What ends a connection (a logout, a seat withdrawn or taken, an account
// blocked or given a role that the room refuses) ends those registered when
// it is made; one made between the admission's reads and the registration
// found nothing to end here, and its news and the comparison with the rows
// may have been settled already. Refused now, the player leaves, the entry
// goes, and the refusal is the answer.
[[nodiscard]] std::expected<Entered, EntryRefusal> enter(const db::Db& db, auth::AuthService& auth,
                                                         presence::Presence& presence, const Request& request,
                                                         Admission admitted);

} // namespace velmora::domain::rooms
