#pragma once
// Queries over the class codes and seat codes in `invite_codes` as code
// redemption, logout and the class administration use them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Codes are looked up trimmed with ASCII letters upper-cased; inner
// characters stay. A blank code finds nothing without a statement.
std::expected<std::optional<InviteCodeRow>, DbError> invite_by_code(const Db& db, std::string_view code);
// Marks the code revoked and forgets its bound session token; true when a
// row was changed. Ending that session is the caller's step.
std::expected<bool, DbError> revoke_invite_code(const Db& db, std::string_view code);
// The group's oldest unrevoked shared code.
std::expected<std::optional<InviteCodeRow>, DbError> current_class_code(const Db& db, std::string_view group_id);

// Whether the group (class) exists; a blank id counts as missing.
std::expected<bool, DbError> group_exists(const Db& db, std::string_view group_id);

// Counts one redemption of a shared code. The use limit is part of the
// statement, so concurrent redemptions cannot push the count past it: false
// when the code was used up (or is gone) by the time the statement ran.
std::expected<bool, DbError> count_shared_redemption(const Db& db, std::string_view code);
// Binds a seat code to the session of its new holder and counts the use.
std::expected<void, DbError> bind_seat_code(const Db& db, std::string_view code, std::string_view token,
                                            std::string_view nickname, std::string_view avatar_id);
// Frees a seat code, but only while it is still bound to this very session.
std::expected<void, DbError> release_seat_code(const Db& db, std::string_view code, std::string_view token);

} // namespace velmora::db
