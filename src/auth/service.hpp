#pragma once
// The process-wide authentication state: live sessions by bearer token,
// single-use join tickets by ticket text, and the rate limiter's hit lists.
// Each map has its own mutex, held only for the map work of one call. Nothing
// is persisted: a restart ends every session and ticket. Expired entries are
// dropped when the map is next touched; there is no background sweeper.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/clock.hpp"
#include "auth/code_locks.hpp"
#include "auth/error.hpp"
#include "auth/password.hpp"
#include "auth/rate_limiter.hpp"
#include "util/keyed_hash.hpp"
#include "util/thread_safety.hpp"

namespace velmora::auth {

// What a bearer token stands for.
struct Session {
    std::string user_id;  // empty for pupils
    std::string username; // at most 24 characters
    std::string role;     // "admin", "teacher" or "student"
    std::string avatar_id;
    std::optional<std::string> group_id;
    std::optional<std::string> invite_code;
    bool is_student = false;

    friend bool operator==(const Session&, const Session&) = default;
};

struct StaffSessionGrant {
    std::string token;
    std::uint64_t expires_in_secs = 0;
};

inline constexpr std::chrono::seconds staff_session_lifetime{28800};
inline constexpr std::chrono::seconds remembered_session_lifetime{2592000};
inline constexpr std::chrono::seconds student_session_lifetime{28800};

class AuthService {
public:
    struct Limits {
        // Sessions of staff and pupils together. Pupils may fill all but the
        // last twentieth (1,000 of 20,000): a flood of redemptions must not
        // keep the staff from signing in to deal with it.
        std::size_t max_sessions = 20000;
        std::size_t max_tickets = 20000;
        // Keys per zone of the rate limiter: at least max_sessions, so that
        // each session keeps its own count of tickets, recommendations, ...
        std::size_t max_rate_keys = RateLimiter::default_max_keys;
        std::size_t hashing_threads = PasswordHasher::default_limit();
        // How the hasher starts its threads; empty: std::thread's own.
        PasswordHasher::ThreadStart start_hashing_thread = {};
    };

    AuthService();
    explicit AuthService(Clock clock);
    AuthService(Clock clock, Limits limits);

    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    [[nodiscard]] std::expected<StaffSessionGrant, AuthError> create_staff_session(std::string_view user_id,
                                                                                   std::string_view username,
                                                                                   std::string_view role,
                                                                                   bool remember_me);
    [[nodiscard]] std::expected<std::string, AuthError> create_student_session(
        std::string_view nickname, std::string_view avatar_id, std::string_view group_id,
        std::optional<std::string_view> invite_code);
    // The common step of both creators: stores the session under a new token;
    // NoRoom for a pupil's session once only the staff's share is left,
    // Internal "session store full" once the store is full.
    [[nodiscard]] std::expected<std::string, AuthError> create_session(Session session, std::chrono::seconds lifetime)
        EXCLUDES(sessions_mutex_);

    [[nodiscard]] std::expected<Session, AuthError> session_lookup(std::string_view token) EXCLUDES(sessions_mutex_);
    std::size_t session_count() EXCLUDES(sessions_mutex_);
    // How many sessions pupils may hold together.
    std::size_t max_pupil_sessions() const noexcept { return limits_.max_sessions - limits_.max_sessions / 20; }
    // Ends the session (logout, a revoked or re-redeemed seat code, a
    // blocked account) and, through the connection ender, whatever live
    // connection it holds.
    void revoke_session(std::string_view token) EXCLUDES(sessions_mutex_);

    // What else ends with a session: the live room connection it holds. Set
    // once while the application state is built, before the service is
    // shared; called outside the session lock with a session token.
    using ConnectionEnder = std::function<void(std::string_view token)>;
    void set_connection_ender(ConnectionEnder ender) { connection_ender_ = std::move(ender); }

    // The token of the session whose token has this digest (token_digest),
    // if this process holds one: how another server names a session it ended.
    std::optional<std::string> token_with_digest(std::string_view digest) EXCLUDES(sessions_mutex_);
    // The live sessions that a seat's row can end: pupils on a seat code, as
    // (token, code).
    std::vector<std::pair<std::string, std::string>> seat_sessions() EXCLUDES(sessions_mutex_);

    // A new single-use ticket for a live session; a session holds at most
    // one live ticket, the newest.
    [[nodiscard]] std::expected<std::string, AuthError> issue_join_ticket(std::string_view session_token,
                                                                          std::chrono::seconds lifetime)
        EXCLUDES(sessions_mutex_, tickets_mutex_);
    // The session token the ticket stood for, once; nothing when unknown or
    // expired. The caller must still look the token up.
    std::optional<std::string> redeem_join_ticket(std::string_view ticket) EXCLUDES(tickets_mutex_);

    // The rate limiter's hit lists live here, under their own mutex.
    RateLimiter limiter;
    // Redemption and revocation of one invite code, one at a time.
    CodeLocks code_locks;
    // Every password hash and check, at most so many at once.
    PasswordHasher passwords;

private:
    // Sessions by expiry, so that dropping the expired ones costs only the
    // expired ones, not a scan of every live session on every request.
    using ExpiryIndex = std::multimap<Instant, std::string>;
    struct SessionEntry {
        Session session;
        ExpiryIndex::iterator expiry;
        std::string digest; // token_digest of its token, the key of tokens_by_digest_
    };
    struct TicketEntry {
        std::string session_token;
        Instant expires;
    };
    template <class V> using Map = std::unordered_map<std::string, V, util::KeyedHash, std::equal_to<>>;

    void purge_expired_sessions(Instant now) REQUIRES(sessions_mutex_);
    void erase_session(Map<SessionEntry>::iterator it) REQUIRES(sessions_mutex_);

    Clock clock_;
    Limits limits_;
    // Taken after a code's stripe (see code_locks.hpp), never together with
    // the ticket lock.
    util::Mutex sessions_mutex_ ACQUIRED_AFTER(code_locks);
    Map<SessionEntry> sessions_ GUARDED_BY(sessions_mutex_);
    ExpiryIndex session_expiries_ GUARDED_BY(sessions_mutex_);
    Map<std::string> tokens_by_digest_ GUARDED_BY(sessions_mutex_);
    util::Mutex tickets_mutex_;
    Map<TicketEntry> tickets_ GUARDED_BY(tickets_mutex_);
    ConnectionEnder connection_ender_;
};

// How a session is named to other servers: SHA-256 of its token, in hex.
std::string token_digest(std::string_view token);

// Trimmed and cut to its first 24 characters.
std::string clip_name(std::string_view name);

} // namespace velmora::auth
