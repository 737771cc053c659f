#include "domain/session_sync.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "db/db.hpp"
#include "db/groups.hpp"
#include "db/news.hpp"
#include "db/users.hpp"
#include "domain/groups.hpp"
#include "log/log.hpp"

namespace velmora::domain::session_sync {

namespace {

constexpr std::string_view log_target = "velmora::domain::session_sync";
// How often the data version is looked at, and how long one wait for news
// lasts (which bounds how late a stop is seen).
constexpr auto look_interval = std::chrono::seconds(1);
constexpr auto news_wait = std::chrono::milliseconds(250);
constexpr auto first_retry = std::chrono::milliseconds(250);
constexpr auto last_retry = std::chrono::seconds(10);

} // namespace

bool seat_session_stands(std::string_view token, const db::SeatState* seat) {
    if (!seat) return true;
    return !seat->revoked && seat->active_token == token;
}

Findings compare_with_rows(const std::vector<SeatHolder>& pupils, const std::vector<presence::Connection>& staff,
                           const std::unordered_map<std::string, db::SeatState>& seats,
                           const std::unordered_map<std::string, AccountState>& accounts) {
    Findings found;
    for (const auto& [token, code] : pupils) {
        auto seat = seats.find(code);
        if (!seat_session_stands(token, seat == seats.end() ? nullptr : &seat->second))
            found.stale_seats.emplace_back(token, code);
    }
    std::unordered_set<std::string> blocked; // accounts already listed
    for (const presence::Connection& c : staff) {
        auto account = accounts.find(c.holder.user_id);
        if (account == accounts.end()) continue;
        if (account->second.blocked) {
            if (blocked.insert(c.holder.user_id).second) found.blocked_accounts.push_back(c.holder.user_id);
        } else if (account->second.role != c.holder.role) {
            found.changed_roles.emplace_back(c, account->second.role);
        }
    }
    return found;
}

// ---- the reads

std::expected<std::string, db::DbError> Rows::data_version() { return db_->data_version(); }

std::expected<std::vector<db::SeatState>, db::DbError> Rows::seats() { return db::seat_states(*db_); }

std::expected<std::optional<db::SeatState>, db::DbError> Rows::seat(std::string_view code) {
    auto row = db::invite_by_code(*db_, code);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return db::SeatState{(*row)->code, (*row)->revoked, (*row)->active_token};
}

std::expected<std::unordered_map<std::string, AccountState>, db::DbError> Rows::accounts() {
    auto rows = db::list_user_rows(*db_);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::unordered_map<std::string, AccountState> out;
    for (records::UserView& u : *rows) out.insert_or_assign(std::move(u.user_id), AccountState{u.blocked, u.role});
    return out;
}

std::expected<AccountState, db::DbError> Rows::account(std::string_view user_id) {
    auto blocked = db::user_is_blocked(*db_, user_id);
    if (!blocked) return std::unexpected(std::move(blocked.error()));
    auto role = db::user_role_slug(*db_, user_id);
    if (!role) return std::unexpected(std::move(role.error()));
    return AccountState{*blocked, std::move(*role)};
}

std::expected<std::optional<db::GroupRow>, db::DbError> Rows::group(std::string_view group_id) {
    return db::group_by_id(*db_, group_id);
}

// ---- the comparison

SessionSync::SessionSync(std::shared_ptr<db::Db> db, std::shared_ptr<auth::AuthService> auth,
                         std::shared_ptr<presence::Presence> presence)
    : SessionSync(std::make_unique<Rows>(std::move(db)), std::move(auth), std::move(presence)) {}

SessionSync::SessionSync(std::unique_ptr<Rows> rows, std::shared_ptr<auth::AuthService> auth,
                         std::shared_ptr<presence::Presence> presence)
    : rows_(std::move(rows)), auth_(std::move(auth)), presence_(std::move(presence)) {}

bool SessionSync::judge_roles(const std::vector<std::pair<presence::Connection, std::string>>& changed) {
    bool judged = true;
    std::unordered_map<std::string, std::optional<db::GroupRow>> classes; // read once each, by room
    for (const auto& [socket, role] : changed) {
        bool allowed = groups::works_on_every_class(role);
        if (!allowed) {
            auto known = classes.find(socket.room_key);
            if (known == classes.end()) {
                auto group = rows_->group(socket.room_key);
                if (!group) {
                    log::warn(log_target, "cannot read the class of a room socket",
                              {{"error", group.error().message()}});
                    judged = false;
                    continue;
                }
                known = classes.emplace(socket.room_key, std::move(*group)).first;
            }
            // A class that is gone gives nothing to judge by: the socket stays.
            allowed = !known->second || groups::may_work_on(*known->second, socket.holder.user_id, role);
        }
        presence_->judge_role(socket, role, allowed);
    }
    return judged;
}

bool SessionSync::settle_account(std::string_view user_id) {
    // Copied before the row is read: a socket registered after this judges
    // its own admission by a later read (domain/rooms.hpp), and is not
    // judged here by an older one.
    auto sockets = presence_->connections_of_account(user_id);
    if (sockets.empty()) return true;
    auto account = rows_->account(user_id);
    if (!account) {
        log::warn(log_target, "cannot read an account whose rights changed",
                  {{"user_id", user_id}, {"error", account.error().message()}});
        settling_failed_.store(true);
        return false;
    }
    if (account->blocked) {
        presence_->evict_account(user_id);
        return true;
    }
    std::vector<std::pair<presence::Connection, std::string>> changed;
    for (presence::Connection& s : sockets)
        if (s.holder.role != account->role) changed.emplace_back(std::move(s), account->role);
    if (!judge_roles(changed)) {
        settling_failed_.store(true);
        return false;
    }
    return true;
}

void SessionSync::apply(std::string_view payload) {
    auto news = db::read_news(payload);
    if (!news) return; // not ours to read
    if (news->kind == db::News::Kind::SessionEnded) {
        auto token = auth_->token_with_digest(news->subject);
        // A session that expired here may still hold a room socket.
        if (!token) token = presence_->token_with_digest(news->subject);
        if (!token) return; // made on another server
        auto session = auth_->session_lookup(*token);
        if (session && session->invite_code) {
            // A redemption of this seat still under way here ends with its
            // answer before its session does, as a takeover on this server
            // would wait for it.
            auth::CodeLocks::Held held(auth_->code_locks, *session->invite_code);
            auth_->revoke_session(*token);
        } else {
            auth_->revoke_session(*token);
        }
    } else {
        settle_account(news->subject);
    }
}

bool SessionSync::end_stale_seat(const std::string& token, const std::string& code) {
    // No redemption or revocation of this code runs on this server while the
    // row is read again, so a session being bound now is not taken for a
    // stale one.
    auth::CodeLocks::Held held(auth_->code_locks, code);
    auto seat = rows_->seat(code);
    if (!seat) {
        log::warn(log_target, "cannot read a seat code", {{"error", seat.error().message()}});
        return false;
    }
    if (*seat && !seat_session_stands(token, &**seat)) auth_->revoke_session(token);
    return true;
}

bool SessionSync::catch_up() {
    // What is judged is copied before the rows are read: a socket registered
    // after this judges its own admission by a later read, and a change
    // that commits after the copy moves the data version for the next look.
    std::vector<SeatHolder> pupils = auth_->seat_sessions();
    std::unordered_set<std::string_view> live;
    live.reserve(pupils.size());
    for (const auto& [token, code] : pupils) live.insert(token);
    std::vector<presence::Connection> staff;
    std::vector<SeatHolder> orphans; // sockets whose session has gone here
    for (presence::Connection& c : presence_->connections_to_judge(live)) {
        if (c.holder.pupil) orphans.emplace_back(std::move(c.token), std::move(*c.holder.seat_code));
        else staff.push_back(std::move(c));
    }
    // Appended only now: the set of live tokens points into the sessions.
    for (auto& o : orphans) pupils.push_back(std::move(o));

    std::unordered_map<std::string, db::SeatState> seats;
    if (!pupils.empty()) {
        auto states = rows_->seats();
        if (!states) {
            log::warn(log_target, "cannot read the seat codes", {{"error", states.error().message()}});
            return false;
        }
        for (db::SeatState& s : *states) {
            std::string code = s.code;
            seats.insert_or_assign(std::move(code), std::move(s));
        }
    }
    std::unordered_map<std::string, AccountState> accounts;
    if (!staff.empty()) {
        auto rows = rows_->accounts();
        if (!rows) {
            log::warn(log_target, "cannot read the accounts", {{"error", rows.error().message()}});
            return false;
        }
        accounts = std::move(*rows);
    }

    Findings found = compare_with_rows(pupils, staff, seats, accounts);
    bool judged = true;
    for (const auto& [token, code] : found.stale_seats) judged = end_stale_seat(token, code) && judged;
    for (const auto& id : found.blocked_accounts) presence_->evict_account(id);
    return judge_roles(found.changed_roles) && judged;
}

void SessionSync::run(std::stop_token stop, std::optional<std::string> listen_url) {
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    auto sleep_for = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(pause_mutex);
        pause.wait_for(lock, stop, d, [] { return false; });
    };
    auto look = [&] {
        auto version = rows_->data_version();
        if (!version) return; // the next look tries again
        // Taken before the catch-up: a settling that fails while it runs
        // asks for the next.
        const bool settling_failed = settling_failed_.exchange(false);
        if (last_version_ == *version && !settling_failed) return;
        // Remembered only once the catch-up it stands for has succeeded: a
        // failed one is tried again at the next look, moved or not.
        last_version_.reset();
        if (catch_up()) last_version_ = std::move(*version);
    };

    std::unique_ptr<db::NewsListener> listener;
    std::chrono::milliseconds retry = first_retry;
    auto next_connect = std::chrono::steady_clock::now();
    auto next_look = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        try {
            auto now = std::chrono::steady_clock::now();
            if (listen_url && !listener && now >= next_connect) {
                auto opened = db::NewsListener::open(*listen_url, stop);
                if (opened) {
                    listener = std::move(*opened);
                    retry = first_retry;
                    // What was missed while nobody listened.
                    last_version_.reset();
                    next_look = now;
                } else {
                    log::warn(log_target, "cannot listen for session news",
                              {{"error", opened.error().message()}, {"retry_ms", std::to_string(retry.count())}});
                    next_connect = now + retry;
                    retry = std::min<std::chrono::milliseconds>(retry * 2, last_retry);
                }
            }
            if (listener) {
                auto got = listener->wait(news_wait);
                if (!got) {
                    log::warn(log_target, "session news connection lost", {{"error", got.error().message()}});
                    listener.reset();
                    next_connect = std::chrono::steady_clock::now() + retry;
                    continue;
                }
                for (const std::string& payload : *got) apply(payload);
            } else {
                sleep_for(news_wait);
            }
            if (std::chrono::steady_clock::now() >= next_look) {
                look();
                next_look = std::chrono::steady_clock::now() + look_interval;
            }
        } catch (const std::exception& e) {
            log::error(log_target, "session comparison failed", {{"error", e.what()}});
            sleep_for(news_wait);
        }
    }
}

} // namespace velmora::domain::session_sync
