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

Findings compare_with_rows(const std::vector<std::pair<std::string, auth::Session>>& sessions,
                           const std::unordered_map<std::string, db::SeatState>& seats,
                           const std::unordered_map<std::string, AccountState>& accounts,
                           const std::unordered_map<std::string, std::string>& known_roles) {
    Findings found;
    std::unordered_set<std::string> judged; // accounts already looked at
    for (const auto& [token, session] : sessions) {
        if (session.is_student) {
            if (!session.invite_code) continue;
            auto seat = seats.find(*session.invite_code);
            if (!seat_session_stands(token, seat == seats.end() ? nullptr : &seat->second))
                found.stale_seats.emplace_back(token, *session.invite_code);
            continue;
        }
        auto account = accounts.find(session.user_id);
        if (account == accounts.end() || !judged.insert(session.user_id).second) continue;
        if (account->second.blocked) {
            found.blocked_accounts.push_back(session.user_id);
            continue;
        }
        auto known = known_roles.find(session.user_id);
        const std::string& before = known == known_roles.end() ? session.role : known->second;
        if (account->second.role != before) found.changed_roles.emplace_back(session.user_id, account->second.role);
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

bool SessionSync::narrow_rooms(std::string_view user_id, std::string_view role) {
    if (groups::works_on_every_class(role)) return true;
    bool judged = true;
    for (const auto& [token, room] : presence_->rooms_of_account(user_id)) {
        auto group = rows_->group(room);
        if (!group) {
            log::warn(log_target, "cannot read the class of a room socket", {{"error", group.error().message()}});
            judged = false;
            continue;
        }
        if (!*group) continue; // the class is gone: nothing to judge by
        if (!groups::may_work_on(**group, user_id, role)) presence_->evict_session_from(token, room);
    }
    return judged;
}

bool SessionSync::settle_account(std::string_view user_id) {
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
    if (!narrow_rooms(user_id, account->role)) {
        settling_failed_.store(true);
        return false;
    }
    util::MutexLock lock(known_roles_mutex_);
    known_roles_.insert_or_assign(std::string(user_id), std::move(account->role));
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

std::vector<std::pair<std::string, auth::Session>> SessionSync::to_compare() const {
    auto sessions = auth_->sessions_to_compare();
    std::unordered_set<std::string_view> live;
    live.reserve(sessions.size());
    for (const auto& [token, session] : sessions) live.insert(token);
    std::vector<std::pair<std::string, auth::Session>> orphans;
    for (auto& [token, holder] : presence_->holders_beside(live)) {
        auth::Session s;
        s.user_id = std::move(holder.user_id);
        s.role = std::move(holder.role);
        s.invite_code = std::move(holder.seat_code);
        s.is_student = holder.pupil;
        orphans.emplace_back(std::move(token), std::move(s));
    }
    // Appended only now: the set of live tokens points into the sessions.
    for (auto& o : orphans) sessions.push_back(std::move(o));
    return sessions;
}

bool SessionSync::catch_up() {
    // Taken before the rows are read: a change that a request or news
    // settles from here on differs from it, and keeps what it judged.
    std::unordered_map<std::string, std::string> known;
    {
        util::MutexLock lock(known_roles_mutex_);
        known = known_roles_;
    }
    auto sessions = to_compare();
    bool pupils = false, staff = false;
    for (const auto& [token, session] : sessions) (session.is_student ? pupils : staff) = true;

    std::unordered_map<std::string, db::SeatState> seats;
    if (pupils) {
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
    if (staff) {
        auto rows = rows_->accounts();
        if (!rows) {
            log::warn(log_target, "cannot read the accounts", {{"error", rows.error().message()}});
            return false;
        }
        accounts = std::move(*rows);
    }

    Findings found = compare_with_rows(sessions, seats, accounts, known);
    bool judged = true;
    for (const auto& [token, code] : found.stale_seats) judged = end_stale_seat(token, code) && judged;
    for (const auto& id : found.blocked_accounts) presence_->evict_account(id);
    std::unordered_set<std::string> unjudged; // changed roles whose rooms could not all be read
    for (const auto& [id, role] : found.changed_roles)
        if (!narrow_rooms(id, role)) unjudged.insert(id);
    if (!unjudged.empty()) judged = false;

    // What is remembered: the roles now judged of the accounts with a live
    // session or room socket, and no others, so the memory is bounded by
    // them. An account whose rooms could not be judged keeps the role last
    // judged (or none), so that the next look judges its change again.
    std::unordered_set<std::string> remembered; // accounts whose role may be remembered
    std::unordered_map<std::string, std::string> now_known;
    for (const auto& [token, session] : sessions) {
        if (session.is_student) continue;
        auto a = accounts.find(session.user_id);
        if (a == accounts.end() || a->second.blocked) continue;
        remembered.insert(session.user_id);
        if (!unjudged.contains(session.user_id)) now_known.insert_or_assign(session.user_id, a->second.role);
        else if (auto k = known.find(session.user_id); k != known.end())
            now_known.insert_or_assign(k->first, k->second);
    }
    util::MutexLock lock(known_roles_mutex_);
    // A change settled meanwhile keeps the role it judged.
    for (auto& [id, role] : known_roles_)
        if (auto k = known.find(id); (k == known.end() || k->second != role) && remembered.contains(id))
            now_known.insert_or_assign(id, role);
    known_roles_ = std::move(now_known);
    return judged;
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
