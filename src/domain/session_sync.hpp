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
// A room socket is judged by its holder (presence.hpp): the role it was
// admitted with, or last judged by, is compared with the account's row, so
// that each socket is judged whenever its own role and the row's differ,
// whatever else of the account was judged before. The room upgrade judges
// its admission again once its socket is registered (domain/rooms.hpp), so
// a change made between the admission's reads and the registration is
// judged there; every change after that read finds the socket registered.
//
// What could not be read is judged again: a comparison or a settling whose
// read failed is tried again at the next look, whether or not the data
// version moved, and neither the version nor a socket's role is remembered
// as judged until the work it stands for has succeeded.
//
// Locks: none of its own. A seat is read again under its code's lock, as a
// redemption reads it (auth/code_locks.hpp); the sessions' and the
// registry's locks are taken for one copy or one change each, never while
// a statement runs.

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

// A pupil's session or room socket on a seat code: (token, code).
using SeatHolder = std::pair<std::string, std::string>;

// What the live sessions and room sockets, compared with the rows, call for.
struct Findings {
    // Pupil sessions and sockets whose seat no longer holds them: (token,
    // code). Each is judged again under its code's lock before it ends,
    // since a redemption on this server binds its session only after
    // creating it.
    std::vector<SeatHolder> stale_seats;
    // Accounts blocked: their room sockets end.
    std::vector<std::string> blocked_accounts;
    // Staff room sockets held with another role than their account's now,
    // with the role now: the room admission's rule judges them again.
    std::vector<std::pair<presence::Connection, std::string>> changed_roles;
};

// The comparison rule. `seats` by code; `accounts` by user id. Each account
// appears at most once in the blocked accounts.
Findings compare_with_rows(const std::vector<SeatHolder>& pupils, const std::vector<presence::Connection>& staff,
                           const std::unordered_map<std::string, db::SeatState>& seats,
                           const std::unordered_map<std::string, AccountState>& accounts);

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
    // admission would now refuse it. Reads the account's row when it holds
    // a socket here. False when a read failed: the next look catches up.
    bool settle_account(std::string_view user_id);
    // Applies one piece of news received from the database.
    void apply(std::string_view payload);
    // Compares every live session and room socket that the rows can end
    // with them and ends what they no longer allow. False when a read
    // failed: what could not be judged stays to be judged.
    bool catch_up();

    // Until stop is requested: on PostgreSQL (`listen_url` set) listens for
    // news, reconnecting with a growing pause after a lost connection and
    // catching up after each connect; on both, catches up when the data
    // version has changed or the last catch-up or a settling failed,
    // looking about once a second. Blocks the calling thread.
    void run(std::stop_token stop, std::optional<std::string> listen_url);

private:
    // Judges each staff socket by the role its account holds now, by the
    // room admission's rule: those it refuses end, the others hold their
    // rooms with that role from now on. False when a class could not be
    // read; those sockets keep their role, to be judged again.
    bool judge_roles(const std::vector<std::pair<presence::Connection, std::string>>& changed);
    // False when the seat could not be read.
    bool end_stale_seat(const std::string& token, const std::string& code);

    std::unique_ptr<Rows> rows_;
    std::shared_ptr<auth::AuthService> auth_;
    std::shared_ptr<presence::Presence> presence_;
    // A settling failed since the last look began: the next catches up.
    std::atomic<bool> settling_failed_{false};
    std::optional<std::string> last_version_; // the run thread's only
};

} // namespace velmora::domain::session_sync
