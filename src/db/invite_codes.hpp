#pragma once
// Queries over the class codes and seat codes in `invite_codes` as code
// redemption, logout and the class administration use them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace velmora::db {

class Db;

struct InviteCodeRow {
    std::string code;
    std::string group_id;
    std::string created_by;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> max_uses;
    std::int64_t use_count = 0;
    bool revoked = false;
    std::string kind; // "shared" or "individual"
    std::string label;
    std::string bound_nickname;
    std::string bound_avatar_id;
    std::string active_token; // empty: no session bound

    friend bool operator==(const InviteCodeRow&, const InviteCodeRow&) = default;
};

// What a new code is stored with; it starts unused, not revoked and unbound.
struct NewInviteCode {
    std::string code;
    std::string group_id;
    std::string created_by;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> max_uses;
    std::string kind;
    std::string label;
};

// Stores the code with its values bound unchanged. A code that exists
// already, or a second unrevoked class code of the group, is a unique
// violation (DbError::is_unique_violation); drawing another code is the
// caller's business.
[[nodiscard]] std::expected<void, DbError> insert_invite_row(const Db& db, const NewInviteCode& code);
// Every code of the group, revoked ones included, newest first; codes made
// at the same instant come in the database's order.
[[nodiscard]] std::expected<std::vector<InviteCodeRow>, DbError> invite_codes_of_group(const Db& db,
                                                                                       std::string_view group_id);
// Sets the label (trimmed) of the code (trimmed, ASCII letters upper-cased).
[[nodiscard]] std::expected<void, DbError> update_invite_label(const Db& db, std::string_view code,
                                                               std::string_view label);

// Codes are looked up trimmed with ASCII letters upper-cased; inner
// characters stay. A blank code finds nothing without a statement.
[[nodiscard]] std::expected<std::optional<InviteCodeRow>, DbError> invite_by_code(const Db& db, std::string_view code);
// Marks the code revoked and forgets its bound session token; true when a
// row was changed. Ending that session is the caller's step.
[[nodiscard]] std::expected<bool, DbError> revoke_invite_code(const Db& db, std::string_view code);
// The group's oldest unrevoked shared code.
[[nodiscard]] std::expected<std::optional<InviteCodeRow>, DbError> current_class_code(const Db& db,
                                                                                      std::string_view group_id);

// Whether the group (class) exists; a blank id counts as missing.
[[nodiscard]] std::expected<bool, DbError> group_exists(const Db& db, std::string_view group_id);

// Counts one redemption of a shared code. The use limit is part of the
// statement, so concurrent redemptions cannot push the count past it: false
// when the code was used up (or is gone) by the time the statement ran.
[[nodiscard]] std::expected<bool, DbError> count_shared_redemption(const Db& db, std::string_view code);
// Binds a seat code to the session of its new holder and counts the use;
// false when the code is revoked (or gone) by the time the statement runs,
// so a revocation that got in first is never overwritten by a binding.
[[nodiscard]] std::expected<bool, DbError> bind_seat_code(const Db& db, std::string_view code, std::string_view token,
                                                          std::string_view nickname, std::string_view avatar_id);
// Whether a seat code is withdrawn and which session holds it: what the
// sessions of a server are compared with.
struct SeatState {
    std::string code;
    bool revoked = false;
    std::string active_token; // empty: no session bound
};
// Every seat code's state, in one read.
[[nodiscard]] std::expected<std::vector<SeatState>, DbError> seat_states(const Db& db);
// Frees a seat code, but only while it is still bound to this very session.
[[nodiscard]] std::expected<void, DbError> release_seat_code(const Db& db, std::string_view code,
                                                             std::string_view token);

} // namespace velmora::db
