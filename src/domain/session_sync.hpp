#pragma once
// Keeping the sessions of this server true to the database that several
// servers may share. Sessions live in each server's memory, but what ends
// or narrows them is in the rows: a seat code withdrawn or taken by another
// pupil, an account blocked or given another role. The server that makes
// such a change ends what it holds itself and sends the news through the
// database (db/news.hpp); every server applies the news it receives, and
// compares its live sessions and room sockets with the rows after a lost
// news connection and whenever the database's data version has changed (at
// most about once a second), which is all there is on SQLite. A room socket
// may outlive its session here (the session expired), and it is judged as
// its session would be.
//
// What could not be read is judged again: a comparison or a settling whose
// read failed is tried again at the next look, whether or not the data
// version moved, and neither the version nor a role is remembered as
// judged until the work it stands for has succeeded.
//
// Locks: the known-roles lock guards known_roles_ only and is never held
// while another lock is taken or a statement runs.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "db/error.hpp"
#include "db/groups.hpp"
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

// What the comparison reads of the rows, one call per read: the database's
// by default. A test stands in for it to make a read fail, or to hold the
// data version still.
class Rows {
public:
    explicit Rows(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}
    virtual ~Rows() = default;

    [[nodiscard]] virtual std::expected<std::string, db::DbError> data_version();
    [[nodiscard]] virtual std::expected<std::vector<db::SeatState>, db::DbError> seats();
    // One seat code's state; nothing when it has no row.
    [[nodiscard]] virtual std::expected<std::optional<db::SeatState>, db::DbError> seat(std::string_view code);
    // Every staff account's state, by user id.
    [[nodiscard]] virtual std::expected<std::unordered_map<std::string, AccountState>, db::DbError> accounts();
    // One account's state; an account without a row reads as not blocked,
    // with the role "student".
    [[nodiscard]] virtual std::expected<AccountState, db::DbError> account(std::string_view user_id);
    [[nodiscard]] virtual std::expected<std::optional<db::GroupRow>, db::DbError> group(std::string_view group_id);

private:
    std::shared_ptr<db::Db> db_;
};

// Whether a live session on a seat code still stands against the seat's
// row: not when the seat is withdrawn or holds another session. A seat
// without a row is no evidence either way, and the session stands.
bool seat_session_stands(std::string_view token, const db::SeatState* seat);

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
    SessionSync(std::unique_ptr<Rows> rows, std::shared_ptr<auth::AuthService> auth,
                std::shared_ptr<presence::Presence> presence);
    SessionSync(const SessionSync&) = delete;
    SessionSync& operator=(const SessionSync&) = delete;

    // The account's rights changed (blocked, or given another role): its
    // room sockets end when it is blocked, and otherwise those that the room
    // admission would now refuse it. Reads the account's row. False when a
    // read failed: the next look catches up.
    bool settle_account(std::string_view user_id) EXCLUDES(known_roles_mutex_);
    // Applies one piece of news received from the database.
    void apply(std::string_view payload) EXCLUDES(known_roles_mutex_);
    // Compares every live session and room socket that the rows can end
    // with them and ends what they no longer allow. False when a read
    // failed: what could not be judged stays to be judged.
    bool catch_up() EXCLUDES(known_roles_mutex_);

    // Until stop is requested: on PostgreSQL (`listen_url` set) listens for
    // news, reconnecting with a growing pause after a lost connection and
    // catching up after each connect; on both, catches up when the data
    // version has changed or the last catch-up or a settling failed,
    // looking about once a second. Blocks the calling thread.
    void run(std::stop_token stop, std::optional<std::string> listen_url) EXCLUDES(known_roles_mutex_);

private:
    // Ends the account's room sockets that the room admission would refuse
    // it with this role; false when a class could not be read.
    bool narrow_rooms(std::string_view user_id, std::string_view role);
    // False when the seat could not be read.
    bool end_stale_seat(const std::string& token, const std::string& code);
    // The live sessions to compare, and the room sockets whose session has
    // gone here, as the sessions they were admitted for.
    std::vector<std::pair<std::string, auth::Session>> to_compare() const;

    std::unique_ptr<Rows> rows_;
    std::shared_ptr<auth::AuthService> auth_;
    std::shared_ptr<presence::Presence> presence_;
    util::Mutex known_roles_mutex_;
    std::unordered_map<std::string, std::string> known_roles_ GUARDED_BY(known_roles_mutex_);
    // A settling failed since the last look began: the next catches up.
    std::atomic<bool> settling_failed_{false};
    std::optional<std::string> last_version_; // the run thread's only
};

} // namespace velmora::domain::session_sync
