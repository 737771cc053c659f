/*
 * Keeps bearer sessions and single-use join tickets in memory. The two session creators normalise
 * their input and pass a filled session to create_session, which stores it under a fresh token in
 * three containers: by token, by expiry and by digest. These three change together under the
 * session lock, and expired entries are dropped on the way into most session calls. A ticket is
 * issued only after its session has been looked up, and redeeming it gives back the session token.
 * Tickets have a lock of their own, and the two locks are not nested.
 */
#include "auth/service.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "auth/random.hpp"
#include "util/digest.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::auth {

namespace unicode = velmora::util::unicode;

namespace {

constexpr std::size_t max_name_chars = 24;

// Rethrowing is the only standard way to reach the exception behind the pointer. The pointer must
// not be null, which holds for callers that pass std::current_exception() from inside a handler.
std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A token of the form "<prefix>" + UUID v4, drawn before any lock is taken.
[[nodiscard]] std::expected<std::string, AuthError> new_token(std::string_view prefix) {
    auto uuid = new_uuid_v4();
    if (!uuid) return std::unexpected(AuthError::internal(uuid.error()));
    return std::string(prefix) + *uuid;
}

} // namespace

std::string token_digest(std::string_view token) { return util::sha256_hex(token); }

// Trimming comes first, so leading blanks don't use up the 24 characters. The cut counts
// characters, not bytes.
std::string clip_name(std::string_view name) {
    return std::string(unicode::char_prefix(unicode::trim(name), max_name_chars));
}

AuthService::AuthService() : AuthService(steady_clock()) {}
AuthService::AuthService(Clock clock) : AuthService(std::move(clock), Limits{}) {}
// Members are initialised in the order the class declares them: limiter and passwords read the
// clock and the limits before clock_ and limits_ take them over by move. Declaring clock_ or
// limits_ earlier would leave the other two with moved-from values.
AuthService::AuthService(Clock clock, Limits limits)
    : limiter(clock, limits.max_rate_keys), passwords(limits.hashing_threads, limits.start_hashing_thread),
      clock_(std::move(clock)), limits_(std::move(limits)) {}

// Takes the earliest expiry again on each turn, because the erase removes that index entry, and
// stops at the first one later than now.
void AuthService::purge_expired_sessions(Instant now) {
    // An entry expiring exactly now is gone.
    while (!session_expiries_.empty() && session_expiries_.begin()->first <= now) {
        auto it = sessions_.find(session_expiries_.begin()->second);
        if (it != sessions_.end()) {
            erase_session(it);
        } else {
            // An index entry without a session is dropped by hand; otherwise begin() would stay
            // the same and the loop would not end.
            session_expiries_.erase(session_expiries_.begin());
        }
    }
}

// The session goes last, since the expiry iterator and the digest used by the first two erases are
// stored inside it. The connection ender is not called from here; revoke_session does that.
void AuthService::erase_session(Map<SessionEntry>::iterator it) {
    session_expiries_.erase(it->second.expiry);
    tokens_by_digest_.erase(it->second.digest);
    sessions_.erase(it);
}

std::expected<std::string, AuthError> AuthService::create_session(Session session, std::chrono::seconds lifetime) {
    auto token = new_token("vm_");
    if (!token) return token;
    std::string digest = token_digest(*token); // hashed before the lock is taken
    try {
        util::MutexLock lock(sessions_mutex_);
        Instant now = clock_();
        // Purging before the count keeps expired sessions from taking up room.
        purge_expired_sessions(now);
        if (sessions_.size() >= limits_.max_sessions) return std::unexpected(AuthError::internal("session store full"));
        // The count includes staff sessions: with a maximum of 20,000, pupils are refused from
        // 19,000 sessions of either kind, leaving the last 1,000 to staff.
        if (session.is_student && sessions_.size() >= max_pupil_sessions())
            return std::unexpected(AuthError::no_room());
        // Without this, the emplace below would keep the old session and the new expiry entry
        // would belong to nothing.
        if (auto old = sessions_.find(*token); old != sessions_.end()) erase_session(old); // a repeated token
        auto expiry = session_expiries_.emplace(now + lifetime, *token);
        // Each handler undoes the insertion made just before its try, so a failed allocation
        // leaves no digest or expiry entry pointing to a session that was never stored. The lock
        // is still held while they run.
        try {
            tokens_by_digest_.insert_or_assign(digest, *token);
            try {
                sessions_.emplace(*token, SessionEntry{std::move(session), expiry, digest});
            } catch (...) {
                tokens_by_digest_.erase(digest);
                throw;
            }
        } catch (...) {
            session_expiries_.erase(expiry);
            throw;
        }
    } catch (...) {
        return std::unexpected(AuthError::internal("session store failure: " + failure_text(std::current_exception())));
    }
    return token;
}

std::expected<StaffSessionGrant, AuthError> AuthService::create_staff_session(std::string_view user_id,
                                                                              std::string_view username,
                                                                              std::string_view role, bool remember_me) {
    std::string r = util::ascii::lower(unicode::trim(role));
    // Any other role is stored as "student", but is_student stays false, so such a session still
    // counts as staff when room is checked.
    if (r != "admin" && r != "teacher") r = "student";
    Session s;
    s.user_id = std::string(unicode::trim(user_id));
    s.username = clip_name(username);
    s.role = std::move(r);
    s.is_student = false;
    auto lifetime = remember_me ? remembered_session_lifetime : staff_session_lifetime;
    auto token = create_session(std::move(s), lifetime);
    if (!token) return std::unexpected(token.error());
    return StaffSessionGrant{std::move(*token), static_cast<std::uint64_t>(lifetime.count())};
}

std::expected<std::string, AuthError> AuthService::create_student_session(std::string_view nickname,
                                                                          std::string_view avatar_id,
                                                                          std::string_view group_id,
                                                                          std::optional<std::string_view> invite_code) {
    std::string_view nick = unicode::trim(nickname);
    // A nickname that is too long is refused here, whereas create_staff_session silently shortens
    // its name.
    if (nick.empty() || unicode::char_count(nick) > max_name_chars)
        return std::unexpected(AuthError::invalid_nickname());
    std::string avatar = util::ascii::lower(unicode::trim(avatar_id));
    // One letter from a to r, 18 choices; "R" passes because it was lower-cased first.
    if (avatar.size() != 1 || avatar[0] < 'a' || avatar[0] > 'r') return std::unexpected(AuthError::invalid_avatar());
    std::string_view group = unicode::trim(group_id);
    if (group.empty()) return std::unexpected(AuthError::bad_request("missing group_id"));
    std::optional<std::string> code;
    if (invite_code) {
        std::string c = util::ascii::upper(unicode::trim(*invite_code));
        // A blank code is stored as no code, so seat_sessions leaves that session out.
        if (!c.empty()) code = std::move(c);
    }
    Session s;
    s.username = clip_name(nick);
    s.role = "student";
    s.avatar_id = std::move(avatar);
    s.group_id = std::string(group);
    s.invite_code = std::move(code);
    s.is_student = true;
    return create_session(std::move(s), student_session_lifetime);
}

std::expected<Session, AuthError> AuthService::session_lookup(std::string_view token) {
    std::string_view t = unicode::trim(token);
    if (t.empty()) return std::unexpected(AuthError::invalid_session());
    try {
        util::MutexLock lock(sessions_mutex_);
        // With the expired entries gone, whatever find returns is live. A lookup does not extend
        // the expiry.
        purge_expired_sessions(clock_());
        auto it = sessions_.find(t);
        if (it == sessions_.end()) return std::unexpected(AuthError::invalid_session());
        // Returns a copy, which stays valid after the lock is released even if the session is then
        // erased.
        return it->second.session;
    } catch (...) {
        return std::unexpected(AuthError::internal("session store failure: " + failure_text(std::current_exception())));
    }
}

std::size_t AuthService::session_count() {
    util::MutexLock lock(sessions_mutex_);
    purge_expired_sessions(clock_());
    return sessions_.size();
}

void AuthService::revoke_session(std::string_view token) {
    std::string_view t = unicode::trim(token);
    if (t.empty()) return;
    {
        // The inner block releases the lock before the ender runs. t views the caller's text, not
        // the map's key, so it outlives the erase.
        util::MutexLock lock(sessions_mutex_);
        if (auto it = sessions_.find(t); it != sessions_.end()) erase_session(it);
    }
    // Also when the session had already expired: a connection opened while
    // it lived must not outlast the withdrawal either.
    if (connection_ender_) connection_ender_(t);
}

std::optional<std::string> AuthService::token_with_digest(std::string_view digest) {
    util::MutexLock lock(sessions_mutex_);
    if (auto it = tokens_by_digest_.find(digest); it != tokens_by_digest_.end()) return it->second;
    return std::nullopt;
}

// Copies the pairs out, so that the caller can go on to revoke_session, which takes the same lock.
std::vector<std::pair<std::string, std::string>> AuthService::seat_sessions() {
    std::vector<std::pair<std::string, std::string>> out;
    util::MutexLock lock(sessions_mutex_);
    purge_expired_sessions(clock_());
    for (const auto& [token, entry] : sessions_)
        if (entry.session.is_student && entry.session.invite_code) out.emplace_back(token, *entry.session.invite_code);
    return out;
}

std::expected<std::string, AuthError> AuthService::issue_join_ticket(std::string_view session_token,
                                                                     std::chrono::seconds lifetime) {
    // The session lock is released again when this returns, before the ticket lock is taken.
    if (auto s = session_lookup(session_token); !s) return std::unexpected(s.error());
    auto ticket = new_token("jt_");
    if (!ticket) return ticket;
    try {
        util::MutexLock lock(tickets_mutex_);
        Instant now = clock_();
        // Scans every ticket. It runs before the count, so a session token replacing its own
        // ticket finds room even in a full store.
        std::erase_if(tickets_, [&](const auto& kv) {
            return kv.second.expires <= now || kv.second.session_token == session_token;
        });
        if (tickets_.size() >= limits_.max_tickets)
            return std::unexpected(AuthError::internal("join ticket store full"));
        tickets_.insert_or_assign(*ticket, TicketEntry{std::string(session_token), clock_() + lifetime});
    } catch (...) {
        return std::unexpected(
            AuthError::internal("join ticket store failure: " + failure_text(std::current_exception())));
    }
    return ticket;
}

std::optional<std::string> AuthService::redeem_join_ticket(std::string_view ticket) {
    std::string_view t = unicode::trim(ticket);
    if (t.empty()) return std::nullopt;
    util::MutexLock lock(tickets_mutex_);
    auto it = tickets_.find(t);
    if (it == tickets_.end()) return std::nullopt;
    // Moved out first, because the erase destroys the entry. Finding and erasing under one lock
    // lets only one of two simultaneous redemptions succeed.
    TicketEntry entry = std::move(it->second);
    tickets_.erase(it); // single use, whatever its state
    // A ticket is already dead at its exact expiry: one stored at second 100 for 30 seconds fails
    // at 130, matching the <= in issue_join_ticket.
    if (clock_() < entry.expires) return std::move(entry.session_token);
    return std::nullopt;
}

} // namespace velmora::auth
