#pragma once
// Keeping the sessions of this server true to the database that several
// servers may share. Sessions live in each server's memory, but what ends
// or narrows them is in the rows: a seat code withdrawn or taken by another
// pupil, an account blocked or given another role. The server that makes
// such a change ends what it holds itself and sends the news through the
// database (db/news.hpp); every server applies the news it receives, and
// compares its live sessions with the rows after a lost news connection and
// whenever the database's data version has changed (at most about once a
// second), which is all there is on SQLite.
//
// Locks: the known-roles lock guards known_roles_ only and is never held
// while another lock is taken or a statement runs.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "db/invite_codes.hpp"
#include "presence/presence.hpp"
#include "util/thread_safety.hpp"

namespace velmora::db {
class Db;
}

namespace velmora::domain::session_sync {

// What the comparison needs of a staff account's row.
struct AccountState {
    bool blocked = false;
    std::string role; // the primary role
};

// Whether a live session on a seat code still stands against the seat's
// row: not when the seat is withdrawn or holds another session. A seat
// without a row is no evidence either way, and the session stands.
bool seat_session_stands(std::string_view token, const db::SeatState* seat);

// Whether a staff account with this role may keep a room socket it holds;
// `is_owner`: it created the room's class. Admins keep every room, teachers
// the rooms of their own classes, any other role none (the rights a staff
// room socket stands for are gone, as with a blocked account).
bool may_keep_room(std::string_view role, bool is_owner);

// What the live sessions, compared with the rows, call for.
struct Findings {
    // Pupil sessions whose seat no longer holds them: (token, code). Each is
    // judged again under its code's lock before it ends, since a redemption
    // on this server binds its session only after creating it.
    std::vector<std::pair<std::string, std::string>> stale_seats;
    // Accounts blocked: their room sockets end.
    std::vector<std::string> blocked_accounts;
    // Accounts whose role differs from the one last judged (or, when none
    // was, from the one they signed in with), with the role now.
    std::vector<std::pair<std::string, std::string>> changed_roles;
};

// The comparison rule. `seats` by code; `accounts` and `known_roles` (the
// role last judged) by user id. Each account appears at most once in the
// account lists.
Findings compare_with_rows(const std::vector<std::pair<std::string, auth::Session>>& sessions,
                           const std::unordered_map<std::string, db::SeatState>& seats,
                           const std::unordered_map<std::string, AccountState>& accounts,
                           const std::unordered_map<std::string, std::string>& known_roles);

class SessionSync {
public:
    SessionSync(std::shared_ptr<db::Db> db, std::shared_ptr<auth::AuthService> auth,
                std::shared_ptr<presence::Presence> presence);
    SessionSync(const SessionSync&) = delete;
    SessionSync& operator=(const SessionSync&) = delete;

    // The account's rights changed (blocked, or given another role): its
    // room sockets end when it is blocked, and those its role may no longer
    // hold otherwise. Reads the account's row.
    void settle_account(std::string_view user_id) EXCLUDES(known_roles_mutex_);
    // Applies one piece of news received from the database.
    void apply(std::string_view payload) EXCLUDES(known_roles_mutex_);
    // Compares every live session that the rows can end with them and ends
    // what they no longer allow.
    void catch_up() EXCLUDES(known_roles_mutex_);

    // Until stop is requested: on PostgreSQL (`listen_url` set) listens for
    // news, reconnecting with a growing pause after a lost connection and
    // catching up after each connect; on both, catches up when the data
    // version has changed, looking about once a second. Blocks the calling
    // thread.
    void run(std::stop_token stop, std::optional<std::string> listen_url) EXCLUDES(known_roles_mutex_);

private:
    void narrow_rooms(std::string_view user_id, std::string_view role);
    void end_stale_seat(const std::string& token, const std::string& code);

    std::shared_ptr<db::Db> db_;
    std::shared_ptr<auth::AuthService> auth_;
    std::shared_ptr<presence::Presence> presence_;
    util::Mutex known_roles_mutex_;
    std::unordered_map<std::string, std::string> known_roles_ GUARDED_BY(known_roles_mutex_);
    std::optional<std::string> last_version_; // the run thread's only
};

} // namespace velmora::domain::session_sync
