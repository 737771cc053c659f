#include "domain/rooms.hpp"

#include "db/groups.hpp"
#include "domain/accounts.hpp"
#include "domain/groups.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::rooms {

std::expected<Admission, RoomError> admit(const db::Db& db, auth::AuthService& auth, std::string_view token,
                                          std::string_view room_id, std::string_view nickname,
                                          std::string_view avatar_id) {
    auto session = accounts::current_session(db, auth, token);
    if (!session) {
        const accounts::AccountError& e = session.error();
        if (auto* d = e.db_error()) return std::unexpected(RoomError(*d));
        if (e.kind() == accounts::AccountError::Kind::Blocked)
            return std::unexpected(RoomError::forbidden("account is blocked"));
        return std::unexpected(RoomError::unauthorized(std::string(invalid_session_text)));
    }
    if (session->is_student) {
        // A pupil always joins the class whose code it redeemed, whatever
        // the path names.
        if (!session->group_id) return std::unexpected(RoomError::unauthorized("student session missing group"));
        return Admission{*session->group_id, session->username, session->avatar_id,
                         presence::Holder{auth::token_digest(token), true, {}, session->role, session->invite_code}};
    }
    std::string_view room = util::unicode::trim(room_id);
    if (room.empty() || room == "hub")
        return std::unexpected(RoomError::bad_request("staff must join a group room id (not hub)"));
    auto group = db::group_by_id(db, room);
    if (!group) return std::unexpected(RoomError(group.error()));
    if (!*group) return std::unexpected(RoomError::not_found("group not found"));
    // The role as the database holds it now, not as the session recorded it
    // at login: a teacher made admin, or an admin made teacher, is judged by
    // the new role at once.
    auto role = accounts::current_role(db, session->user_id);
    if (!role) return std::unexpected(RoomError(role.error()));
    if (!groups::may_work_on(**group, session->user_id, *role))
        return std::unexpected(RoomError::forbidden("not your group"));
    std::string_view nick = util::unicode::trim(nickname);
    return Admission{std::string(room), nick.empty() ? session->username : std::string(nick), std::string(avatar_id),
                     presence::Holder{auth::token_digest(token), false, session->user_id, *role, std::nullopt}};
}

} // namespace velmora::domain::rooms
