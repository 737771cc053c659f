#include "domain/rooms.hpp"

#include "db/groups.hpp"
#include "domain/accounts.hpp"
#include "domain/groups.hpp"
#include "domain/stored_text.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::rooms {

std::expected<Admission, RoomError> admit(const db::Db& db, auth::AuthService& auth, const Request& request) {
    auto session = accounts::current_session(db, auth, request.token);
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
        return Admission{
            *session->group_id, session->username, session->avatar_id,
            presence::Holder{auth::token_digest(request.token), true, {}, session->role, session->invite_code}};
    }
    std::string_view room = util::unicode::trim(request.room_id);
    if (room.empty() || room == "hub")
        return std::unexpected(RoomError::bad_request("staff must join a group room id (not hub)"));
    // No class id holds U+0000, so such an id names no class and keys no
    // room: PostgreSQL would look it up cut at the NUL and admit the
    // connection to a second room of the class whose id it starts with.
    if (names_nothing_stored(room)) return std::unexpected(RoomError::not_found("group not found"));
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
    std::string_view nick = util::unicode::trim(request.nickname);
    return Admission{std::string(room), nick.empty() ? session->username : std::string(nick),
                     std::string(request.avatar_id),
                     presence::Holder{auth::token_digest(request.token), false, session->user_id, *role, std::nullopt}};
}

std::expected<Entered, EntryRefusal> enter(const db::Db& db, auth::AuthService& auth, presence::Presence& presence,
                                           const Request& request, Admission admitted) {
    presence.evict_session(request.token);
    auto joined = presence.join_room(admitted.room_key, admitted.nickname, admitted.avatar_id);
    if (!joined) return std::unexpected(EntryRefusal(std::move(joined.error())));
    presence::Connection registered{std::string(request.token), std::move(admitted.room_key), joined->player_id,
                                    std::move(admitted.holder)};
    auto kick =
        presence.register_occupant(registered.token, registered.room_key, registered.player_id, registered.holder);
    // Whatever changed before this read is judged here; whatever changes
    // after it finds the connection registered.
    auto again = admit(db, auth, request);
    if (!again) {
        presence.leave_room(registered.room_key, registered.player_id);
        presence.release_occupant(registered.token, registered.player_id);
        return std::unexpected(EntryRefusal(std::move(again.error())));
    }
    // Admitted now with another role (made admin meanwhile): the connection
    // holds its room with that one, and is judged by it from now on.
    if (again->holder.role != registered.holder.role) presence.judge_role(registered, again->holder.role, true);
    return Entered{std::move(registered.room_key), std::move(*joined), std::move(kick)};
}

} // namespace velmora::domain::rooms
