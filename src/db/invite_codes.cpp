/*
 * Keeps the invite codes: creating, finding, labelling and revoking them, counting their uses and
 * tying a seat code to a session token. Functions that take a code to look up normalize it first,
 * while insert_invite_row binds it as given, so a code has to be stored trimmed and upper-cased to
 * be found again. Conditions that concurrent requests could break stand in the WHERE clause of the
 * UPDATE, and the number of changed rows tells the caller whether the condition held. Full rows
 * are read by decode; seat_states reads its three columns itself.
 */
#include "db/invite_codes.hpp"

#include "db/db.hpp"
#include "db/groups.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::db {

namespace unicode = util::unicode;

namespace {

namespace sql {

// One column list serves the SELECT statements that decode reads and the INSERT. The INSERT
// matches its values by position, so a column added or moved here must be added or moved in both
// of its VALUES lists too.
#define VELMORA_INVITE_COLUMNS                                                                                         \
    "code, group_id, created_by, created_at, expires_at, max_uses, use_count, revoked, kind, label, "                  \
    "bound_nickname, bound_avatar_id, active_token"

inline constexpr Sql kInviteByCode{"SELECT " VELMORA_INVITE_COLUMNS " FROM invite_codes WHERE code = ?1",
                                   "SELECT " VELMORA_INVITE_COLUMNS " FROM invite_codes WHERE code = $1"};

// Clearing active_token in the same statement means no reader can see a revoked code that still
// carries its old session.
inline constexpr Sql kRevokeInviteCode{"UPDATE invite_codes SET revoked = 1, active_token = '' WHERE code = ?1",
                                       "UPDATE invite_codes SET revoked = TRUE, active_token = '' WHERE code = $1"};

// The dialects differ in more than the placeholder: revoked is compared with 0 in one and with
// FALSE in the other, as PostgreSQL does not compare a boolean with an integer.
inline constexpr Sql kCurrentClassCode{
    "SELECT " VELMORA_INVITE_COLUMNS
    " FROM invite_codes WHERE group_id = ?1 AND kind = 'shared' AND revoked = 0 ORDER BY created_at ASC LIMIT 1",
    "SELECT " VELMORA_INVITE_COLUMNS
    " FROM invite_codes WHERE group_id = $1 AND kind = 'shared' AND revoked = FALSE ORDER BY created_at ASC LIMIT 1"};

inline constexpr Sql kInviteCodesOfGroup{
    "SELECT " VELMORA_INVITE_COLUMNS " FROM invite_codes WHERE group_id = ?1 ORDER BY created_at DESC",
    "SELECT " VELMORA_INVITE_COLUMNS " FROM invite_codes WHERE group_id = $1 ORDER BY created_at DESC"};

// Thirteen columns but eight parameters: use_count, revoked and the last three columns get fixed
// starting values. The numbering therefore skips them, and kind, the ninth column, is parameter 7.
inline constexpr Sql kInsertInviteCode{"INSERT INTO invite_codes (" VELMORA_INVITE_COLUMNS ")\n"
                                       "        VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0, ?7, ?8, '', '', '')",
                                       "INSERT INTO invite_codes (" VELMORA_INVITE_COLUMNS ")\n"
                                       "        VALUES ($1, $2, $3, $4, $5, $6, 0, FALSE, $7, $8, '', '', '')"};

#undef VELMORA_INVITE_COLUMNS

inline constexpr Sql kUpdateInviteLabel{"UPDATE invite_codes SET label = ?1 WHERE code = ?2",
                                        "UPDATE invite_codes SET label = $1 WHERE code = $2"};

// The use limit is tested by the statement itself: two redemptions of the
// last use at once cannot both pass, whatever they saw when they checked.
inline constexpr Sql kCountSharedRedemption{"UPDATE invite_codes SET use_count = use_count + 1\n"
                                            "        WHERE code = ?1 AND (max_uses IS NULL OR use_count < max_uses)",
                                            "UPDATE invite_codes SET use_count = use_count + 1\n"
                                            "        WHERE code = $1 AND (max_uses IS NULL OR use_count < max_uses)"};

// A token already stored is replaced, so the latest binding holds the seat. The bound nickname and
// avatar outlive a release, which clears only the token.
inline constexpr Sql kBindSeatCode{
    "UPDATE invite_codes SET active_token = ?1, bound_nickname = ?2, bound_avatar_id = ?3,\n"
    "        use_count = use_count + 1 WHERE code = ?4 AND revoked = 0",
    "UPDATE invite_codes SET active_token = $1, bound_nickname = $2, bound_avatar_id = $3,\n"
    "        use_count = use_count + 1 WHERE code = $4 AND revoked = FALSE"};

// The token test protects a newer holder: if session A was bound and B has bound the code since, a
// late release by A matches no row and B keeps the seat.
inline constexpr Sql kReleaseSeatCode{
    "UPDATE invite_codes SET active_token = '' WHERE code = ?1 AND active_token = ?2",
    "UPDATE invite_codes SET active_token = '' WHERE code = $1 AND active_token = $2"};

inline constexpr Sql kSeatStates{"SELECT code, revoked, active_token FROM invite_codes WHERE kind = 'individual'"};

} // namespace sql

// The form in which codes are compared, for example " ab-12x " becomes "AB-12X".
std::string normalize(std::string_view code) { return util::ascii::upper(unicode::trim(code)); }

// Reads columns by name, so their order in the SELECT does not matter. The first column that fails
// ends the decoding, and no half-filled row gets out.
[[nodiscard]] std::expected<InviteCodeRow, DbError> decode(const Row& r) {
    InviteCodeRow out;
    auto text_col = [&](std::string_view name, std::string& into) -> std::expected<void, DbError> {
        auto v = r.text(name);
        if (!v) return std::unexpected(std::move(v.error()));
        into = std::move(*v);
        return {};
    };
    // The columns read here must not be NULL in a usable row; expires_at and max_uses, which may
    // be, are read with the opt_ readers below.
    for (auto [name, member] :
         {std::pair{"code", &InviteCodeRow::code}, std::pair{"group_id", &InviteCodeRow::group_id},
          std::pair{"created_by", &InviteCodeRow::created_by}, std::pair{"created_at", &InviteCodeRow::created_at},
          std::pair{"kind", &InviteCodeRow::kind}, std::pair{"label", &InviteCodeRow::label},
          std::pair{"bound_nickname", &InviteCodeRow::bound_nickname},
          std::pair{"bound_avatar_id", &InviteCodeRow::bound_avatar_id},
          std::pair{"active_token", &InviteCodeRow::active_token}}) {
        if (auto ok = text_col(name, out.*member); !ok) return std::unexpected(std::move(ok.error()));
    }
    auto expires = r.opt_text("expires_at");
    if (!expires) return std::unexpected(std::move(expires.error()));
    out.expires_at = std::move(*expires);
    if (r.dialect() == Dialect::Postgres) {
        // INTEGER columns: 32-bit values, widened with their sign.
        auto max = r.opt_i32("max_uses");
        if (!max) return std::unexpected(std::move(max.error()));
        // A NULL limit leaves max_uses empty, which means unlimited, as in the condition of
        // kCountSharedRedemption.
        if (*max) out.max_uses = **max;
        auto count = r.i32("use_count");
        if (!count) return std::unexpected(std::move(count.error()));
        out.use_count = *count;
    } else {
        auto max = r.opt_i64("max_uses");
        if (!max) return std::unexpected(std::move(max.error()));
        out.max_uses = *max;
        auto count = r.i64("use_count");
        if (!count) return std::unexpected(std::move(count.error()));
        out.use_count = *count;
    }
    auto revoked = r.flag("revoked");
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    out.revoked = *revoked;
    return out;
}

// For statements with exactly one parameter and at most one row of interest. The key is bound as
// it comes, so the caller trims or normalizes it first.
[[nodiscard]] std::expected<std::optional<InviteCodeRow>, DbError> fetch_code(const Db& db, const Sql& sql,
                                                                              std::string_view key) {
    auto row = db.fetch_optional(sql, {key});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto decoded = decode(**row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(*decoded);
}

} // namespace

std::expected<std::optional<InviteCodeRow>, DbError> invite_by_code(const Db& db, std::string_view code) {
    std::string c = normalize(code);
    if (c.empty()) return std::nullopt;
    return fetch_code(db, sql::kInviteByCode, c);
}

std::expected<bool, DbError> revoke_invite_code(const Db& db, std::string_view code) {
    auto n = db.execute(sql::kRevokeInviteCode, {normalize(code)});
    if (!n) return std::unexpected(std::move(n.error()));
    // Revoking a code that is already revoked still matches its row and gives true; false means
    // that no such code exists.
    return *n > 0;
}

std::expected<std::optional<InviteCodeRow>, DbError> current_class_code(const Db& db, std::string_view group_id) {
    // The id is trimmed but not upper-cased, since group ids are stored in lowercase.
    return fetch_code(db, sql::kCurrentClassCode, unicode::trim(group_id));
}

std::expected<void, DbError> insert_invite_row(const Db& db, const NewInviteCode& c) {
    auto n = db.execute(sql::kInsertInviteCode,
                        {c.code, c.group_id, c.created_by, c.created_at, c.expires_at, c.max_uses, c.kind, c.label});
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

std::expected<std::vector<InviteCodeRow>, DbError> invite_codes_of_group(const Db& db, std::string_view group_id) {
    // The group id is bound exactly as given, without the trimming that current_class_code does.
    return convert_rows<InviteCodeRow>(db.fetch_all(sql::kInviteCodesOfGroup, {group_id}), decode);
}

std::expected<void, DbError> update_invite_label(const Db& db, std::string_view code, std::string_view label) {
    // The label is parameter 1 and the code parameter 2. A code that matches no row is not
    // reported; the call succeeds all the same.
    auto n = db.execute(sql::kUpdateInviteLabel, {unicode::trim(label), normalize(code)});
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

std::expected<bool, DbError> group_exists(const Db& db, std::string_view group_id) {
    // Relies on group_by_id for trimming the id and for treating a blank one as not found.
    auto group = group_by_id(db, group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    return group->has_value();
}

std::expected<bool, DbError> count_shared_redemption(const Db& db, std::string_view code) {
    auto n = db.execute(sql::kCountSharedRedemption, {normalize(code)});
    if (!n) return std::unexpected(std::move(n.error()));
    // With max_uses 3 and use_count 2, the first redemption changes one row and gives true; the
    // next finds 3 < 3 false, changes none and gives false.
    return *n > 0;
}

std::expected<bool, DbError> bind_seat_code(const Db& db, std::string_view code, std::string_view token,
                                            std::string_view nickname, std::string_view avatar_id) {
    // The code goes last because the statement uses it as parameter 4, in the WHERE clause.
    auto n = db.execute(sql::kBindSeatCode, {token, nickname, avatar_id, normalize(code)});
    if (!n) return std::unexpected(std::move(n.error()));
    return *n > 0;
}

std::expected<void, DbError> release_seat_code(const Db& db, std::string_view code, std::string_view token) {
    // The count of changed rows is not looked at: a seat that has passed to another session or was
    // revoked meanwhile is no error.
    auto n = db.execute(sql::kReleaseSeatCode, {normalize(code), token});
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

std::expected<std::vector<SeatState>, DbError> seat_states(const Db& db) {
    auto rows = db.fetch_all(sql::kSeatStates);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<SeatState> states;
    states.reserve(rows->size());
    for (const Row& r : *rows) {
        auto code = r.text("code");
        // One unreadable row fails the whole read, so a caller never takes a partial list for the
        // full set of seats.
        if (!code) return std::unexpected(std::move(code.error()));
        auto revoked = r.flag("revoked");
        if (!revoked) return std::unexpected(std::move(revoked.error()));
        auto token = r.text("active_token");
        if (!token) return std::unexpected(std::move(token.error()));
        states.push_back(SeatState{std::move(*code), *revoked, std::move(*token)});
    }
    return states;
}

} // namespace velmora::db
