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

bool may_keep_room(std::string_view role, bool is_owner) {
    if (role == "admin") return true;
    return role == "teacher" && is_owner;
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

SessionSync::SessionSync(std::shared_ptr<db::Db> db, std::shared_ptr<auth::AuthService> auth,
                         std::shared_ptr<presence::Presence> presence)
    : db_(std::move(db)), auth_(std::move(auth)), presence_(std::move(presence)) {}

void SessionSync::narrow_rooms(std::string_view user_id, std::string_view role) {
    if (may_keep_room(role, false)) return; // every room, whoever made its class
    for (const std::string& token : auth_->staff_tokens_of(user_id)) {
        auto room = presence_->room_of(token);
        if (!room) continue;
        bool owner = false;
        if (role == "teacher") {
            auto group = db::group_by_id(*db_, *room);
            if (!group) {
                log::warn(log_target, "cannot read the class of a room socket", {{"error", group.error().message()}});
                continue; // judged again at the next look
            }
            if (!*group) continue; // the class is gone: nothing to judge by
            owner = (*group)->created_by == user_id;
        }
        if (!may_keep_room(role, owner)) presence_->evict_session_from(token, *room);
    }
}

void SessionSync::settle_account(std::string_view user_id) {
    auto blocked = db::user_is_blocked(*db_, user_id);
    if (blocked && *blocked) {
        auth_->end_connections_of(user_id);
        return;
    }
    auto role = db::user_role_slug(*db_, user_id);
    if (!blocked || !role) {
        log::warn(log_target, "cannot read an account whose rights changed", {{"user_id", user_id}});
        return; // the next look compares it again
    }
    narrow_rooms(user_id, *role);
    util::MutexLock lock(known_roles_mutex_);
    known_roles_.insert_or_assign(std::string(user_id), *role);
}

void SessionSync::apply(std::string_view payload) {
    auto news = db::read_news(payload);
    if (!news) return; // not ours to read
    if (news->kind == db::News::Kind::SessionEnded) {
        auto token = auth_->token_with_digest(news->subject);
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

void SessionSync::end_stale_seat(const std::string& token, const std::string& code) {
    // No redemption or revocation of this code runs on this server while the
    // row is read again, so a session being bound now is not taken for a
    // stale one.
    auth::CodeLocks::Held held(auth_->code_locks, code);
    auto row = db::invite_by_code(*db_, code);
    if (!row) {
        log::warn(log_target, "cannot read a seat code", {{"error", row.error().message()}});
        return;
    }
    if (!*row) return;
    db::SeatState seat{(*row)->code, (*row)->revoked, (*row)->active_token};
    if (!seat_session_stands(token, &seat)) auth_->revoke_session(token);
}

void SessionSync::catch_up() {
    auto sessions = auth_->sessions_to_compare();
    bool pupils = false, staff = false;
    for (const auto& [token, session] : sessions) (session.is_student ? pupils : staff) = true;

    std::unordered_map<std::string, db::SeatState> seats;
    if (pupils) {
        auto states = db::seat_states(*db_);
        if (!states) {
            log::warn(log_target, "cannot read the seat codes", {{"error", states.error().message()}});
            return;
        }
        for (db::SeatState& s : *states) {
            std::string code = s.code;
            seats.insert_or_assign(std::move(code), std::move(s));
        }
    }
    std::unordered_map<std::string, AccountState> accounts;
    if (staff) {
        auto rows = db::list_user_rows(*db_);
        if (!rows) {
            log::warn(log_target, "cannot read the accounts", {{"error", rows.error().message()}});
            return;
        }
        for (records::UserView& u : *rows) accounts.insert_or_assign(u.user_id, AccountState{u.blocked, u.role});
    }

    std::unordered_map<std::string, std::string> known;
    {
        util::MutexLock lock(known_roles_mutex_);
        known = known_roles_;
    }
    Findings found = compare_with_rows(sessions, seats, accounts, known);
    for (const auto& [token, code] : found.stale_seats) end_stale_seat(token, code);
    for (const auto& id : found.blocked_accounts) auth_->end_connections_of(id);
    for (const auto& [id, role] : found.changed_roles) narrow_rooms(id, role);

    // What is remembered: the roles now judged of the accounts with a live
    // session, and no others, so the memory is bounded by the sessions.
    std::unordered_map<std::string, std::string> now_known;
    for (const auto& [token, session] : sessions) {
        if (session.is_student) continue;
        if (auto a = accounts.find(session.user_id); a != accounts.end() && !a->second.blocked)
            now_known.insert_or_assign(session.user_id, a->second.role);
    }
    util::MutexLock lock(known_roles_mutex_);
    // A change settled meanwhile by a request keeps the role it judged.
    for (auto& [id, role] : known_roles_)
        if (auto k = known.find(id); (k == known.end() || k->second != role) && now_known.contains(id))
            now_known.insert_or_assign(id, role);
    known_roles_ = std::move(now_known);
}

void SessionSync::run(std::stop_token stop, std::optional<std::string> listen_url) {
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    auto sleep_for = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(pause_mutex);
        pause.wait_for(lock, stop, d, [] { return false; });
    };
    auto look = [&] {
        auto version = db_->data_version();
        if (!version) return; // the next look tries again
        if (last_version_ == *version) return;
        last_version_ = std::move(*version);
        catch_up();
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
